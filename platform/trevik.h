#pragma once
// The device's system API: users, shares and virtual paths, mapped onto the passwd database
// and the share table of platform.json. Results follow the device library's convention:
// 0 (or a length) on success, a negated errno on failure.

#include <sys/types.h>

#include <string>

// The folder of `share` as seen by `user` into `buffer`; the share "Home" is the user's own
// home folder. `flags` is reserved and must be 0.
int Trevik_Get_Shared_Folder_Path(const char* share, const char* user, int size, char* buffer,
                                  int flags);

// "/<Share>/rest" to the share's folder followed by "/rest". "/Home/rest" needs `user`.
// A ".." component is refused.
int Trevik_Virtual_Path_To_Absolute_Path(const char* user, const char* virtualPath, int size,
                                         char* buffer, int flags);

// The uid and gid of `user`: 0, or non-zero when there is no such user.
int Trevik_Get_User_Ids(const char* user, uid_t* uid, gid_t* gid);

// "/Home/rest" of `user` to the user's home folder followed by "/rest": the length of the
// result (greater than 0). Any other virtual path gives 0 (not a home path); failures are
// negative.
int Get_Abs_Path_From_Unsubstituted_Home_Path(const char* virtualPath, const char* user, int size,
                                              char* buffer);

// The home folder of `user`: the one "home"."users" gives, else the user database's. 0, or a
// negated errno.
int Trevik_Home_Folder(const char* user, std::string& folder);
