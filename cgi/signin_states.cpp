#include "cgi/signin_states.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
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
// The store's turn is waited for as every other lock is: 301 tries 100 ms apart.
constexpr int kTurnAttempts = 301;
constexpr long kTurnRetryMs = 100;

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

// The state in file `name` of the store and its place in the order of issue (0 for a state
// that carries none); false when it cannot be read as one.
bool ReadState(int storeFD, const std::string& name, SigninState& state,
               int64_t* pIssued = nullptr) {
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
    if (pIssued) *pIssued = value["issued"].GetType() == Json::Int ? value["issued"].ToInt64() : 0;
    return true;
}

void WriteState(int storeFD, const std::string& id, const SigninState& state, int64_t issued) {
    Json value;
    value.AddObject("user", Json(state.strUser));
    value.AddObject("service_type", Json(state.strServiceType));
    value.AddObject("session", Json(state.strSessionHash));
    value.AddObject("expires", Json(static_cast<long>(state.tExpires)));
    value.AddObject("issued", Json(static_cast<long>(issued)));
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
    // Issues take turns, so that the order of issue and the user's count hold.
    for (int attempt = 1; flock(store.fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || attempt >= kTurnAttempts) THROW_SYSTEM_ERROR(errno);
        ClockSleepMilliseconds(kTurnRetryMs);
    }
    const time_t now = ClockTime();
    std::string reused;
    int64_t lastIssued = 0;
    // The user's live states by their order of issue.
    std::vector<std::pair<int64_t, std::string>> usersStates;
    for (const std::string& name : StoreNames(store.fd)) {
        SigninState state;
        int64_t issued = 0;
        if (!ReadState(store.fd, name, state, &issued) || state.tExpires <= now) {
            unlinkat(store.fd, name.c_str(), 0);
            continue;
        }
        lastIssued = std::max(lastIssued, issued);
        // A state being claimed is no longer the user's to count.
        if (state.strUser != user || !IsStateId(name)) continue;
        usersStates.emplace_back(issued, name);
        if (reused.empty() && state.strSessionHash == sessionHash &&
            state.strServiceType == serviceType) {
            reused = name;
        }
    }
    if (!reused.empty()) return reused;

    // Every request with a new session id adds states: the oldest go, so that one user can
    // neither fill the store nor slow every other sign-in, and the newest addresses work.
    if (usersStates.size() >= kSigninStatesPerUser) {
        std::sort(usersStates.begin(), usersStates.end());
        const size_t excess = usersStates.size() - kSigninStatesPerUser + 1;
        for (size_t i = 0; i < excess; ++i) unlinkat(store.fd, usersStates[i].second.c_str(), 0);
    }
    SigninState state{user, serviceType, sessionHash, now + kLifetime};
    const std::string id = NewStateId();
    WriteState(store.fd, id, state, lastIssued + 1);
    return id;
}

bool Claim_Signin_State(const std::string& id, const std::string& serviceType, SigninState& state) {
    if (!IsStateId(id)) return false;
    AutoFD store(OpenStore());
    // A landing for another service must not spend the state of the one it was made for. An
    // id names one state for its whole life (a new one is never linked over it), so what is
    // read here is what the rename below takes.
    SigninState waiting;
    if (!ReadState(store.fd, id, waiting) || waiting.strServiceType != serviceType) return false;
    // The rename is the one step that only one landing can win.
    const std::string claimed = id + ".claimed." + std::to_string(getpid());
    if (renameat(store.fd, id.c_str(), store.fd, claimed.c_str()) != 0) return false;
    const bool bRead = ReadState(store.fd, claimed, state);
    unlinkat(store.fd, claimed.c_str(), 0);
    return bRead && state.strServiceType == serviceType && state.tExpires > ClockTime();
}
