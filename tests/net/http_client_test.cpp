#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "fake_service.h"
#include "log_capture.h"
#include "net/bandwidth_limiter.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "temp_dir.h"

namespace {

std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

// The value of request header `name` in a request-log entry, "" when absent.
std::string RequestHeader(const Json& entry, const std::string& name) {
    Json headers = entry["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        if (headers[i][0].ToString() == name) return headers[i][1].ToString();
    }
    return "";
}

int HeaderPosition(const Json& entry, const std::string& name) {
    Json headers = entry["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        if (headers[i][0].ToString() == name) return i;
    }
    return -1;
}

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake = std::make_unique<FakeService>("http_fake.py"); }
    static void TearDownTestSuite() { fake.reset(); }
    void SetUp() override {
        fake->ClearFaults();
        fake->ClearRequests();
    }
    void TearDown() override { HttpClient::SetAbortConnections(false); }

    static std::unique_ptr<FakeService> fake;
};

std::unique_ptr<FakeService> HttpClientTest::fake;

TEST_F(HttpClientTest, QueryFormAndHeadersAreSentInNameOrderAndEscaped) {
    struct Case {
        std::string base;
        std::string target;
    };
    const Case cases[] = {
        {"/status/200", "/status/200?a=1%2F2&b=x%20y"},
        {"/status/200?z=1", "/status/200?z=1&a=1%2F2&b=x%20y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        fake->ClearRequests();
        HttpClient client(fake->Url(c.base));
        client.AddQueryString("b", "x y");
        client.AddQueryString("a", "1/2");
        client.AddHeader("X-B", "1");
        client.AddHeader("X-A", "first");
        client.AddHeader("X-A", "second");
        client.SetPostData("replaced by the form");
        client.AddPostFormString("b", "2");
        client.AddPostFormString("a", "1 & 1");
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 200);
        EXPECT_EQ(client.GetUrl(), fake->Url(c.base));  // the query is not kept in the URL

        Json log = fake->Requests();
        ASSERT_EQ(log.GetArraySize(), 1);
        EXPECT_EQ(log[0]["target"].ToString(), c.target);
        EXPECT_EQ(log[0]["method"].ToString(), "POST");
        EXPECT_EQ(fake->RequestBody(0), "a=1%20%26%201&b=2");
        EXPECT_EQ(RequestHeader(log[0], "X-A"), "second");
        EXPECT_LT(HeaderPosition(log[0], "X-A"), HeaderPosition(log[0], "X-B"));
    }
}

TEST_F(HttpClientTest, AnErrorStatusIsAResultWithItsBody) {
    HttpClient client(fake->Url("/status/404"));
    EXPECT_NO_THROW(client.Perform());
    EXPECT_EQ(client.GetHttpCode(), 404);
    EXPECT_EQ(client.GetStringResponse(), "status 404");

    TempDir dir;
    File_Media media(dir / "error.tmp", File_Media::Write);
    HttpClient download(fake->Url("/status/503"));
    download.SetMediaDownload(media);
    download.Perform();
    EXPECT_EQ(download.GetHttpCode(), 503);
    EXPECT_EQ(download.GetStringResponse(), "");
    EXPECT_EQ(media.GetString(), "status 503");
}

TEST_F(HttpClientTest, ResponseHeadersKeepTheirSpellingAndAreFoundInAnyCase) {
    fake->AddFault(
        R"({"path": "/status/302", "headers": {"location": "/next", "X-Spaced": "  12"}})");
    HttpClient client(fake->Url("/status/302"));
    client.Perform();
    EXPECT_EQ(client.GetHttpCode(), 302);  // redirects are not followed
    auto location = client.mapResponseHeader.find("Location");
    ASSERT_NE(location, client.mapResponseHeader.end());
    EXPECT_EQ(location->first, "location");
    EXPECT_EQ(location->second, "/next");
    EXPECT_EQ(client.mapResponseHeader["x-spaced"], "12");
}

// An id from a setting or a reply goes into an address as one segment: nothing in it may
// reach the query, the fragment or another level of the path.
TEST(HttpClientAddress, SegmentsStayOneSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {".", "%2E"},           {"..", "%2E%2E"},
        {"...", "..."},         {"a/../b", "a%2F..%2Fb"},
        {"x?y#z", "x%3Fy%23z"}, {"caf\xC3\xA9", "caf%C3%A9"},
    };
    for (const auto& [text, segment] : cases) {
        EXPECT_EQ(HttpClient::EncodeSegment(text), segment) << text;
    }
}

TEST(HttpClientHeaders, HeaderLinesAreSplitAtTheFirstColon) {
    struct Case {
        std::string line, name, value;
    };
    const Case cases[] = {
        {"Content-Length:   12\r\n", "Content-Length", "12"},
        {"X-Tab: \tvalue \r\n", "X-Tab", "\tvalue "},
        {"X-Url: http://a:1/b", "X-Url", "http://a:1/b"},  // no CR LF: up to the end
        {"X-Empty:\r\n", "X-Empty", ""},
    };
    HttpClient client;
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(HttpClient::HeaderCallBack(line.data(), 1, line.size(), &client), line.size());
        auto found = client.mapResponseHeader.find(c.name);
        ASSERT_NE(found, client.mapResponseHeader.end()) << c.line;
        EXPECT_EQ(found->first, c.name);
        EXPECT_EQ(found->second, c.value);
    }
    std::string status = "HTTP/1.1 200 OK\r\n";
    std::string blank = "\r\n";
    HttpClient::HeaderCallBack(status.data(), 1, status.size(), &client);
    HttpClient::HeaderCallBack(blank.data(), 1, blank.size(), &client);
    EXPECT_EQ(client.mapResponseHeader.size(), 4u);
    std::string later = "content-length: 99\r\n";  // a later response's header replaces it
    HttpClient::HeaderCallBack(later.data(), 1, later.size(), &client);
    EXPECT_EQ(client.mapResponseHeader.size(), 4u);
    EXPECT_EQ(client.mapResponseHeader.find("Content-Length")->second, "99");
}

TEST_F(HttpClientTest, AMovedClientDeliversToItsNewOwner) {
    HttpClient client;
    client = HttpClient(fake->Url("/status/201"));
    client.Perform();
    HttpClient moved(std::move(client));
    EXPECT_EQ(moved.GetHttpCode(), 201);
    EXPECT_EQ(moved.GetStringResponse(), "status 201");
    EXPECT_EQ(moved.mapResponseHeader["Content-Type"], "text/plain");
}

// A request prepared for a download and moved before it runs must still write to the
// medium, not to the response text.
TEST_F(HttpClientTest, AMovedDownloadClientStillWritesToItsMedium) {
    TempDir dir;
    File_Media media(dir / "download.tmp", File_Media::Write);
    HttpClient client;
    {
        HttpClient prepared(fake->Url("/blob/5000"));
        prepared.SetMediaDownload(media);
        client = std::move(prepared);
    }
    client.Perform();
    EXPECT_EQ(client.GetHttpCode(), 200);
    EXPECT_EQ(client.GetStringResponse(), "");
    EXPECT_EQ(media.GetString(), "");  // over 4095 bytes
    media.MoveTo(dir / "file.bin");
    EXPECT_EQ(ReadTextFile(dir / "file.bin"), Pattern(5000));
}

TEST_F(HttpClientTest, DownloadLandsThroughTheMediumUnderABandwidthCap) {
    TempDir dir;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(2048);
    const std::string temp = dir / "download.tmp";
    {
        File_Media media(temp, File_Media::Write);
        media.SetBandwidthLimiter(&limiter);
        media.SetSize(300000);
        HttpClient client(fake->Url("/blob/300000"));
        client.SetMediaDownload(media);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 200);
        EXPECT_DOUBLE_EQ(media.GetProgress(), 1.0);
        media.SetModifiedTime(1600000000);
        media.MoveTo(dir / "file.bin");
    }
    EXPECT_EQ(ReadTextFile(dir / "file.bin"), Pattern(300000));
}

TEST_F(HttpClientTest, UploadsReachTheServerByteForByte) {
    TempDir dir;
    const std::string content = Pattern(300000);
    WriteTextFile(dir / "source", content);
    {
        File_Media media(dir / "source", File_Media::Read);
        HttpClient client(fake->Url("/upload"));
        client.SetUpload(media);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 200);
        EXPECT_EQ(client.GetJsonResponse()["size"].ToInt(), 300000);
    }
    {
        File_Media media(dir / "source", File_Media::Read);
        media.Set_Pos(1000);
        media.Set_Leng(5000);
        HttpClient chunk(fake->Url("/upload"));
        chunk.SetUpload(media);
        chunk.Perform();
    }
    {
        File_Media media(dir / "source", File_Media::Read);
        HttpClient form(fake->Url("/upload"));
        form.SetPostUpload("file", media);
        form.Perform();
        EXPECT_EQ(form.GetHttpCode(), 200);
    }
    Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 3);
    EXPECT_EQ(log[0]["method"].ToString(), "PUT");
    EXPECT_EQ(fake->RequestBody(0), content);
    EXPECT_EQ(fake->RequestBody(1), content.substr(1000, 5000));
    EXPECT_EQ(log[2]["method"].ToString(), "POST");
    EXPECT_NE(RequestHeader(log[2], "Content-Type").find("multipart/form-data"), std::string::npos);
    const std::string multipart = fake->RequestBody(2);
    EXPECT_NE(multipart.find("Content-Disposition: form-data; name=\"file\"; "
                             "filename=\"upload_file\"\r\n"),
              std::string::npos);
    EXPECT_NE(multipart.find("\r\n\r\n" + content + "\r\n--"), std::string::npos);
}

// A file that shrinks after its request declared its length: the request ends at once, never
// waiting for the low-speed limit while the server waits for bytes that will not come.
TEST_F(HttpClientTest, ASourceThatShrankEndsTheRequestAsChanged) {
    for (const bool bForm : {false, true}) {
        SCOPED_TRACE(bForm ? "form upload" : "plain upload");
        TempDir dir;
        WriteTextFile(dir / "source", Pattern(2 * 1024 * 1024));
        File_Media media(dir / "source", File_Media::Read);
        HttpClient client(fake->Url("/upload"));
        if (bForm) {
            client.SetPostUpload("file", media);
        } else {
            client.SetUpload(media);
        }
        client.SetLowSpeedLimit(1, 5);
        ASSERT_EQ(truncate((dir / "source").c_str(), 1000), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.Perform(), MediaChangedError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
}

TEST_F(HttpClientTest, DigestAuthentication) {
    HttpClient good(fake->Url("/digest"));
    good.Digest("tester", "digest-pass");
    good.Perform();
    EXPECT_EQ(good.GetHttpCode(), 200);
    EXPECT_TRUE(good.GetJsonResponse()["authenticated"].ToBoolean());

    HttpClient bad(fake->Url("/digest"));
    bad.Digest("tester", "wrong");
    bad.Perform();
    EXPECT_EQ(bad.GetHttpCode(), 401);
}

TEST_F(HttpClientTest, ATransferBelowTheLowSpeedLimitIsAbandoned) {
    fake->AddFault(R"({"path": "/blob/10000", "stall_after": 100, "stall": 5})");
    HttpClient client(fake->Url("/blob/10000"));
    client.SetLowSpeedLimit(1000, 1);
    try {
        client.Perform();
        FAIL() << "a stalled transfer completed";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.GetCode(), CURLE_OPERATION_TIMEDOUT);
    }
    EXPECT_EQ(client.GetHttpCode(), 0);
    EXPECT_EQ(client.GetStringResponse().size(), 100u);  // what came so far stays
}

TEST_F(HttpClientTest, ADroppedConnectionIsATransportFailure) {
    fake->AddFault(R"({"path": "/blob/100000", "drop_after": 1000})");
    TempDir dir;
    File_Media media(dir / "download.tmp", File_Media::Write);
    HttpClient client(fake->Url("/blob/100000"));
    client.SetMediaDownload(media);
    try {
        client.Perform();
        FAIL() << "a truncated body passed";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.GetCode(), CURLE_PARTIAL_FILE);
    }
}

TEST_F(HttpClientTest, AbortingTheMediumEndsTheTransferWithCode42) {
    TempDir dir;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(16);  // a megabyte would take a minute
    File_Media media(dir / "download.tmp", File_Media::Write);
    media.SetBandwidthLimiter(&limiter);
    HttpClient client(fake->Url("/blob/1000000"));
    client.SetMediaDownload(media);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        media.SetAbort();
    });
    try {
        client.Perform();
        FAIL() << "the transfer was not aborted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.GetCode(), 42);
    }
    aborter.join();

    HttpClient::SetAbortConnections(true);
    HttpClient plain(fake->Url("/blob/1000"));
    try {
        plain.Perform();
        FAIL() << "the request was not aborted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.GetCode(), 42);
    }
}

TEST_F(HttpClientTest, SecretsAreSentButNotLogged) {
    LogCapture log;
    HttpClient client(fake->Url("/status/200"));
    client.AddQueryString("access_token", "tok-SECRET-1");
    client.AddPostFormString("refresh_token", "tok-SECRET-2");
    client.AddPostFormString("grant_type", "refresh_token");
    client.Perform();
    EXPECT_EQ(log.Text().find("SECRET"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("grant_type=refresh_token"), std::string::npos);
    Json entry = fake->Requests()[0];
    EXPECT_EQ(entry["query"].ToString(), "access_token=tok-SECRET-1");
    EXPECT_EQ(fake->RequestBody(0), "grant_type=refresh_token&refresh_token=tok-SECRET-2");
}

TEST_F(HttpClientTest, FaultTableAnswersMatchingRequestsTheGivenNumberOfTimes) {
    fake->AddFault(
        R"({"method": "GET", "path_prefix": "/blob/", "status": 503, "times": 2,
            "headers": {"Retry-After": "7"}, "body": {"error": "busy"}})");
    fake->AddFault(R"({"path": "/blob/100", "ignore_range": true})");
    auto get = [&](const std::string& path, const std::string& range = "") {
        auto client = std::make_unique<HttpClient>(fake->Url(path));
        if (!range.empty()) client->AddHeader("Range", range);
        client->Perform();
        return client;
    };
    for (int i = 0; i < 2; ++i) {
        auto busy = get("/blob/100");
        EXPECT_EQ(busy->GetHttpCode(), 503);
        EXPECT_EQ(busy->mapResponseHeader["retry-after"], "7");
        EXPECT_EQ(busy->GetJsonResponse()["error"].ToString(), "busy");
    }
    auto whole = get("/blob/100", "bytes=10-19");
    EXPECT_EQ(whole->GetHttpCode(), 200);
    EXPECT_EQ(whole->GetStringResponse(), Pattern(100));
    auto part = get("/blob/100", "bytes=10-19");
    EXPECT_EQ(part->GetHttpCode(), 206);
    EXPECT_EQ(part->GetStringResponse(), Pattern(100).substr(10, 10));
    EXPECT_EQ(part->mapResponseHeader["Content-Range"], "bytes 10-19/100");
    EXPECT_EQ(fake->Requests().GetArraySize(), 4);
}

}  // namespace
