#pragma once
// The status of a user's connections (optionally with one connection's transfers) and of one
// connection's tasks, from the running daemons or the stored files.

void Cgi_List_Connection_Status();
void Cgi_List_Task_Status();
