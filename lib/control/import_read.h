#pragma once
// Reading and removing files of the older applications with the user's own file-system
// identity, so that a link in the user's home folder can lead nowhere the user could not go.

#include <string>

#include "base/json.h"

// The JSON value of the regular file at `path`, opened as the user without following a link
// at the file; past kUserFileBound it is refused unread (EFBIG naming the file). A parse failure
// raises "json_tokener_parse_verbose error." and logs nothing of the text: the older token files
// hold tokens in the clear.
Json Read_Older_Json(const std::string& user, const std::string& path);
// Unlinks `path` as the user; the result is ignored.
void Remove_As_User(const std::string& user, const std::string& path);
