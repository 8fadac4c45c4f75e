/*
 * Sets up the fakes and settings with which tests look up device addresses. Construction starts
 * the service fake, then writes the two settings files that point the application folder at it.
 * Tests may afterwards rewrite services.json, change the fake's replies, start device fakes and
 * read back what was recorded.
 */
#include "navix_world.h"

FakeService::Listener TlsListener(const TestPki::KeyPair& pair, const std::string& bind, int port) {
    FakeService::Listener listener;
    listener.strBind = bind;
    listener.iPort = port;
    listener.strCertFile = pair.strCertFile;
    listener.strKeyFile = pair.strKeyFile;
    return listener;
}

FakeService::Listener PlainListener(const std::string& bind, int port) {
    FakeService::Listener listener;
    listener.strBind = bind;
    listener.iPort = port;
    return listener;
}

NavixWorld::NavixWorld(const TestPki& pki, const std::string& bind)
    : service("navix_service_fake.py", TlsListener(pki.Server(), bind),
              {"--password", kDigestPassword}) {
    // The service member is already constructed here, so its Url() can go into services.json; the
    // empty domain leaves device_domain out.
    app.WritePlatformJson(R"({"ca_file": ")" + pki.CaCertFile() + R"("})");
    WriteServices(kDigestPassword, service.Url(), "");
}

// Builds the record anew from the three arguments and reads nothing back from an earlier call. A
// lookup of "u" alone gives {"navix": {"endpoints": {"lookup": "u"}}}.
void NavixWorld::WriteServices(const std::string& secret, const std::string& lookup,
                               const std::string& domain) const {
    Json record;
    if (!secret.empty()) record.AddObject("client_secret", Json(secret));
    if (!domain.empty()) record.AddObject("device_domain", Json(domain));
    if (!lookup.empty()) {
        Json endpoints;
        endpoints.AddObject("lookup", Json(lookup));
        record.AddObject("endpoints", endpoints);
    }
    Json root;
    root.AddObject("navix", record);
    WriteTextFile(app.EtcPath() + "/services.json", root.ToJsonString(true));
}

// The change must be JSON text, as it is parsed before the name joins it: {"a": 1} for "n" is sent
// as {"a": 1, "navix": "n"}.
Json NavixWorld::SetDevice(const std::string& navix, const std::string& change) {
    Json body = Json::ParseString(change);
    body.AddObject("navix", Json(navix));
    return service.Control("device", body.ToJsonString(false));
}

std::vector<std::string> NavixWorld::ServicePaths() {
    std::vector<std::string> paths;
    Json requests = service.Requests();
    for (int i = 0; i < requests.GetArraySize(); ++i) {
        paths.push_back(requests[i]["path"].ToString());
    }
    return paths;
}

std::unique_ptr<FakeService> NavixWorld::StartDevice(const FakeService::Listener& listener,
                                                     const std::string& passport,
                                                     const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--passport", passport};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<FakeService>("lumora_device_fake.py", listener, args);
}

std::vector<std::string> NavixWorld::IdentifyMessages(FakeService& device) {
    std::vector<std::string> messages;
    FakeService::Reply reply = device.Call("GET", "/_control/identified");
    Json list = Json::ParseString(reply.strBody);
    for (int i = 0; i < list.GetArraySize(); ++i) {
        Json message = list[i]["message"];
        // A probe without a message still gets an entry, so the list keeps one per recorded probe.
        messages.push_back(message ? message.ToString() : "<none>");
    }
    return messages;
}
