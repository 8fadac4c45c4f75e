#pragma once
// What the end-to-end tests share: the expected content of both sides and the wait until the
// daemon has brought them there.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/sync_world.h"

// The test build of the daemon runs its waits this many times faster: the settle of a local
// change takes 0.1 s, the remote feed is polled every 1.2 s.
constexpr int kScale = 100;

inline DaemonProgram RealDaemon() {
    return {DAEMON_PATH, 0};
}
inline DaemonProgram ScaledDaemon() {
    return {SCALED_DAEMON_PATH, kScale};
}

class ExpectedTree {
  public:
    ExpectedTree& File(const std::string& path, const std::string& content) {
        tree[path] = Md5Hex(content);
        return *this;
    }
    ExpectedTree& Folder(const std::string& path) {
        tree[path] = "/";
        return *this;
    }
    ExpectedTree& Gone(const std::string& path) {
        for (auto it = tree.begin(); it != tree.end();) {
            it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? tree.erase(it)
                                                                          : std::next(it);
        }
        return *this;
    }
    const TreeContent& Content() const { return tree; }

  private:
    TreeContent tree;
};

std::string Describe(const TreeContent& tree);

// Waits until both sides hold exactly `expected` and the daemon reports "done" with nothing
// left to sync.
testing::AssertionResult Converges(SyncWorld& world, const ExpectedTree& expected,
                                   std::chrono::seconds bound);

// Whether some file of `tree` holds `content`.
bool HoldsContent(const TreeContent& tree, const std::string& content);

// The requests the fake has answered so far that `match` takes, by method and path.
int CountRequests(
    SyncWorld& world,
    const std::function<bool(const std::string& method, const std::string& path)>& match);

// The Drive fake's answers to the daemon's reads of the change feed so far.
int FeedReads(SyncWorld& world);

// How long HoldNextFeedRead holds the read.
constexpr int kHoldSeconds = 10;
// Holds the daemon's next read of the feed for kHoldSeconds, once it has arrived, so that what
// the test changes in the cloud meanwhile reaches the daemon in one page; `heldUntil` is the
// time before which that read is not answered.
testing::AssertionResult HoldNextFeedRead(SyncWorld& world,
                                          std::chrono::steady_clock::time_point* heldUntil);
