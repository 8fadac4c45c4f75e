#include "storage/local_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/hashes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"

namespace {

// The class-wide hash type is shared by the threads of a sync task.
std::mutex& HashTypeMutex() {
    static std::mutex mutexHashType;
    return mutexHashType;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string LocalFile::str_hash_type;

bool IsSkippedName(const std::string& name) {
    return StartsWith(name, ".@") || StartsWith(name, "~$") || StartsWith(name, "tmp_file") ||
           name == "#Recycle" || name == ".tarnwell";
}

LocalFile::LocalFile(std::string id, std::string root)
    : strID(std::move(id)), strRoot(std::move(root)) {
    std::string path;
    try {
        path = Realpath(Path_Join(strRoot, strID));
    } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) throw;
        bDeleted = true;
        iFileType = File;
        if (strID != "/") setParents.insert(Dirname(strID));
        return;
    }
    strName = Basename(strID);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        int code = errno;
        LogPrintf("stat file error\n");
        THROW_SYSTEM_ERROR(code);
    }
    i64Size = status.st_size;
    i64ModifiedTime = status.st_mtim.tv_sec;
    i64CreatedTime = status.st_atim.tv_sec;
    if (S_ISREG(status.st_mode)) {
        iFileType = File;
    } else if (S_ISDIR(status.st_mode)) {
        iFileType = Folder;
    } else {
        iFileType = Other;
    }
    if (strID != "/") setParents.insert(Dirname(strID));
}

void LocalFile::SetDefaultHashType(std::string type) {
    std::lock_guard<std::mutex> guard(HashTypeMutex());
    str_hash_type = std::move(type);
}

std::string LocalFile::GetHashValue(std::string type) {
    {
        std::lock_guard<std::mutex> guard(HashTypeMutex());
        if (iFileType != File || bDeleted || (!strHash.empty() && str_hash_type == type)) {
            return strHash;
        }
        str_hash_type = type;
    }
    std::string path = Realpath(Path_Join(strRoot, strID));
    if (type == "QXOR") {
        strHash = Get_File_QXor_Hash(path);
    } else if (type == "SHA1") {
        strHash = Get_File_Sha1_Hash(path);
    } else if (type == "MD5") {
        strHash = Get_File_MD5_Hash(path);
    } else if (type == "DROPBOX") {
        strHash = Get_Dropbox_Hash(path);
    } else {
        THROW_RUNTIME_ERROR("Unknown Hash Type " + type);
    }
    return strHash;
}

LocalFileList::LocalFileList(std::string id, std::string root)
    : strID(std::move(id)), strRoot(std::move(root)) {
    std::string path = Realpath(Path_Join(strRoot, strID));
    upDir.reset(opendir(path.c_str()));
    if (!upDir) THROW_SYSTEM_ERROR(errno);
    Next();
}

std::unique_ptr<FileInfo> LocalFileList::Next() {
    std::unique_ptr<FileInfo> result = std::move(upNext);
    if (!upDir) return result;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(upDir.get());
        if (!entry) {
            if (errno != 0) THROW_SYSTEM_ERROR(errno);
            return result;
        }
        std::string name = entry->d_name;
        if (name == "." || name == ".." || IsSkippedName(name)) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_REG && entry->d_type != DT_LNK) continue;
        upNext = std::make_unique<LocalFile>(Path_Join(strID, name), strRoot);
        return result;
    }
}
