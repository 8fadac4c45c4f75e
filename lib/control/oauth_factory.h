#pragma once
// The credential object of a connection, chosen by the "service_type" of its token file,
// and the sign-in that makes a new one.

#include <memory>
#include <string>

#include "net/oauth.h"

// The credential of the file's service type with its tokens loaded. A type without a
// credential class raises std::runtime_error "not support service type\n"; a missing token
// file raises the file reader's std::system_error (code 2).
std::unique_ptr<OAuth> GetOauthFromPath(std::string user, std::string path);
// The same for "login.oauth" in the connection folder; id 0 is the user's pending sign-in.
std::unique_ptr<OAuth> GetOauthFromConnectionID(std::string user, int connection_id);
// Completes a browser sign-in: exchanges `code` for tokens of `serviceType` and saves them as
// the user's pending token file, after making its folder as the user. Types that do not sign
// in with a code are refused before anything is made on disk; a failed folder step raises
// std::system_error 30 "Mkdir failed"; the exchange's failures come unchanged.
std::unique_ptr<OAuth> LoginOauth(std::string user, std::string serviceType, std::string code);
