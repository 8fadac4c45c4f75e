#pragma once
// Per service type, the OAuth client registration and the base URLs of the endpoints that
// its driver uses, from <app>/etc/services.json:
//
//   {"googledrive": {"client_id": "...", "client_secret": "...",
//                    "redirect_url": "https://.../landing",
//                    "endpoints": {"oauth": "https://...", "token": "https://...",
//                                  "api": "https://..."}}}
//
// The file is root-owned and readable by the users' daemons, which need the values to
// refresh tokens; secrets are never compiled in. Client ids and secrets have no defaults:
// asking for a missing one raises an error that names the file and the service. Endpoint
// defaults are the drivers' own (the services' public hosts).

#include <map>
#include <memory>
#include <string>

class ServiceSettings {
  public:
    std::string strType;
    std::string strPath;  // the file the values came from
    std::string strClientId;
    std::string strClientSecret;
    std::string strRedirectUrl;
    std::map<std::string, std::string> mapEndpoints;
    // The DNS suffix under which a device of the maker's line answers by its Navix id
    // ("navix" only); empty when the file names none.
    std::string strDeviceDomain;
    // Why an endpoint may be missing, as the log line about its default says it.
    std::string strAbsence;

    // Raise std::runtime_error naming the file and the service when the value is missing.
    std::string ClientId() const;
    std::string ClientSecret() const;
    std::string RedirectUrl() const;
    // The file's URL for the endpoint, or `defaultUrl` when it names none (logged once per
    // process for each file and endpoint).
    std::string Endpoint(const std::string& name, const std::string& defaultUrl) const;
    // The file's URL for an endpoint that has no default (a maker's own service, whose
    // address is configuration): raises std::runtime_error naming the file when it is missing.
    std::string RequiredEndpoint(const std::string& name) const;
};

std::string Services_Settings_Path();

// The settings of one service type, read on first use and again whenever the file changes.
// A missing file gives empty settings; a malformed one raises std::runtime_error.
std::shared_ptr<const ServiceSettings> Service_Settings(const std::string& type);
