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
        {R"({ "access_token": "a.b", "expires_in": 3599 })",
         R"({ "access_token": "***", "expires_in": 3599 })"},
        {R"({"password":"p\"w","user":"bob"})", R"({"password":"***","user":"bob"})"},
        {"Authorization: Bearer xyz\r\nAccept: */*", "Authorization: ***\r\nAccept: */*"},
        {"sid=123; path=/", "sid=***; path=/"},
        {"error_code=5&authorization_code_flow=1", "error_code=5&authorization_code_flow=1"},
        {"plain text with no secrets", "plain text with no secrets"},
    };
    for (const auto& c : cases) EXPECT_EQ(Redact_Secrets(c.text), c.redacted) << c.text;
}

TEST(Redact, HeadersQuotedInJsonAndEmptyValues) {
    EXPECT_EQ(Redact_Secrets(R"({"Authorization": "Bearer x", "code": ""})"),
              R"({"Authorization": "***", "code": "***"})");
    EXPECT_EQ(Redact_Secrets("a=1&code=&b=2"), "a=1&code=***&b=2");
    EXPECT_EQ(Redact_Secrets("\"cookie: a=b\""), "\"cookie: ***\"");
}
