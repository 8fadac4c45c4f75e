/*
 * Runs one fake service for a whole suite, returns it to a known state before each test, and signs
 * in a driver against it. SetUp prepares the configuration and the token path, which Connect then
 * uses to make the credential and the driver. Tests judge the driver by the fake's request log,
 * which RequestsTo filters and Query and Header take apart.
 */
#include "yandex_fixture.h"

#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>

// Shared by the tests of a suite, so what one test leaves in it stays until the next SetUp.
std::unique_ptr<FakeService> YandexTest::fake;

void YandexTest::SetUpTestSuite() {
    fake = StartYandexFake();
}

void YandexTest::TearDownTestSuite() {
    fake.reset();
}

void YandexTest::SetUp() {
    fake->Control("yandex/reset", "{\"now\": " + std::to_string(kNow) + "}");
    // A fault that the previous test never triggered would otherwise fire in this one.
    fake->ClearFaults();
    fake->ClearRequests();
    app.WritePlatformJson("{}");
    WriteTextFile(app.EtcPath() + "/services.json", YandexServicesJson(*fake));
    strTokenPath = tokens / "login.oauth";
}

std::string YandexTest::CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    // getpwuid gives null for a uid without a passwd entry, as can happen in a container.
    return entry ? entry->pw_name : "root";
}

std::unique_ptr<YandexOauth> YandexTest::SignIn() {
    auto oauth = std::make_unique<YandexOauth>(CurrentUser(), strTokenPath);
    oauth->Login(YandexFakeCode(*fake));
    return oauth;
}

void YandexTest::Connect() {
    // The driver is built from *upOauth, so the credential must exist first. It is also declared
    // before upDrive and therefore destroyed after it.
    upOauth = SignIn();
    upDrive = std::make_unique<Yandex>(*upOauth, dir.Path());
    fake->ClearRequests();
}

std::vector<Json> YandexTest::RequestsTo(const std::string& method, const std::string& path) {
    std::vector<Json> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        // The path must match in full, so asking for kResources leaves out requests to kUpload,
        // which lies beneath it.
        if (log[i]["path"].ToString() == path && log[i]["method"].ToString() == method) {
            found.push_back(log[i]);
        }
    }
    return found;
}

namespace {

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // A '%' without two hex digits after it is kept as it stands: "%2F" becomes "/", while
            // "%2" stays "%2".
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) &&
                   isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string YandexTest::Query(const Json& request, const std::string& name, bool* found) {
    const std::string query = request["query"].ToString();
    if (found) *found = false;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Pairs are split before decoding, so an encoded '&' or '=' cannot break a value. Without
        // '=' the whole pair is the name, and it counts as found with an empty value. The first
        // match wins.
        if (Decode(pair.substr(0, equals)) == name) {
            if (found) *found = true;
            return equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return "";
}

std::string YandexTest::Header(const Json& request, const std::string& name) {
    Json headers = request["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        // Header names are case-insensitive in HTTP.
        if (strcasecmp(headers[i][0].ToString().c_str(), name.c_str()) == 0) {
            return headers[i][1].ToString();
        }
    }
    return "";
}

std::vector<std::string> YandexTest::ReadAll(FileList& list) {
    std::vector<std::string> ids;
    while (list.HasMore()) {
        while (list.HasNext()) ids.push_back(list.Next()->GetID());
    }
    return ids;
}

std::vector<std::string> YandexTest::WorkFiles() {
    std::vector<std::string> names;
    DIR* folder = opendir(dir.Path().c_str());
    // If the folder cannot be opened the loop is skipped and the list is empty. Names come in
    // readdir's order, unsorted.
    while (dirent* item = folder ? readdir(folder) : nullptr) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (folder) closedir(folder);
    return names;
}
