#include "yandex_credential.h"

#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "yandex/yandex_oauth.h"
#include "yandex_sign_in.h"

std::unique_ptr<YandexOauth> SignInToYandexFake(FakeService& fake, const std::string& etcFolder,
                                                const std::string& tokenPath) {
    Json::ParseString(YandexServicesJson(fake)).ToFile(etcFolder + "/services.json");
    passwd* user = getpwuid(geteuid());
    auto oauth = std::make_unique<YandexOauth>(user ? user->pw_name : "root", tokenPath);
    oauth->Login(YandexFakeCode(fake));
    return oauth;
}
