#pragma once
// The service-type factory of remote drivers.
//
// The definition lives alone in remote_file_system.cpp, so that its object file is the only
// one of the static library that provides this symbol: a test executable that defines the
// function in one of its own object files has the reference resolved before the library is
// searched, and the library's definition is never linked in. Keep anything else out of that
// file, or such tests would link two definitions.

#include <memory>
#include <string>

#include "storage/file_system.h"

class OAuth;

// The remote driver for the credential object's service type, built on that object, with
// `workDir` as its working folder for temporary downloads: the folder open at `workDirFD`,
// of which the driver keeps a descriptor of its own, or, when that is -1 (programs that never
// place a download), the folder at that path. An unknown type raises std::runtime_error;
// building a driver may already ask the service and raise its errors.
std::unique_ptr<FileSystem> GetRemoteFileSystem(OAuth* oauth, std::string workDir, int workDirFD);
