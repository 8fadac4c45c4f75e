#pragma once
// The replies of tarnwell.cgi: the fixed lines of the checks before any command, the
// failure replies, and the translation of an escaped exception into its reply.

#include <exception>
#include <string>

#include "base/json.h"

// Fixed lines, in json-c's spaced layout, each ending with one line feed.
inline constexpr const char* kReplyNoSession = "{ \"success\": false, \"error_code\": 5000 }\n";
inline constexpr const char* kReplyHomeDisabled =
    "{ \"success\": false, \"error_code\": 5050, \"error_msg\": \"Home is disabled.\" }\n";
inline constexpr const char* kReplyDirectoryHome =
    "{ \"success\": false, \"error_code\": 5054, \"error_msg\": \"LDAP or AD User Home isn't "
    "supported.\" }\n";
inline constexpr const char* kReplyNoAct = "{ \"success\": false, \"error_code\": 5301 }\n";
inline constexpr const char* kReplyUnknownAct = "{ \"success\": false, \"error_code\": 3202 }\n";
inline constexpr const char* kReplyMigrating =
    "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is migrating\" }\n";

// Prints a reply object on standard output, without a line feed after it.
void Print_Reply(const Json& reply);

// The failure reply for an errno-style code (by its absolute value); "detail_msg" only when
// `detail` is not empty.
std::string Error_Response_Text(int code, const std::string& detail);
void Error_Response(int code, std::string detail);

// The reply for an exception that escaped a command's handler, by the first matching kind:
// CGI_Error, YandexAccountTypeError, HttpException, AuthFailed, std::system_error,
// std::runtime_error, any other std::exception. Anything else is raised again. Paths in the
// server's own folders are shown as Shown_Without_Server_Paths shows them for `user` (the
// web user, empty before there is one); the whole text then goes to the log.
std::string Exception_Reply(std::exception_ptr error, const std::string& user = "");
