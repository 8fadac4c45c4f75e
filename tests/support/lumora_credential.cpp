#include "lumora_credential.h"

#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "lumora/lumora_auth.h"

std::unique_ptr<FakeService> StartLumoraFake(const TestPki& pki) {
    return std::make_unique<FakeService>(
        "lumora_device_fake.py",
        std::vector<std::string>{
            "--account", std::string(kLumoraFakeAccount) + ":" + kLumoraFakePassword, "--hostname",
            kLumoraFakeHostname, "--https-cert", pki.SelfSigned().strCertFile, "--https-key",
            pki.SelfSigned().strKeyFile});
}

int LumoraFakeHttpsPort(FakeService& fake) {
    return Json::ParseString(fake.Call("GET", "/_control/ports").strBody)["https"].ToInt();
}

std::unique_ptr<LumoraAuth> SignInToLumoraFake(FakeService& fake, const std::string& tokenPath) {
    passwd* user = getpwuid(geteuid());
    auto auth = std::make_unique<LumoraAuth>(user ? user->pw_name : "root", tokenPath);
    auth->SetConnectionInfo("127.0.0.1", LumoraFakeHttpsPort(fake), true, false);
    auth->Login(kLumoraFakeAccount, kLumoraFakePassword, "");
    return auth;
}
