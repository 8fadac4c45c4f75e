#pragma once
// The settings beneath a user's home (".tarnwell" and the folders in it) are reached by path
// from root processes as well as from the user's own. A link there, which the user may plant,
// would lead a root process into another user's folders, so every folder on the way is
// walked without following a link before a path into it is handed out.

#include <string>

// `relative` (such as ".tarnwell/connections/3") beneath `user`'s home folder, once each of
// its steps that exists has been opened without following a link. A missing step ends the
// walk: whoever opens the path reports it. A link raises std::system_error ELOOP with the
// path walked.
std::string Home_Settings_Path(const std::string& user, const std::string& relative);
