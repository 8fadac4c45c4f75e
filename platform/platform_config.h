#pragma once
// What this machine is, for the platform layer: <app>/etc/platform.json.
//
//   {"device_name": "nas1", "volume_readonly": false, "http_port": 8000, "https_port": 8001,
//    "home": {"enabled": true, "recycle_bin": true, "users": {"alice": "/srv/homes/alice"}},
//    "shares": [{"name": "Public", "path": "/srv/Public", "recycle_bin": true}],
//    "directory_users": ["carol"], "ca_file": "/etc/tarnwell/extra-anchors.pem",
//    "navix_id": "nas1-7f3a", "https_certificate": "/etc/lighttpd/server.pem"}

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct PlatformShare {
    std::string strName;
    std::string strPath;
    bool bRecycleBin = false;
};

struct PlatformConfig {
    std::string strDeviceName;
    bool bVolumeReadonly = false;
    int iHttpPort = 8080;
    int iHttpsPort = 443;
    bool bHomeEnabled = true;
    bool bHomeRecycleBin = false;
    // Home folders that differ from the passwd database.
    std::map<std::string, std::string> mapHomeUsers;
    std::vector<PlatformShare> vecShares;
    // Where run-time locks live.
    std::string strRunDir = "/var/run";
    // Accounts of a directory service (LDAP or AD) rather than of this machine.
    std::vector<std::string> vecDirectoryUsers;
    // A PEM file of trust anchors that every verified TLS transfer accepts beside the
    // system's store; empty: the system's store alone.
    std::string strCaFile;
    // This device's own Navix id; empty when it has none.
    std::string strNavixId;
    // The PEM certificate the web server presents on its https port; empty when not known.
    std::string strHttpsCertificate;
};

// Raised when platform.json is missing or broken; the message names the file.
class PlatformConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string Platform_Config_Path();

// The settings, read on first use and read again whenever the file changes.
std::shared_ptr<const PlatformConfig> Platform_Config();

// Reports a platform failure where the device's own libraries would: standard error.
void Platform_Report(const std::string& message);

// Reports `error` and returns what a getter of the device's general library returns for it:
// the cache says only that the file failed, so its absence (-errno of a fresh look) and its
// content (-EINVAL) are told apart here.
int Platform_Config_Failure(const PlatformConfigError& error);
