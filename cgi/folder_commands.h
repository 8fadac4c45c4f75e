#pragma once
// The commands behind the web interface's folder pickers: the subfolders of a local folder
// of the device, of a folder in the cloud account, or of both merged by name, and a new
// folder in the cloud account. Connection id 0 is the user's pending sign-in.

void Cgi_List_Folder();
void Cgi_Make_Dir();
