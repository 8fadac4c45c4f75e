#pragma once
// The device-to-device service. Its failure of the shared volume (the other device refused
// or lost it), which a sync task reports as an error state of its own, is declared here ahead
// of the rest of the driver.

#include <stdexcept>

class LumoraException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
