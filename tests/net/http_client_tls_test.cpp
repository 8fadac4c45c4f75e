#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_service.h"
#include "net/http_client.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

FakeService::Listener Tls(const TestPki::KeyPair& pair) {
    FakeService::Listener listener;
    listener.strCertFile = pair.strCertFile;
    listener.strKeyFile = pair.strKeyFile;
    return listener;
}

class HttpClientTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        signedFake = std::make_unique<FakeService>("http_fake.py", Tls(pki->Server()));
        selfSignedFake = std::make_unique<FakeService>("http_fake.py", Tls(pki->SelfSigned()));
    }
    static void TearDownTestSuite() {
        signedFake.reset();
        selfSignedFake.reset();
        pki.reset();
    }

    // The code of the transfer's failure; CURLE_OK when it got a reply.
    static CURLcode Fetch(HttpClient& client) {
        client.SetTimeOut(20);
        try {
            client.Perform();
            return CURLE_OK;
        } catch (const HttpException& error) {
            return error.GetCode();
        }
    }
    static CURLcode Fetch(const std::string& url, bool verify) {
        HttpClient client(url);
        client.VerifySSL(verify);
        return Fetch(client);
    }

    TestAppDir app;
    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<FakeService> signedFake;
    static std::unique_ptr<FakeService> selfSignedFake;
};

std::unique_ptr<TestPki> HttpClientTls::pki;
std::unique_ptr<FakeService> HttpClientTls::signedFake;
std::unique_ptr<FakeService> HttpClientTls::selfSignedFake;

TEST_F(HttpClientTls, APinnedKeyIsRequiredAlsoWithoutVerification) {
    const std::string url = selfSignedFake->Url("/status/200");
    HttpClient match(url);
    match.VerifySSL(false);
    match.SetPinnedPublicKey(pki->PublicKeyPin(pki->SelfSigned().strCertFile));
    EXPECT_EQ(Fetch(match), CURLE_OK);
    EXPECT_EQ(match.GetHttpCode(), 200);

    HttpClient other(url);
    other.VerifySSL(false);
    other.SetPinnedPublicKey(pki->PublicKeyPin(pki->Server().strCertFile));
    EXPECT_EQ(Fetch(other), CURLE_SSL_PINNEDPUBKEYNOTMATCH);
    // The key that took the pinned one's place is known.
    EXPECT_EQ(other.GetServerPublicKeyPin(), pki->PublicKeyPin(pki->SelfSigned().strCertFile));
    EXPECT_EQ(static_cast<int>(CURLE_SSL_PINNEDPUBKEYNOTMATCH), 90);
}

TEST_F(HttpClientTls, TheServersKeyHashIsReportedVerifiedOrNot) {
    app.WritePlatformJson(R"({"ca_file": ")" + pki->CaCertFile() + R"("})");
    struct Case {
        FakeService* fake;
        bool bVerify;
        std::string strCertFile;
    };
    for (const Case& c : {Case{selfSignedFake.get(), false, pki->SelfSigned().strCertFile},
                          Case{signedFake.get(), true, pki->Server().strCertFile}}) {
        HttpClient client(c.fake->Url("/status/200"));
        client.VerifySSL(c.bVerify);
        ASSERT_EQ(Fetch(client), CURLE_OK) << c.strCertFile;
        const std::string pin = client.GetServerPublicKeyPin();
        EXPECT_EQ(pin, pki->PublicKeyPin(c.strCertFile));
        // What is reported is what a pin accepts.
        HttpClient pinned(c.fake->Url("/status/200"));
        pinned.VerifySSL(c.bVerify);
        pinned.SetPinnedPublicKey(pin);
        EXPECT_EQ(Fetch(pinned), CURLE_OK);
    }
    HttpClient plain("http://127.0.0.1:" + std::to_string(selfSignedFake->Port()) + "/x");
    EXPECT_EQ(plain.GetServerPublicKeyPin(), "");
}

TEST_F(HttpClientTls, TheCaFileAddsTrustAnchorsToVerifiedTransfers) {
    const std::string url = signedFake->Url("/status/200");
    // No platform.json, and one without "ca_file": the system's store alone.
    EXPECT_EQ(Fetch(url, true), CURLE_PEER_FAILED_VERIFICATION);
    app.WritePlatformJson(R"({"device_name": "nas1"})");
    EXPECT_EQ(Fetch(url, true), CURLE_PEER_FAILED_VERIFICATION);

    app.WritePlatformJson(R"({"ca_file": ")" + pki->CaCertFile() + R"("})");
    EXPECT_EQ(Fetch(url, true), CURLE_OK);
    // Extra anchors, not a blanket: a certificate that no anchor signed still fails.
    EXPECT_EQ(Fetch(selfSignedFake->Url("/status/200"), true), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(Fetch(selfSignedFake->Url("/status/200"), false), CURLE_OK);
}

// A CA file that is missing or holds no certificate fails a verified transfer with an error
// that names it; the system's bundle also names the package a minimal system lacks.
TEST_F(HttpClientTls, ACaFileThatCannotBeLoadedIsNamedInTheError) {
    const std::string missing = app.EtcPath() + "/no-such-ca.pem";
    const std::string empty = app.EtcPath() + "/empty-ca.pem";
    WriteTextFile(empty, "");
    for (const std::string& file : {missing, empty}) {
        app.WritePlatformJson(R"({"ca_file": ")" + file + R"("})");
        HttpClient client(signedFake->Url("/status/200"));
        client.SetTimeOut(20);
        try {
            client.Perform();
            ADD_FAILURE() << file << ": no error";
        } catch (const HttpException& error) {
            EXPECT_EQ(error.GetCode(), CURLE_SSL_CACERT_BADFILE) << file;
            EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("ca-certificates"), std::string::npos)
                << error.what();
        }
    }

    const std::string system = HttpClient::SystemCaBundle();
    ASSERT_FALSE(system.empty());
    for (const std::string& file : {system, std::string()}) {
        const std::string message = HttpClient::CaFileError(file);
        EXPECT_NE(message.find(system), std::string::npos) << message;
        EXPECT_NE(message.find("package ca-certificates"), std::string::npos) << message;
    }
}

TEST_F(HttpClientTls, ABrokenPlatformFileFailsTheTransfer) {
    signedFake->ClearRequests();
    app.WritePlatformJson("{\"ca_file\": 7}");
    HttpClient client(signedFake->Url("/status/200"));
    EXPECT_THROW(client.Perform(), std::runtime_error);
    EXPECT_EQ(signedFake->Requests().GetArraySize(), 0);
}

}  // namespace
