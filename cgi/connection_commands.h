#pragma once
// The commands that read, change, create, remove, start and stop a user's connections, and
// that abandon a sign-in that was begun but not turned into a connection.

void Cgi_Get_Cconnection_Setting();
void Cgi_Set_Connection_Setting();
void Cgi_Add_New_Connection();
void Cgi_Cancel_New_Connection();
void Cgi_Remove_Connection();
void Cgi_Start_Connection();
void Cgi_Stop_Connection();
