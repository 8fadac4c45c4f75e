#include "base/redact.h"

#include <gtest/gtest.h>

TEST(Redact, SecretsInEveryForm) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"https://x/token?code=abc&state=1", "https://x/token?code=***&state=1"},
        {"grant_type=refresh_token&refresh_token=r1&client_secret=s2",
         "grant_type=refresh_token&refresh_token=***&client_secret=***"},
        {"https://nas/landing#access_token=at-1&token_type=bearer&state=2",
         "https://nas/landing#access_token=***&token_type=bearer&state=2"},
        {"user=bob,password=hunter2,mode=x", "user=bob,password=***,mode=x"},
        {"refresh_token: rt-9 expires soon", "refresh_token: *** expires soon"},
        {"sending GET /files with Authorization: Bearer xyz",
         "sending GET /files with Authorization: ***"},
        {"Authorization: Bearer xyz\r\nAccept: */*", "Authorization: ***\r\nAccept: */*"},
        {"sid=123; path=/", "sid=***; path=/"},
        // A resumable upload's session address lets its holder write the file.
        {"strUrl https://h/upload/drive/v3/files?uploadType=resumable&upload_id=AB-c1",
         "strUrl https://h/upload/drive/v3/files?uploadType=resumable&upload_id=***"},
        // So does a pending block upload's id, in a query and in a reply.
        {"superfile2?method=upload&type=tmpfile&uploadid=N1-abc&partseq=0",
         "superfile2?method=upload&type=tmpfile&uploadid=***&partseq=0"},
        {R"({"errno":0,"uploadid":"N1-abc","return_type":1})",
         R"({ "errno": 0, "uploadid": "***", "return_type": 1 })"},
        {"error_code=5&authorization_code_flow=1", "error_code=5&authorization_code_flow=1"},
        {"plain text with no secrets", "plain text with no secrets"},
        {"see https://example.com:8443/a?b=c", "see https://example.com:8443/a?b=c"},
        // JSON texts are redacted through their parsed tree, at any depth and in arrays.
        {R"({ "access_token": "a.b", "expires_in": 3599 })",
         R"({ "access_token": "***", "expires_in": 3599 })"},
        {R"({"error":"invalid_client","error_description":"bad \"client","refresh_token":"rt-1","client_secret":"s-2"})",
         R"({ "error": "invalid_client", "error_description": "bad \"client", "refresh_token": "***", "client_secret": "***" })"},
        {R"({"a":[{"b":{"Password":"p1"}},"x"],"n":{"token":{"value":"t1"}}})",
         R"({ "a": [ { "b": { "Password": "***" } }, "x" ], "n": { "token": "***" } })"},
        // An authorisation code is a string; a number under "code" is an error body's status.
        {R"([{"code": "c-6"}, {"url": "https://x/cb?code=c-7"}, {"error": {"code": 401}}])",
         R"([ { "code": "***" }, { "url": "https:\/\/x\/cb?code=***" }, { "error": { "code": 401 } } ])"},
        // An error resource's codes say what went wrong and stay; an authorisation code
        // beside it, or in a token request, does not.
        {R"({"error": {"code": "nameAlreadyExists", "message": "m", "innerError": {"code": "i1", "innererror": {"code": "i2"}}}, "code": "c-9"})",
         R"({ "error": { "code": "nameAlreadyExists", "message": "m", "innerError": { "code": "i1", "innererror": { "code": "i2" } } }, "code": "***" })"},
        {R"({"error": {"code": "x", "details": {"code": "c-10"}, "token": "t-1"}})",
         R"({ "error": { "code": "x", "details": { "code": "***" }, "token": "***" } })"},
        {"POST /token grant_type=authorization_code&code=c-11&redirect_uri=r",
         "POST /token grant_type=authorization_code&code=***&redirect_uri=r"},
        {R"({"user": "bob", "note": "nothing here"})",
         R"({"user": "bob", "note": "nothing here"})"},
        // Text that only looks like JSON: the scan skips escaped characters.
        {R"(reply {"password":"p\"w","refresh_token":"rt-2","user":"bob")",
         R"(reply {"password":"***","refresh_token":"***","user":"bob")"},
        {R"(body: {"d":"\\","secret":"s-3"} (truncated)",
         R"(body: {"d":"\\","secret":"***"} (truncated)"},
        {R"(body: {"error": {"code": 403, "code": "c-8"} (truncated)",
         R"(body: {"error": {"code": 403, "code": "***"} (truncated)"},
        // Content addresses that authorise whoever holds them.
        {R"({"id":"A!1","@microsoft.graph.downloadUrl":"https://h/dl?x=1","uploadUrl":"https://h/up/s1"})",
         R"({ "id": "A!1", "@microsoft.graph.downloadUrl": "***", "uploadUrl": "***" })"},
        {"GET https://h/_layouts/download.aspx?UniqueId=1&tempauth=eyJ0.x",
         "GET https://h/_layouts/download.aspx?UniqueId=1&tempauth=***"},
        // A device's identity answer, and a lookup reply that carries it with TURN passwords.
        {"Identify https://10.0.0.5:443 passport=P-1",
         "Identify https://10.0.0.5:443 passport=***"},
        {R"({"infos":{"identify":{"message":"m1","passport":"P-2"}},"velmira_rtc_infos":{"turn_urls":[{"username":"u","password":"t1"}]}})",
         R"({ "infos": { "identify": { "message": "m1", "passport": "***" } }, "velmira_rtc_infos": { "turn_urls": [ { "username": "u", "password": "***" } ] } })"},
        // A JSON object sent encoded as one query parameter.
        {"GET /u?act=finish&v=%7B%22session_id%22%3A%22S-1%22%2C%22offset%22%3A0%7D&user=bob",
         "GET /u?act=finish&v=%7B%22session_id%22%3A%22***%22%2C%22offset%22%3A0%7D&user=bob"},
        {"q=%7B%22name%22%3A%22a%20b%22%7D", "q=%7B%22name%22%3A%22a%20b%22%7D"},
        // A hand-edited file breaks its members across lines.
        {"{\n \"refresh_token\"\n :\n  \"rt-3\",\n \"x\": 1",
         "{\n \"refresh_token\"\n :\n  \"***\",\n \"x\": 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Redact_Secrets(c.text), c.redacted) << c.text;
}

TEST(Redact, HeadersQuotedInJsonAndEmptyValues) {
    EXPECT_EQ(Redact_Secrets(R"({"Authorization": "Bearer x", "code": ""})"),
              R"({ "Authorization": "***", "code": "***" })");
    EXPECT_EQ(Redact_Secrets("a=1&code=&b=2"), "a=1&code=***&b=2");
    EXPECT_EQ(Redact_Secrets("\"cookie: a=b\""), "\"cookie: ***\"");
    EXPECT_EQ(Redact_Secrets("{\"refresh_token\": null}\n"), "{\"refresh_token\": null}\n");
}

TEST(Redact, IcePasswordsAndTurnCredentials) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        // SDP lines, alone and inside the JSON of a signalling message.
        {"a=ice-ufrag:Uf1\r\na=ice-pwd:Pw0+/rd2\r\na=fingerprint:sha-256 AB",
         "a=ice-ufrag:Uf1\r\na=ice-pwd:***\r\na=fingerprint:sha-256 AB"},
        {"a=ice-pwd:LastLine", "a=ice-pwd:***"},
        {"m=application 9\na=ice-pwd:Pw3\na=ice-pwd:Pw4\n",
         "m=application 9\na=ice-pwd:***\na=ice-pwd:***\n"},
        {R"({"type":"offer","description":"v=0\r\na=ice-pwd:Pw5\r\na=mid:0\r\n"})",
         R"({ "type": "offer", "description": "v=0\r\na=ice-pwd:***\r\na=mid:0\r\n" })"},
        {R"(frame {"description":"a=ice-pwd:Pw6\r\nx","type":"answer")",
         R"(frame {"description":"a=ice-pwd:***\r\nx","type":"answer")"},
        // TURN addresses in every form the configuration and the WebRTC layer write.
        {"turn:user1:Secret1@198.18.0.1:3478?transport=udp",
         "turn:***@198.18.0.1:3478?transport=udp"},
        {"ICE turns:u%40x:p%3Aw@[2001:db8::1]:5349 and TURN:u:p@h",
         "ICE turns:***@[2001:db8::1]:5349 and TURN:***@h"},
        {"add turn://u:pw@relay.example:3478 ok", "add turn://***@relay.example:3478 ok"},
        {R"({"stun_urls":["stun:s.example","turn:u2:Secret2@t.example"]})",
         R"({ "stun_urls": [ "stun:s.example", "turn:***@t.example" ] })"},
        // Left alone: no credentials, or no TURN address at all.
        {"turn:relay.example:3478", "turn:relay.example:3478"},
        {"Return: mail to bob@example.com", "Return: mail to bob@example.com"},
        {"a=ice-pwd:", "a=ice-pwd:"},
    };
    for (const auto& c : cases) EXPECT_EQ(Redact_Secrets(c.text), c.redacted) << c.text;
}
