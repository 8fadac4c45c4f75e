// The older token files become a token file of this system's own format.

#include <memory>

#include "base/paths.h"
#include "base/throw.h"
#include "control/import.h"
#include "control/import_read.h"
#include "control/service_types.h"

namespace {

// Members of an older "auth.json" that the credential classes read as strings. A member of
// another kind fails without its text: it may be a token.
constexpr const char* kStringMembers[] = {"access_token", "refresh_token", "account_id", "error",
                                          "error_description"};

[[noreturn]] void ThrowTokenTypeError() {
    THROW_RUNTIME_ERROR("ToString Type error. ");
}

Json OlderTokenFile(const std::string& user, const std::string& service_type) {
    return Read_Older_Json(user, Path_Join(Old_Import_Conf_Dir(user, service_type),
                                           mapOldTarnwellOauth.at(service_type)));
}

Json ConvertedToken(const std::string& service_type, const Json& older) {
    if (service_type == "dropbox") {
        // The whole file is the long-lived access token.
        if (older.GetType() != Json::String) ThrowTokenTypeError();
        Json converted;
        converted.AddObject("access_token", older);
        return converted;
    }
    // Checked here rather than by the credential's parser, whose errors carry the text.
    if (older.GetType() != Json::Object) THROW_RUNTIME_ERROR("Token file is not a JSON object.");
    if (!older.Has("access_token")) THROW_SYSTEM_ERROR_MSG(59, "Key not exist 'access_token'.");
    for (const char* key : kStringMembers) {
        if (older.Has(key) && older[key].GetType() != Json::String) ThrowTokenTypeError();
    }
    // Yandex's refresh then does nothing: the older application kept no usable refresh token.
    if (service_type == "yandex") Json(older).AddObject("refresh_token", Json(""));
    return older;
}

}  // namespace

void CheckImportToken(std::string user, std::string service_type) {
    Check_Import_Service(service_type);
    const Json converted = ConvertedToken(service_type, OlderTokenFile(user, service_type));
    GetServiceTypeRow(service_type).MakeOauth(user, Import_Oauth_Path(user))->parse_json(converted);
}

bool CheckImport(std::string user, std::string service_type) {
    try {
        CheckImportToken(user, service_type);
        ConnectionConf connection;
        TaskConf task;
        GetImportConf(user, service_type, connection, task);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<OAuth> GetImportOauth(std::string user, std::string service_type) {
    Check_Import_Service(service_type);
    const Json older = OlderTokenFile(user, service_type);
    const std::string path = Import_Oauth_Path(user);
    Remove_As_User(user, path);
    const Json converted = ConvertedToken(service_type, older);
    std::unique_ptr<OAuth> oauth = GetServiceTypeRow(service_type).MakeOauth(user, path);
    oauth->parse_json(converted);
    oauth->Refresh_Token();
    oauth->Update_Account_ID();
    oauth->save_auth_file();
    return oauth;
}
