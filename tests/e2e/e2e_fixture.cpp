#include "e2e_fixture.h"

#include "base/json.h"

std::string Describe(const TreeContent& tree) {
    std::string text;
    for (const auto& [path, content] : tree) text += "  " + path + "  " + content + "\n";
    return text.empty() ? "  (empty)\n" : text;
}

testing::AssertionResult Converges(SyncWorld& world, const ExpectedTree& expected,
                                   std::chrono::seconds bound) {
    TreeContent local;
    TreeContent remote;
    bool idle = false;
    const bool done = SyncWorld::WaitFor(
        [&] {
            local = world.LocalTree();
            remote = world.RemoteTree();
            if (local != expected.Content() || remote != expected.Content()) return false;
            idle = world.Idle();
            return idle;
        },
        bound, std::chrono::milliseconds(250));
    if (done) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "after " << bound.count() << " s; daemon idle: " << idle << "\nexpected:\n"
           << Describe(expected.Content()) << "local:\n"
           << Describe(local) << "remote:\n"
           << Describe(remote);
}

bool HoldsContent(const TreeContent& tree, const std::string& content) {
    const std::string md5 = Md5Hex(content);
    for (const auto& [path, held] : tree) {
        if (held == md5) return true;
    }
    return false;
}

int CountRequests(
    SyncWorld& world,
    const std::function<bool(const std::string& method, const std::string& path)>& match) {
    Json log = world.Fake().Requests();
    int count = 0;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (match(log[i]["method"].ToString(), log[i]["path"].ToString())) ++count;
    }
    return count;
}

int FeedReads(SyncWorld& world) {
    return CountRequests(world, [](const std::string& method, const std::string& path) {
        return method == "GET" && path == "/drive/v3/changes";
    });
}

testing::AssertionResult HoldNextFeedRead(SyncWorld& world,
                                          std::chrono::steady_clock::time_point* heldUntil) {
    world.Fake().AddFault(R"({"method": "GET", "path": "/drive/v3/changes", "delay": )" +
                          std::to_string(kHoldSeconds) + "}");
    std::chrono::steady_clock::time_point arrivedAfter = std::chrono::steady_clock::now();
    const bool held = SyncWorld::WaitFor(
        [&] {
            const auto asked = std::chrono::steady_clock::now();
            const std::string faults = world.Fake().Call("GET", "/_control/faults").strBody;
            if (Json::ParseString(faults).GetArraySize() == 0) return true;
            arrivedAfter = asked;
            return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    if (!held) return testing::AssertionFailure() << "the daemon did not read the feed";
    *heldUntil = arrivedAfter + std::chrono::seconds(kHoldSeconds);
    return testing::AssertionSuccess();
}
