#pragma once
// Connections to another device of the maker's line: the sign-in with an account of that
// device ("lumora_login"), a new target for an existing connection
// ("lumora_reset_connection_info") and the stored target ("lumora_connection_info").

void Cgi_Lumora_Login();
void Cgi_Lumora_Reset_Connection_Info();
void Cgi_Lumora_Connection_Info();
