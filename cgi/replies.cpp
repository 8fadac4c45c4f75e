#include "cgi/replies.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/cgi_error.h"
#include "cgi/reply_paths.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"
#include "yandex/yandex_errors.h"

namespace {

struct ErrnoReply {
    long long code;
    int iErrorCode;
    const char* pMessage;
};

constexpr ErrnoReply kErrnoReplies[] = {
    {2, 5028, "Authentication file is not found. User is not login!"},
    {126, 5028, "Authentication file is not found. User is not login!"},
    {12, 5402, "Out-of-memory!"},
    {17, 5008, "Exists."},
    {28, 5043, "No space left on device."},
    {30, 5026, "It's a read-only file system, file or etc."},
    {37, 5022, "Can't lock the configuration file."},
    {122, 5045, "Quota exceeded."},
    {129, 5501, "Get AccessToken Error."},
    {152, 5042, "Server response error data."},
    {301, 3201, "Deamon isn't running, please enable Tarnwell of Dropbox."},
    {5000, 5000, "The session timeout."},
};

// The code a reader raises for a setting it needs and does not find.
constexpr int kMissingKey = 59;

// The reply for a missing setting: the system's text for its code names something else.
std::string MissingKeyReply(const std::system_error& error, std::string text) {
    const std::string tail = ": " + error.code().message();
    if (text.size() >= tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        text.resize(text.size() - tail.size());
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("detail_msg", Json(text));
    reply.AddObject("error_code", Json(5401));
    reply.AddObject("error_msg", Json(text));
    return reply.ToJsonString(false);
}

// The shape of the replies for the exception kinds that carry their own code.
std::string CodedFailure(const std::string& message, int code) {
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("error_msg", Json(message));
    reply.AddObject("error_code", Json(code));
    return reply.ToJsonString(false);
}

}  // namespace

void Print_Reply(const Json& reply) {
    fputs(reply.ToJsonString(false).c_str(), stdout);
}

std::string Error_Response_Text(int code, const std::string& detail) {
    // Widened first: the absolute value of INT_MIN does not fit an int.
    const long long absolute = std::llabs(static_cast<long long>(code));
    Json reply;
    reply.AddObject("success", Json(false));
    if (!detail.empty()) reply.AddObject("detail_msg", Json(detail));
    for (const ErrnoReply& row : kErrnoReplies) {
        if (row.code == absolute) {
            reply.AddObject("error_code", Json(row.iErrorCode));
            reply.AddObject("error_msg", Json(row.pMessage));
            return reply.ToJsonString(false);
        }
    }
    reply.AddObject("error_code", Json(5401));
    const int number = absolute > INT_MAX ? INT_MAX : static_cast<int>(absolute);
    reply.AddObject("error_msg", Json(std::string(strerror(number))));
    return reply.ToJsonString(false);
}

void Error_Response(int code, std::string detail) {
    fputs(Error_Response_Text(code, detail).c_str(), stdout);
}

std::string Exception_Reply(std::exception_ptr error, const std::string& user) {
    // The server's own folders are the log's to name, not the web client's.
    const auto shown = [&user](const char* text) { return Failure_Text(text, user); };
    try {
        std::rethrow_exception(error);
    } catch (const CGI_Error& e) {
        return CodedFailure(shown(e.what()), e.GetErrorCode());
    } catch (const YandexAccountTypeError& e) {
        return CodedFailure(shown(e.what()), 5016);
    } catch (const PeerKeyChanged& e) {
        // The device's key changed: told apart, the user decides whether to sign in anew.
        return CodedFailure(shown(e.what()), 5605);
    } catch (const HttpException& e) {
        return CodedFailure(shown(e.what()), 5601);
    } catch (const AuthFailed& e) {
        return CodedFailure(shown(e.what()), 5001);
    } catch (const std::system_error& e) {
        if (e.code() == std::error_code(kMissingKey, std::system_category())) {
            return MissingKeyReply(e, shown(e.what()));
        }
        return Error_Response_Text(e.code().value(), shown(e.what()));
    } catch (const std::runtime_error& e) {
        return Error_Response_Text(22, shown(e.what()));
    } catch (const std::exception& e) {
        return Error_Response_Text(22, shown(e.what()));
    }
}
