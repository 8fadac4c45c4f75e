#pragma once
// The start list "<app>/etc/userlist.json": the users whose connections "startall" starts
// and "stopall" stops, a JSON array of names in the order they were added, each at most once.
// Writers take "userlist.json.lock" for the whole read-modify-write.

#include <string>
#include <vector>

std::string Get_User_List_Path();

// Adds the user at the end unless already listed; a missing file counts as an empty list.
// A list that is not JSON raises the parser's error and stays as it was. An entry that is
// not a name (not a JSON string) is no user's and is left where it is.
void AddUserToStartList(std::string user);
// Removes the user's entry; a missing list or an unlisted user changes nothing.
void RemoveUserFromStartList(std::string user);
// The listed names, read without the lock; a missing file gives none. Entries that are not
// names are left out, and their JSON texts go to `pOthers` when it is given.
std::vector<std::string> ReadStartList(std::vector<std::string>* pOthers = nullptr);
