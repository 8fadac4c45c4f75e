#include "e2e_fixture.h"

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
