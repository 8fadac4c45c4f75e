// The driver factory of the shared library, as programs without their own get it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/paths.h"
#include "control/remote_file_system.h"
#include "support/test_oauth.h"

namespace {

// Checks that GetRemoteFileSystem turns down a credential it has no driver for: the stub
// credential reports whichever type it was built with, and ErrorOf reduces each call to its error
// text.
class TypedOAuth : public TestOAuth {
  public:
    explicit TypedOAuth(std::string type)
        : TestOAuth(Get_Current_User(), "/nonexistent/token"), strType(std::move(type)) {}
    std::string Get_Service_Type() override { return strType; }

  private:
    std::string strType;
};

std::string ErrorOf(OAuth* oauth) {
    try {
        GetRemoteFileSystem(oauth, "/tmp");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(RemoteFileSystemFactory, TypesWithoutADriverAreRefused) {
    TypedOAuth unknown("ftp");
    EXPECT_EQ(ErrorOf(&unknown), "not support service type\n");
    TypedOAuth drive("googledrive");
    EXPECT_EQ(ErrorOf(&drive), "Unsupported service type googledrive");
    // ErrorOf catches std::runtime_error alone, so a null credential must fail with that type; its
    // text is left open.
    EXPECT_NE(ErrorOf(nullptr), "no error");
}
