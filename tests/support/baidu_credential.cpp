#include "baidu_credential.h"

#include <pwd.h>
#include <unistd.h>

#include "baidu/baidu_oauth.h"
#include "baidu_sign_in.h"
#include "base/json.h"

std::unique_ptr<BaiduOauth> SignInToBaiduFake(FakeService& fake, const std::string& etcFolder,
                                              const std::string& tokenPath) {
    Json::ParseString(BaiduServicesJson(fake)).ToFile(etcFolder + "/services.json");
    passwd* user = getpwuid(geteuid());
    auto oauth = std::make_unique<BaiduOauth>(user ? user->pw_name : "root", tokenPath);
    oauth->Login(BaiduFakeCode(fake));
    return oauth;
}
