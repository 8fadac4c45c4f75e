#pragma once
// The commands that read, change, create, remove, start and stop a user's connections, and
// that abandon a sign-in that was begun but not turned into a connection.

#include "config/connection_conf.h"
#include "config/task_conf.h"

// The reply of a command that made a connection with its first task, both with their ids.
void Print_New_Connection(const ConnectionConf& connection, const TaskConf& task);

void Cgi_Get_Cconnection_Setting();
void Cgi_Set_Connection_Setting();
void Cgi_Add_New_Connection();
void Cgi_Cancel_New_Connection();
void Cgi_Remove_Connection();
void Cgi_Start_Connection();
void Cgi_Stop_Connection();
