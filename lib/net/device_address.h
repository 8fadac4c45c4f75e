#pragma once
// Names of another device that go into a URL or a lookup as they stand. Each check leaves
// nothing through that could take a request elsewhere than the name shows: no path, user,
// port or query.

#include <string>

// Whether `address` names a host and nothing more: a host name (letters, digits, "." and "-"),
// a dotted IPv4 address or a bracketed IPv6 address.
bool Is_Plain_Host(const std::string& address);

// Letters, digits and "-", 1 to 63 characters: an id that can stand as one label of a host
// name and one segment of a path.
bool IsValidNavixId(const std::string& navix);

// A port that a URL can name: 1 to 65535.
bool Is_Port(int port);
