#include "dropbox_credential.h"

#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "dropbox/dropbox_oauth.h"
#include "dropbox_sign_in.h"

std::unique_ptr<DropboxOauth> SignInToDropboxFake(FakeService& fake, const std::string& etcFolder,
                                                  const std::string& tokenPath) {
    Json::ParseString(DropboxServicesJson(fake)).ToFile(etcFolder + "/services.json");
    passwd* user = getpwuid(geteuid());
    auto oauth = std::make_unique<DropboxOauth>(user ? user->pw_name : "root", tokenPath);
    oauth->Login(DropboxFakeCode(fake));
    return oauth;
}
