#include "program_processes.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace {

// The whole of a /proc file; empty when the process is gone. A process that ends while it is
// read makes read() fail with ESRCH, which the stream buffer raises through the iterator.
std::string ReadProcessFile(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

bool HasEnvironmentEntry(const std::filesystem::path& process, const std::string& marker) {
    const std::string entries = ReadProcessFile(process / "environ");
    size_t start = 0;
    for (size_t end; (end = entries.find('\0', start)) != std::string::npos; start = end + 1) {
        if (entries.compare(start, end - start, marker) == 0) return true;
    }
    return false;
}

}  // namespace

std::set<pid_t> ProcessesOf(const std::string& program, uid_t uid, const std::string& marker) {
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // Unreadable for a zombie or a process that ended meanwhile.
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (error || exe != program) continue;
        struct stat st;
        if (uid != static_cast<uid_t>(-1) &&
            (stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid)) {
            continue;
        }
        if (!marker.empty() && !HasEnvironmentEntry(entry.path(), marker)) continue;
        found.insert(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

std::vector<pid_t> ProcessesWithArgument(const std::string& program, const std::string& argument) {
    std::error_code unresolved;
    std::filesystem::path resolved = std::filesystem::canonical(program, unresolved);
    if (unresolved) resolved = program;
    std::vector<pid_t> found;
    for (pid_t pid : ProcessesOf(resolved)) {
        const std::string cmdline = ReadProcessFile("/proc/" + std::to_string(pid) + "/cmdline");
        size_t start = 0;
        for (size_t end; start < cmdline.size(); start = end + 1) {
            end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            if (cmdline.compare(start, end - start, argument) == 0) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

bool WaitUntilNoneRuns(const std::string& program, const std::string& marker,
                       std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ProcessesOf(program, static_cast<uid_t>(-1), marker).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void KillProcessesOf(const std::string& program, uid_t uid) {
    for (int round = 0; round < 500; ++round) {
        const std::set<pid_t> pids = ProcessesOf(program, uid);
        if (pids.empty()) return;
        for (pid_t pid : pids) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
