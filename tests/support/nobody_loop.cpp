/*
 * Repeats a step in a forked child that runs under the kNobody ids while the parent goes on with
 * its test. The two share a mapping that holds the stop flag and the round count. Stop and Wait
 * both reap the child and return that count.
 */
#include "nobody_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

NobodyLoop::NobodyLoop(std::function<void()> step, int rounds) {
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    pShared = new (memory) Shared;
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Groups and gid go first, since after setuid the child may no longer change them. _exit
        // skips the exit handlers inherited from the parent.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        for (int i = 0; i < rounds && !pShared->bStop.load(); ++i) {
            step();
            pShared->iRounds.fetch_add(1);
        }
        _exit(0);
    }
}

NobodyLoop::~NobodyLoop() {
    Stop();
    munmap(pShared, sizeof(Shared));
}

int NobodyLoop::Stop() {
    if (pid > 0) {
        pShared->bStop = true;
        waitpid(pid, nullptr, 0);
        // A later call, such as the destructor's, then skips the wait and only reads the count.
        pid = -1;
    }
    return pShared->iRounds.load();
}

int NobodyLoop::Wait() {
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pShared->iRounds.load();
}

void NobodyLoop::WaitStarted() {
    while (pid > 0 && pShared->iRounds.load() == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        std::this_thread::yield();
    }
}

void ReplaceOthersFiles(const char* folder, const char* keep) {
    DIR* dir = opendir(folder);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || strcmp(entry->d_name, keep) == 0) continue;
        char path[4096];
        snprintf(path, sizeof(path), "%s/%s", folder, entry->d_name);
        struct stat st {};
        // lstat judges a symlink itself, not its target; the owner test passes over bait from an
        // earlier round.
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == getuid()) continue;
        unlink(path);
        // If the unlink failed, O_EXCL makes this open fail too and the file stays as it was.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        const std::string bait(static_cast<size_t>(st.st_size), 'X');
        const ssize_t written = write(fd, bait.data(), bait.size());
        (void)written;
        close(fd);
    }
    closedir(dir);
}
