#pragma once
// The device's CGI library, mapped onto the web server's CGI environment (RFC 3875): the
// request's parameters, its authenticated user and that user's account, and the reply
// header. Results follow the device library's convention: 0 on success.

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The text of parameter `name`, or null when the request has none. Parameters come from
// QUERY_STRING and, for a POST of application/x-www-form-urlencoded, from the body on
// standard input (read once, at most kCgiMaxBody bytes; a larger body is not read, see
// Cgi_Body_Over_Bound). A name in both takes the body's value. A value that holds a NUL
// is given only up to it (see Cgi_Param_Holds_Nul). The texts live as long as the process.
const char* Trevik_Cgi_Get_Param(const char* name);

// True when the value of parameter `name` holds a NUL byte: its text as C text is not all
// of it.
bool Cgi_Param_Holds_Nul(const char* name);
// The names of the request's parameters, in byte order.
std::vector<std::string> Cgi_Param_Names();
// True when the request's form body was longer than kCgiMaxBody and so was not read: the
// parameters it carried are missing.
bool Cgi_Body_Over_Bound();

// 0 with `*value` set when the parameter is a whole decimal number within int's range;
// non-zero, with `*value` untouched, when it is missing or anything else.
int Trevik_Cgi_Get_Integer_Param(const char* name, int* value);

// The user the web server authenticated (REMOTE_USER); the empty text when there is none.
const char* Trevik_Cgi_Get_User();

// 0 when the request carries a session: REMOTE_USER names a user of the passwd database.
// `flags` is reserved.
int Trevik_Cgi_Revive_Session(int flags);

// 0 for an account of this machine, 1 for a directory account (platform.json's
// "directory_users").
int Trevik_Cgi_Get_User_Auth_Type();

// 0 when `user` can use the share "Home": its folder exists and platform.json's "home"
// does not say "enabled": false. `flags` is reserved; `authType` is the account's kind.
int Trevik_Is_Home_Share_Available_For_User(int flags, int authType, const char* user);

// The reply's header block: the JSON content type and the empty line that ends it.
void Trevik_Cgi_Print_Content_Type_Header(int flags);

// Greater than 0 when the system volume is read-only (platform.json's "volume_readonly").
int Is_Volume_Readonly(int volume);

// 0 with `*value` set when `text` is a whole decimal number (an optional sign and digits,
// nothing else) within long long's range; non-zero otherwise.
int Cgi_Parse_Decimal(const char* text, long long* value);

inline constexpr size_t kCgiMaxBody = 1024 * 1024;

// The name/value pairs of an application/x-www-form-urlencoded text, percent-decoded with
// "+" as a space, into `params`; a later pair replaces an earlier one of the same name.
void Cgi_Decode_Form(std::string_view text, std::map<std::string, std::string>& params);
