#include "nobody_loop.h"

#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <thread>

NobodyLoop::NobodyLoop(std::function<void()> step, int rounds) {
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    pShared = new (memory) Shared;
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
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
