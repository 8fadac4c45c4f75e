#pragma once
// Errors of the Yandex Disk driver that callers tell apart from its other failures.

#include <stdexcept>
#include <string>

// The service serves no disk for this kind of account; the text is the service's error
// name, "DiskUnsupportedUserAccountTypeError".
class YandexAccountTypeError : public std::runtime_error {
  public:
    explicit YandexAccountTypeError(const std::string& message) : std::runtime_error(message) {}
};
