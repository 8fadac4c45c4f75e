#pragma once
// A cloud service takes names as UTF-8 text (in JSON bodies, addresses and headers): a name
// of other bytes cannot be sent at all, so every driver refuses it before any request, with
// the one answer that sets such an entry aside.

#include <string>

// Raises std::system_error kNameRefused, the name shown with its bad bytes replaced, when
// `name` is not UTF-8 text.
void RequireTextName(const std::string& name);
