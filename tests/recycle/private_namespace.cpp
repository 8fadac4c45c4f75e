// The service's abstract name is host-wide within a network namespace. Where the tests may
// (as root), each test process takes a namespace of its own before any thread starts, so
// runs of these tests from other build trees on the same host cannot meet; otherwise the
// ctest resource lock is what keeps them apart.

#include <gtest/gtest.h>
#include <sched.h>

namespace {

class PrivateNetworkNamespace : public ::testing::Environment {
  public:
    void SetUp() override { unshare(CLONE_NEWNET); }
};

[[maybe_unused]] ::testing::Environment* const g_pNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkNamespace);

}  // namespace
