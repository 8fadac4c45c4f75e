#include "sync_world.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "base/paths.h"
#include "config/connection_conf.h"
#include "control/oauth_factory.h"
#include "demo/demo_steps.h"
#include "drive_sync_service.h"

extern char** environ;

namespace {

// Only the test build of the daemon reads it.
constexpr const char* kScaleVariable = "TARNWELL_TEST_CLOCK_SCALE";
constexpr const char* kTempPrefix = ".@tarnwell_temp_";
constexpr int kReplyTimeoutMs = 5000;

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<pid_t> ChildrenOf(pid_t parent) {
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = ReadWholeFile(entry.path().string() + "/stat");
        } catch (const std::ios_base::failure&) {
            // The process ended between the listing and the read (ESRCH).
            continue;
        }
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        pid_t ppid = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
        if (ppid == parent && state != 'Z') found.insert(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// The id of the item at `path` below the folder `root`, "" when there is none.
std::string IdAt(const std::vector<RemoteItem>& items, const std::string& root,
                 const std::string& path) {
    std::string parent = root;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        const std::string name =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        std::string found;
        for (size_t i = 0; i < items.size() && found.empty(); ++i) {
            if (items[i].strName == name && items[i].strParentId == parent) found = items[i].strId;
        }
        if (found.empty() || slash == std::string::npos) return found;
        parent = found;
        start = slash + 1;
    }
    return "";
}

}  // namespace

std::string Md5Hex(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr)) {
        throw std::runtime_error("md5 failed");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

void SyncService::SignIn(const std::string& user) {
    LoginOauth(user, Type(), SignInCode());
}

SyncWorld::SyncWorld() : SyncWorld(Options()) {}

SyncWorld::SyncWorld(const Options& options) {
    // Whatever the daemon leaves running when it ends becomes our child, where the tests
    // can see it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (const char* previous = getenv("TARNWELL_APP_DIR")) {
        bHadAppDir = true;
        strPreviousAppDir = previous;
    }
    const std::string app = work / "app";
    const std::string home = work / "home";
    setenv("TARNWELL_APP_DIR", app.c_str(), 1);
    mkdir(home.c_str(), 0755);
    strLocalRoot = home + "/Sync";
    mkdir(strLocalRoot.c_str(), 0755);

    upService = options.startService ? options.startService() : StartDriveSyncService();
    if (options.bLongTokens) upService->UseLongTokens();
    WritePlatformSettings(app, home);
    WriteTextFile(app + "/etc/services.json", upService->ServicesJson());
    if (options.prepareApp) options.prepareApp(app);
    strUser = Get_Current_User();
    upService->SignIn(strUser);

    strRemoteRoot = upService->CreateFolder("", "Sync");
    iConnectionId = CreateSyncConnection(strUser, "e2e", "/Home/Sync", strRemoteRoot, "/Sync");
    if (options.iConcurrentTransfer != 4) {
        ConnectionConf conf = ConnectionConf::GetUserConnection(strUser, iConnectionId);
        conf.iConcurrentTransfer = options.iConcurrentTransfer;
        ConnectionConf::SetUserConnection(conf, strUser);
    }
}

SyncWorld::~SyncWorld() {
    if (daemonPid > 0) KillDaemon();
    upService.reset();
    if (bHadAppDir) {
        setenv("TARNWELL_APP_DIR", strPreviousAppDir.c_str(), 1);
    } else {
        unsetenv("TARNWELL_APP_DIR");
    }
}

std::string SyncWorld::ConnectionDir() const {
    return ConnectionConf::GetConnectionDir(strUser, iConnectionId);
}

void SyncWorld::StartDaemon(const DaemonProgram& program) {
    if (daemonPid > 0) throw std::logic_error("the daemon already runs");
    setChildrenBefore = ChildrenOf(getpid());

    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (strncmp(*entry, kScaleVariable, strlen(kScaleVariable)) != 0) env.push_back(*entry);
    }
    if (program.iScale > 0) env.push_back(kScaleVariable + ("=" + std::to_string(program.iScale)));
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {program.strPath, std::to_string(iConnectionId)};
    std::vector<char*> argp = {argv[0].data(), argv[1].data(), nullptr};

    const std::string output = work / "daemon.out";
    AutoFD out(open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (out.fd < 0) throw std::runtime_error("cannot open " + output);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDERR_FILENO);
    int rc = posix_spawn(&daemonPid, program.strPath.c_str(), &actions, nullptr, argp.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        daemonPid = -1;
        throw std::runtime_error("cannot start " + program.strPath + ": " + strerror(rc));
    }
}

std::string SyncWorld::DaemonOutput() const {
    return ReadTextFile(work / "daemon.out");
}

void SyncWorld::Reap(int* status) {
    while (waitpid(daemonPid, status, 0) < 0 && errno == EINTR) {
    }
    daemonPid = -1;
}

int SyncWorld::StopDaemon(std::chrono::seconds bound) {
    if (daemonPid <= 0) throw std::logic_error("no daemon runs");
    kill(daemonPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = waitpid(daemonPid, &status, WNOHANG);
        if (done == daemonPid) {
            daemonPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KillDaemon();
    return -1;
}

void SyncWorld::KillDaemon() {
    if (daemonPid <= 0) return;
    kill(daemonPid, SIGKILL);
    int status = 0;
    Reap(&status);
}

std::set<pid_t> SyncWorld::LeftoverProcesses() const {
    std::set<pid_t> left;
    for (pid_t pid : ChildrenOf(getpid())) {
        if (pid != daemonPid && !setChildrenBefore.count(pid)) left.insert(pid);
    }
    return left;
}

TreeContent SyncWorld::LocalTree() const {
    namespace fs = std::filesystem;
    // The daemon renames and removes entries while we walk: a walk that loses an entry under
    // it is taken again, as a user listing the folder twice would.
    for (int attempt = 1;; ++attempt) {
        try {
            TreeContent tree;
            for (auto it = fs::recursive_directory_iterator(strLocalRoot); it != fs::end(it);
                 ++it) {
                // Lexical: a link under a skipped name must not resolve to a path elsewhere.
                const std::string relative = it->path().lexically_relative(strLocalRoot).string();
                if (it.depth() == 0 && relative.rfind(kTempPrefix, 0) == 0) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (it->is_symlink()) {
                    tree[relative] = "link";
                } else if (it->is_directory()) {
                    tree[relative] = "/";
                } else {
                    tree[relative] = Md5Hex(ReadWholeFile(it->path()));
                }
            }
            return tree;
        } catch (const fs::filesystem_error&) {
            if (attempt == 20) throw;
        }
    }
}

TreeContent SyncWorld::RemoteTree() {
    std::map<std::string, RemoteItem> byId;
    for (RemoteItem& item : upService->Items()) byId[item.strId] = std::move(item);
    TreeContent tree;
    for (const auto& [id, item] : byId) {
        if (id == strRemoteRoot) continue;
        std::string path = item.strName;
        std::string parent = item.strParentId;
        // Walks up to the task's folder; items elsewhere in the drive are not the task's.
        for (int depth = 0; parent != strRemoteRoot && byId.count(parent) && depth < 64; ++depth) {
            path = byId[parent].strName + "/" + path;
            parent = byId[parent].strParentId;
        }
        if (parent != strRemoteRoot) continue;
        tree[path] = item.bFolder ? "/" : item.strMd5;
    }
    return tree;
}

void SyncWorld::WriteLocal(const std::string& path, const std::string& content) const {
    // Written under another name and renamed, as editors save, so that the daemon never
    // reads half a file of ours.
    const std::string target = strLocalRoot + "/" + path;
    const std::string staging = work / "staging";
    WriteTextFile(staging, content);
    std::filesystem::rename(staging, target);
}

void SyncWorld::MakeLocalFolder(const std::string& path) const {
    std::filesystem::create_directory(strLocalRoot + "/" + path);
}

void SyncWorld::RenameLocal(const std::string& from, const std::string& to) const {
    std::filesystem::rename(strLocalRoot + "/" + from, strLocalRoot + "/" + to);
}

void SyncWorld::RemoveLocal(const std::string& path) const {
    std::filesystem::remove_all(strLocalRoot + "/" + path);
}

std::string SyncWorld::RemoteId(const std::string& path) {
    return IdAt(upService->Items(), strRemoteRoot, path);
}

std::string SyncWorld::RemoteParentId(const std::string& path, std::string* name) {
    size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos) return strRemoteRoot;
    std::string parent = RemoteId(path.substr(0, slash));
    if (parent.empty()) throw std::runtime_error("no remote folder for " + path);
    return parent;
}

std::string SyncWorld::CreateRemote(const std::string& path, const std::string& content) {
    std::string name;
    const std::string parent = RemoteParentId(path, &name);
    return upService->CreateFile(parent, name, content);
}

std::string SyncWorld::CreateRemoteFolder(const std::string& path) {
    std::string name;
    const std::string parent = RemoteParentId(path, &name);
    return upService->CreateFolder(parent, name);
}

namespace {

std::string Existing(std::string id) {
    if (id.empty()) throw std::runtime_error("no such remote entry");
    return id;
}

}  // namespace

void SyncWorld::EditRemote(const std::string& path, const std::string& content) {
    upService->EditFile(Existing(RemoteId(path)), content);
}

void SyncWorld::RenameRemote(const std::string& path, const std::string& newName) {
    upService->Rename(Existing(RemoteId(path)), newName);
}

void SyncWorld::TrashRemote(const std::string& path) {
    upService->Remove(Existing(RemoteId(path)));
}

Json SyncWorld::Status() const {
    Json ask;
    ask.AddObject("act", Json("get_connection_status"));
    Json reply = AskDaemon(strUser, iConnectionId, ask, kReplyTimeoutMs);
    if (!reply["success"].ToBoolean()) throw std::runtime_error(reply["error_msg"].ToString());
    return reply["connection_status"];
}

std::string SyncWorld::StatusText() const {
    try {
        return Status()["status"].ToString();
    } catch (const std::exception&) {
        return "";
    }
}

bool SyncWorld::Idle() const {
    try {
        Json status = Status();
        return status["status"].ToString() == "done" && status["unsync_files"].ToInt() == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool SyncWorld::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                        std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}
