#pragma once
// Failure replies show the server's folders by the names the web client knows them by.

#include <string>

// `text` with every absolute path inside one of the server's known folders shown without
// that folder: inside `user`'s home folder (when `user` is not empty) as "/Home/...", inside
// a share as "/<share>/...", inside the application folder or the run-time folder by its
// file name alone. The innermost known folder decides; other text is left as it is.
std::string Shown_Without_Server_Paths(const std::string& text, const std::string& user);

// The text of a failure for a reply to `user`: as Shown_Without_Server_Paths shows it, and
// when that differs, the whole text goes to the log.
std::string Failure_Text(const std::string& text, const std::string& user);
