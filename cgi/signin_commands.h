#pragma once
// Browser sign-in to a cloud service: the sign-in addresses or the pending sign-in
// ("get_login_info"), the landing of the service's redirect ("login"), and the binding of a
// new sign-in to an existing connection ("reset_authorize").

void Cgi_Get_Login_Info();
void Cgi_Reset_Authorize();
// Runs before the session check: the redirect carries no web session of its own. Prints its
// own header and HTML page and lets nothing pass.
void Cgi_Login();
