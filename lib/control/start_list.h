#pragma once
// The start list "<app>/etc/userlist.json": the users whose connections "startall" starts
// and "stopall" stops, a JSON array of names in the order they were added, each at most once.
// Writers take "userlist.json.lock" for the whole read-modify-write.

#include <string>
#include <vector>

std::string Get_User_List_Path();

// Adds the user at the end unless already listed; a missing file counts as an empty list.
// A list that is not JSON raises the parser's error and stays as it was.
void AddUserToStartList(std::string user);
// Removes the user's entry; a missing list or an unlisted user changes nothing.
void RemoveUserFromStartList(std::string user);
// The listed names, read without the lock; a missing file gives none.
std::vector<std::string> ReadStartList();
