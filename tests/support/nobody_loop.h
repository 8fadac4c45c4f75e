#pragma once
// Another local user at work while the system acts: a child process that runs as `nobody`
// and repeats one step (swapping a folder for a link, say) until stopped or until it has
// done a bounded number of rounds. Only root can start one.

#include <sys/types.h>

#include <atomic>
#include <functional>

class NobodyLoop {
  public:
    static constexpr uid_t kNobody = 65534;

    NobodyLoop(std::function<void()> step, int rounds);
    // Stops the loop and waits for the child.
    ~NobodyLoop();
    NobodyLoop(const NobodyLoop&) = delete;
    NobodyLoop& operator=(const NobodyLoop&) = delete;

    // Stops the loop and returns the rounds it did.
    int Stop();
    // Waits until the child has done all its rounds and returns them.
    int Wait();
    // Waits until the child has done at least one round (or ended).
    void WaitStarted();

  private:
    struct Shared {
        std::atomic<bool> bStop{false};
        std::atomic<int> iRounds{0};
    };
    Shared* pShared = nullptr;
    pid_t pid = -1;
};

// A step of the other user in a folder of his own: every file that someone else put there
// is replaced by one of his with the same size (a download's file, say). Files named `keep`
// stay as they are.
void ReplaceOthersFiles(const char* folder, const char* keep = "");
