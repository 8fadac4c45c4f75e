#pragma once
// The one table that ties a connection's service type string to its credential class and its
// driver class. A type without a row is not supported by this build.

#include <memory>
#include <string>

#include "net/oauth.h"
#include "storage/file_system.h"

struct ServiceTypeRow {
    const char* strType;
    // The credential of the row's class for (user, token file path); reads no file.
    std::unique_ptr<OAuth> (*MakeOauth)(std::string user, std::string path);
    // The row's driver on a credential of the row's class; asks the service for the account.
    // Its downloads go into the folder open at `workDirFD`, or at `workDir` when that is -1.
    std::unique_ptr<FileSystem> (*MakeDriver)(OAuth& oauth, std::string workDir, int workDirFD);
    // Whether a browser sign-in (an authorisation code) can create a connection of this type.
    bool bLogin;
};

// The row of `type`, compared whole and case-sensitively; null when there is none.
const ServiceTypeRow* FindServiceTypeRow(const std::string& type);

// The row of `type`, compared whole and case-sensitively. A type without a row logs
// "strServiceType '%s' notsupport" and raises std::runtime_error "not support service type\n".
const ServiceTypeRow& GetServiceTypeRow(const std::string& type);
