#include "cgi/signin_states.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/throw.h"
#include "platform/platform_config.h"

namespace {

constexpr time_t kLifetime = 10 * 60;
constexpr size_t kIdBytes = 16;
constexpr size_t kMaxFile = 4096;

// Whoever could read this folder could take another user's sign-in, and whoever could
// write it could plant one: it must be ours alone. Returns the folder's descriptor.
int OpenStore() {
    const std::string folder = Platform_Config()->strRunDir + "/tarnwell_signin";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) THROW_SYSTEM_ERROR_MSG(errno, folder);
    AutoFD fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) THROW_SYSTEM_ERROR_MSG(errno, folder);
    struct stat st;
    if (fstat(fd.fd, &st) != 0) THROW_SYSTEM_ERROR_MSG(errno, folder);
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        THROW_SYSTEM_ERROR_MSG(EPERM, "Unsafe sign-in folder " + folder);
    }
    return fd.Release();
}

bool IsStateId(const std::string& id) {
    if (id.size() != 2 * kIdBytes) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string NewStateId() {
    unsigned char bytes[kIdBytes];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            THROW_SYSTEM_ERROR(errno);
        }
        filled += static_cast<size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0x0f];
    }
    return id;
}

// The state in file `name` of the store; false when it cannot be read as one.
bool ReadState(int storeFD, const std::string& name, SigninState& state) {
    AutoFD fd(openat(storeFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buffer[kMaxFile + 1];
    const ssize_t count = read(fd.fd, buffer, kMaxFile);
    if (count <= 0) return false;
    buffer[count] = '\0';
    Json value(json_tokener_parse(buffer));
    if (!value || value.GetType() != Json::Object) return false;
    for (const char* key : {"user", "service_type", "session"}) {
        if (value[key].GetType() != Json::String) return false;
    }
    if (value["expires"].GetType() != Json::Int) return false;
    state.strUser = value["user"].ToString();
    state.strServiceType = value["service_type"].ToString();
    state.strSessionHash = value["session"].ToString();
    state.tExpires = static_cast<time_t>(value["expires"].ToInt64());
    return true;
}

void WriteState(int storeFD, const std::string& id, const SigninState& state) {
    Json value;
    value.AddObject("user", Json(state.strUser));
    value.AddObject("service_type", Json(state.strServiceType));
    value.AddObject("session", Json(state.strSessionHash));
    value.AddObject("expires", Json(static_cast<long>(state.tExpires)));
    const std::string text = value.ToJsonString(false);
    // Written unnamed and then linked in whole, so that no reader (nor the clean-up of
    // another request) ever sees a part.
    AutoFD fd(openat(storeFD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);
    if (write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        THROW_SYSTEM_ERROR(errno != 0 ? errno : EIO);
    }
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd.fd);
    if (linkat(AT_FDCWD, unnamed.c_str(), storeFD, id.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        THROW_SYSTEM_ERROR(errno);
    }
}

std::vector<std::string> StoreNames(int storeFD) {
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::vector<std::string> names;
    const int listing = openat(storeFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) THROW_SYSTEM_ERROR(errno);
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(listing));
    if (!dir) {
        const int code = errno;
        close(listing);
        THROW_SYSTEM_ERROR(code);
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

}  // namespace

std::string Issue_Signin_State(const std::string& user, const std::string& sessionHash,
                               const std::string& serviceType) {
    AutoFD store(OpenStore());
    const time_t now = ClockTime();
    std::string reused;
    for (const std::string& name : StoreNames(store.fd)) {
        SigninState state;
        if (!ReadState(store.fd, name, state) || state.tExpires <= now) {
            unlinkat(store.fd, name.c_str(), 0);
            continue;
        }
        if (reused.empty() && IsStateId(name) && state.strUser == user &&
            state.strSessionHash == sessionHash && state.strServiceType == serviceType) {
            reused = name;
        }
    }
    if (!reused.empty()) return reused;

    SigninState state{user, serviceType, sessionHash, now + kLifetime};
    const std::string id = NewStateId();
    WriteState(store.fd, id, state);
    return id;
}

bool Claim_Signin_State(const std::string& id, SigninState& state) {
    if (!IsStateId(id)) return false;
    AutoFD store(OpenStore());
    // The rename is the one step that only one landing can win.
    const std::string claimed = id + ".claimed." + std::to_string(getpid());
    if (renameat(store.fd, id.c_str(), store.fd, claimed.c_str()) != 0) return false;
    const bool bRead = ReadState(store.fd, claimed, state);
    unlinkat(store.fd, claimed.c_str(), 0);
    return bRead && state.tExpires > ClockTime();
}
