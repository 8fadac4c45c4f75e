/*
 * Loads an older application's JSON file in two steps: the bytes are read under the user's
 * identity, then parsed after that identity has been given up. The descriptor is checked after
 * opening and read through the same descriptor, so the file examined is the file read. Failures of
 * either step reach the caller as exceptions.
 */
#include "control/import_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/as_user.h"
#include "base/autofd.h"
#include "base/bounded_read.h"
#include "base/throw.h"

namespace {

std::string ReadRegularFile(const std::string& path) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the request.
    AutoFD fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);
    struct stat st;
    if (fstat(fd.fd, &st) != 0) THROW_SYSTEM_ERROR(errno);
    if (!S_ISREG(st.st_mode)) THROW_SYSTEM_ERROR_MSG(EINVAL, "Not a regular file");
    return Read_Bounded(fd.fd, path, kUserFileBound);
}

}  // namespace

Json Read_Older_Json(const std::string& user, const std::string& path) {
    std::string text;
    {
        // The block limits the user's identity to the file access; only the text leaves it.
        AsUser asUser(user);
        text = ReadRegularFile(path);
    }
    json_tokener_error error = json_tokener_success;
    json_object* node = json_tokener_parse_verbose(text.c_str(), &error);
    // The error code decides, not the pointer: json-c also returns a null node for the valid text
    // "null".
    if (error != json_tokener_success) {
        json_object_put(node);
        THROW_RUNTIME_ERROR("json_tokener_parse_verbose error.");
    }
    return Json(node);
}

void Remove_As_User(const std::string& user, const std::string& path) {
    AsUser asUser(user);
    // unlink takes away a link itself, not the file it points to.
    unlink(path.c_str());
}
