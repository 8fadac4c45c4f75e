#include "net/service_settings.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>

#include "base/as_user.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/throw.h"
#include "platform/file_cache.h"

namespace {

// A default that stands in for a missing value is said once per process for each file and
// key: every sign-in and request asks again, and the log would repeat it without end.
void LogOnce(const std::string& key, const std::string& line) {
    static std::mutex mutexLogged;
    static std::set<std::string> setLogged;
    {
        std::lock_guard<std::mutex> guard(mutexLogged);
        if (!setLogged.insert(key).second) return;
    }
    LogPrintf("%s\n", line.c_str());
}

Json LoadRoot(const std::string& path, const FileIdentity& identity) {
    Json loaded(nullptr);
    if (!identity.bExists) {
        LogOnce(path, "Settings file " + path +
                          " does not exist: no service has a client registration, and every "
                          "endpoint takes its default");
        return loaded;
    }
    try {
        loaded = Json::ParseFromFile(path);
    } catch (const std::exception& error) {
        THROW_RUNTIME_ERROR("Settings error in " + path + ": " + error.what());
    }
    if (loaded.GetType() != Json::Object) {
        THROW_RUNTIME_ERROR("Settings error in " + path + ": not a JSON object");
    }
    return loaded;
}

std::string StringMember(const Json& object, const std::string& key, const std::string& where) {
    Json member = object[key];
    if (!member) return "";
    if (member.GetType() != Json::String) {
        THROW_RUNTIME_ERROR(where + ": \"" + key + "\" is not a string");
    }
    return member.ToString();
}

// The sign-in address carries the redirect address as it stands (the services compare it
// with the registered one byte for byte), so a character that would end or change its
// query parameter there is refused when the file is read.
bool NeedsEncodingInQuery(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '&' || c == '#' || c == '+') return true;
    }
    return false;
}

[[noreturn]] void Missing(const ServiceSettings& settings, const char* what) {
    THROW_RUNTIME_ERROR(std::string("The ") + what + " of service \"" + settings.strType +
                        "\" is missing from " + settings.strPath + ".");
}

}  // namespace

std::string Services_Settings_Path() {
    return Get_App_Etc_Dir() + "/services.json";
}

std::string ServiceSettings::ClientId() const {
    if (strClientId.empty()) Missing(*this, "client id");
    return strClientId;
}

std::string ServiceSettings::ClientSecret() const {
    if (strClientSecret.empty()) Missing(*this, "client secret");
    return strClientSecret;
}

std::string ServiceSettings::RedirectUrl() const {
    if (strRedirectUrl.empty()) Missing(*this, "redirect page");
    return strRedirectUrl;
}

std::string ServiceSettings::Endpoint(const std::string& name,
                                      const std::string& defaultUrl) const {
    auto found = mapEndpoints.find(name);
    if (found != mapEndpoints.end() && !found->second.empty()) return found->second;
    const std::string key = "\"" + strType + "\".\"endpoints\".\"" + name + "\"";
    LogOnce(strPath + " " + key, "Settings file " + strPath + " " + strAbsence + key +
                                     ": the default " + defaultUrl + " applies");
    return defaultUrl;
}

std::string ServiceSettings::RequiredEndpoint(const std::string& name) const {
    auto found = mapEndpoints.find(name);
    if (found == mapEndpoints.end() || found->second.empty()) {
        Missing(*this, ("endpoint \"" + name + "\"").c_str());
    }
    return found->second;
}

namespace {

// The settings of one service from the cached document; runs under the cache's lock.
std::shared_ptr<const ServiceSettings> SettingsOf(const std::string& type, const std::string& path,
                                                  Json root) {
    auto settings = std::make_shared<ServiceSettings>();
    settings->strType = type;
    settings->strPath = path;
    Json service = root ? root[type] : Json(nullptr);
    if (!root) {
        settings->strAbsence = "does not exist, so it has no ";
        return settings;
    }
    if (!service) {
        settings->strAbsence = "has no \"" + type + "\" record, so no ";
        return settings;
    }
    settings->strAbsence = "has no ";
    const std::string where = path + " \"" + type + "\"";
    if (service.GetType() != Json::Object) THROW_RUNTIME_ERROR(where + ": not an object");
    settings->strClientId = StringMember(service, "client_id", where);
    settings->strClientSecret = StringMember(service, "client_secret", where);
    settings->strRedirectUrl = StringMember(service, "redirect_url", where);
    settings->strDeviceDomain = StringMember(service, "device_domain", where);
    if (NeedsEncodingInQuery(settings->strRedirectUrl)) {
        THROW_RUNTIME_ERROR(where +
                            ": \"redirect_url\" holds a character that needs encoding in the "
                            "sign-in address (a space, \"&\", \"#\", \"+\" or a byte outside "
                            "printable ASCII)");
    }
    Json endpoints = service["endpoints"];
    if (endpoints) {
        if (endpoints.GetType() != Json::Object) THROW_RUNTIME_ERROR(where + ": bad \"endpoints\"");
        std::unique_ptr<json_object, decltype(&json_object_put)> node(endpoints.GetJsonC(),
                                                                      &json_object_put);
        json_object_object_foreach(node.get(), name, url) {
            if (!json_object_is_type(url, json_type_string)) {
                THROW_RUNTIME_ERROR(where + ": endpoint \"" + name + "\" is not a string");
            }
            settings->mapEndpoints[name] = json_object_get_string(url);
        }
    }
    return settings;
}

}  // namespace

std::shared_ptr<const ServiceSettings> Service_Settings(const std::string& type) {
    const std::string path = Services_Settings_Path();
    // json-c nodes are shared by reference counts that are not safe across threads: every
    // touch of the cached document stays under the cache's lock.
    static FileCache<Json> cache;
    // The application's own file, read with the process's identity even where a caller acts
    // as a user on the user's files: what the user may read must not decide what it holds.
    AsUser asProcess(geteuid());
    return cache.With(
        path, [&](const FileIdentity& identity) { return LoadRoot(path, identity); },
        [&](const Json& root) { return SettingsOf(type, path, root); });
}
