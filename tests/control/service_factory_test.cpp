// The service-type factory and the browser sign-in, against the Drive fake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "config/connection_conf.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "control/service_types.h"
#include "googledrive/google_drive_oauth.h"
#include "lumora/lumora_auth.h"
#include "support/drive_sign_in.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/test_oauth.h"
#include "support/user_home.h"

namespace {

// Runs sign-in, token file, credential and driver as one chain against local fakes. LoginOauth
// trades a code for tokens and leaves them in a pending file, GetOauthFromConnectionID rebuilds a
// credential from that file or from a connection's folder, and GetRemoteFileSystem makes the
// driver for it. The stub credential and ErrorOf serve the refusals, where the error text is what
// gets compared. The Drive fake is shared by the suite and reset before each test, so a test has
// to sign in itself before it reads the pending file.
class TypedOAuth : public TestOAuth {
  public:
    explicit TypedOAuth(std::string type)
        : TestOAuth("root", "/nonexistent/token"), strType(std::move(type)) {}
    std::string Get_Service_Type() override { return strType; }

  private:
    std::string strType;
};

// A call that returns normally gives "no error", so a test expecting some failure, whatever its
// text, compares against that string.
template <typename Call>
std::string ErrorOf(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class ServiceFactory : public UserHome {
  protected:
    static void SetUpTestSuite() { fake = StartDriveFake(); }
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override {
        UserHome::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself before it touches the fake.
        if (IsSkipped()) return;
        fake->Control("drive/reset");
        // Written for each test from the running fake, so that the factory's Google Drive calls go
        // to it.
        WriteTextFile(app.EtcPath() + "/services.json", DriveServicesJson(*fake));
    }

    // Asks the fake for a new code on each call, tied to the client's redirect address; a test
    // that signs in twice calls it twice.
    std::string Code() {
        return fake
            ->Control("oauth/code",
                      std::string(R"({"redirect_uri": ")") + DriveFakeClient::kRedirect + "\"}")
            .Get("code")
            .ToString();
    }
    std::string PendingPath() const { return ConnectionsDir() + "/new_login.oauth"; }

    static std::unique_ptr<FakeService> fake;
    FakeClock clock{1750000000};
};

std::unique_ptr<FakeService> ServiceFactory::fake;

TEST_F(ServiceFactory, SignInThenTheConnectionsDriverReachesTheAccount) {
    fake->Control("drive/account", R"({"email": "ann@example.com"})");
    std::unique_ptr<OAuth> signedIn = LoginOauth(strUser, "googledrive", Code());
    EXPECT_EQ(signedIn->Get_Account_ID(), "ann@example.com");
    struct stat info {};
    ASSERT_EQ(stat(PendingPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);  // made as the user
    ASSERT_EQ(stat(ConnectionsDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);

    // Bound to connection 3 as the web API does, the token file serves the daemon.
    const std::string dir = ConnectionConf::GetConnectionDir(strUser, 3);
    MakeOwnedDir(dir);
    // The move leaves nothing at the pending path, so the credential loaded next can only come
    // from the folder of connection 3.
    std::filesystem::rename(PendingPath(), dir + "/login.oauth");
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(strUser, 3);
    ASSERT_NE(dynamic_cast<GoogleDriveOauth*>(oauth.get()), nullptr);
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(oauth.get(), dir, -1);
    EXPECT_EQ(driver->GetUserName(), "ann@example.com");
    EXPECT_EQ(driver->DefaultHashType(), "MD5");
}

TEST_F(ServiceFactory, IdZeroReadsThePendingSignInNeverAConnectionFolder) {
    LoginOauth(strUser, "googledrive", Code());
    const std::string zero = ConnectionConf::GetConnectionDir(strUser, 0);
    // A decoy: if id 0 were treated as an ordinary connection, the type read below would come from
    // this folder and not be googledrive.
    MakeOwnedDir(zero);
    WriteTextFile(zero + "/login.oauth", R"({"service_type": "elsewhere"})");
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(strUser, 0);
    EXPECT_EQ(oauth->Get_Service_Type(), "googledrive");
    EXPECT_NE(ErrorOf([&] { GetOauthFromConnectionID(strUser, 4); }), "no error");
}

TEST_F(ServiceFactory, TypesWithoutARowAreRefusedEverywhere) {
    // "GoogleDrive" and "Lumora" differ from the served types "googledrive" and "lumora" only in
    // case, so the lookup must match case exactly.
    for (const std::string type : {"GoogleDrive", "", "ftp", "Lumora", "OneDrive"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(FindServiceTypeRow(type), nullptr);
        TypedOAuth typed(type);
        EXPECT_EQ(ErrorOf([&] { GetRemoteFileSystem(&typed, "/tmp", -1); }),
                  "not support service type\n");
        // The same type now arrives through a token file, which must be refused with the same text
        // as a credential object.
        Json file;
        file.AddObject("service_type", Json(type));
        file.ToFile(dir / "token");
        EXPECT_EQ(ErrorOf([&] { GetOauthFromPath(strUser, dir / "token"); }),
                  "not support service type\n");
        // A refused sign-in makes nothing on disk.
        EXPECT_EQ(ErrorOf([&] { LoginOauth(strUser, type, "code"); }),
                  "not support service type\n");
        // Holds only while nothing in this test has signed in before, since a successful sign-in
        // creates the connections folder under this path.
        EXPECT_FALSE(std::filesystem::exists(strHome + "/.tarnwell"));
    }
    EXPECT_NE(ErrorOf([] { GetRemoteFileSystem(nullptr, "/tmp", -1); }), "no error");
    // Comparing addresses shows that both lookups hand out the same row and not a copy.
    EXPECT_EQ(FindServiceTypeRow("googledrive"), &GetServiceTypeRow("googledrive"));
}

// The other device's connections are made by the sign-in with the device's account, never by
// an authorisation code; once made, the factory serves them as any other.
TEST_F(ServiceFactory, ALumoraConnectionGetsItsDriver) {
    const ServiceTypeRow* row = FindServiceTypeRow("lumora");
    ASSERT_NE(row, nullptr);
    // The row exists, yet sign-in by code is refused with the same text as for an unknown type.
    EXPECT_FALSE(row->bLogin);
    EXPECT_EQ(ErrorOf([&] { LoginOauth(strUser, "lumora", "code"); }),
              "not support service type\n");

    // Declared before the credential and the driver, so it is destroyed after them and outlives
    // their use of its port.
    FakeService device("lumora_device_fake.py");
    device.Control("registrations", R"({"account": "A", "client_id": "cid-1", "task_id": "7"})");
    const std::string folder = ConnectionConf::GetConnectionDir(strUser, 2);
    // The refused sign-in made no folders, so each level is made here, parent first.
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
    MakeOwnedDir(folder);
    WriteTextFile(folder + "/login.oauth",
                  R"({"address": "127.0.0.1", "port": )" + std::to_string(device.Port()) +
                      R"(, "navix": "", "is_https": false, "account": "A", "task_id": "7", )"
                      R"("client_id": "cid-1", "hostname": "peer", "service_type": "lumora", )"
                      R"("verify_ssl": true})");
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(strUser, 2);
    ASSERT_NE(dynamic_cast<LumoraAuth*>(oauth.get()), nullptr);
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(oauth.get(), folder, -1);
    // Joined from the token file's hostname "peer" and account "A".
    EXPECT_EQ(driver->GetUserName(), "peer/A");
    EXPECT_EQ(driver->GetRootInfo()->GetName(), "Lumora");
}

TEST_F(ServiceFactory, ASecondSignInReplacesTheFirstsTokens) {
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());  // an existing folder is no failure
    LoginOauth(strUser, "googledrive", Code());
    const std::string first = Json::ParseFromFile(PendingPath())["refresh_token"].ToString();
    LoginOauth(strUser, "googledrive", Code());
    const std::string second = Json::ParseFromFile(PendingPath())["refresh_token"].ToString();
    EXPECT_NE(first, second);
    EXPECT_EQ(GetOauthFromConnectionID(strUser, 0)->Get_Account_ID(), "owner@example.com");
    // A used code is refused and leaves the pending file as it was.
    const std::string before = ReadTextFile(PendingPath());
    EXPECT_NE(ErrorOf([&] { LoginOauth(strUser, "googledrive", "stale-code"); }), "no error");
    EXPECT_EQ(ReadTextFile(PendingPath()), before);
}

TEST_F(ServiceFactory, ARejectedTokenGivesAuthFailedAndNoDriver) {
    LoginOauth(strUser, "googledrive", Code());
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(strUser, 0);
    Json file = Json::ParseFromFile(PendingPath());
    // Both tokens have to go: with a live refresh token the credential could fetch a new access
    // token and the driver would be made after all.
    for (const char* key : {"access_token", "refresh_token"}) {
        fake->Call("POST", "/o/oauth2/revoke", "token=" + file[key].ToString(),
                   {"Content-Type: application/x-www-form-urlencoded"});
    }
    // Declared outside the macro so it can be inspected afterwards; when the factory throws, the
    // assignment never happens and it stays null.
    std::unique_ptr<FileSystem> driver;
    EXPECT_THROW(driver = GetRemoteFileSystem(oauth.get(), dir.Path(), -1), AuthFailed);
    EXPECT_EQ(driver, nullptr);
    // The credential stays usable: a new sign-in on the same file brings the driver back.
    LoginOauth(strUser, "googledrive", Code());
    // The sign-in renews only the file; this object still holds the revoked tokens until it reads
    // the file again.
    oauth->load_auth_file();
    EXPECT_NE(GetRemoteFileSystem(oauth.get(), dir.Path(), -1), nullptr);
}

}  // namespace
