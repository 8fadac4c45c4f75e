#pragma once
// The one-request import of an older single-service application's setup: its daemon
// stopped, its account proved, a connection with one task made from its settings, its token
// moved in, its settings removed and the new connection's daemon started.

void Cgi_Import_Connection();
