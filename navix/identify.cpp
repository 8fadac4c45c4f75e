#include <exception>

#include "base/log.h"
#include "navix/navix_info.h"
#include "net/http_client.h"

bool IdentifyURL(std::string url, std::string message, std::string passport, bool verify) {
    return IdentifyURL(url, message, passport, verify, IdentifyOptions());
}

bool IdentifyURL(const std::string& url, const std::string& message, const std::string& passport,
                 bool verify, const IdentifyOptions& options) {
    try {
        // Encoded, so that a "+" or "&" of the message reaches the device as it is.
        HttpClient client(
            url + "/portal/apis/login.cgi?act=identify&message=" + HttpClient::Encode(message));
        client.SetTimeOut(static_cast<long>(options.timeout.count()));
        client.VerifySSL(verify);
        if (!options.strPinnedKey.empty()) client.SetPinnedPublicKey(options.strPinnedKey);
        LogPrintf("Identify %s\n", url.c_str());
        client.Perform();
        Json reply = client.GetJsonResponse();
        if (reply.Get("result").ToString() != passport) return false;
        if (options.pServerKey || !options.strPinnedKey.empty()) {
            const std::string key = client.GetServerPublicKeyPin();
            // The transfer library enforces the pin; the key it saw must be the same one.
            if (!options.strPinnedKey.empty() && key != options.strPinnedKey) {
                if (options.pKeyChanged) *options.pKeyChanged = true;
                return false;
            }
            if (options.pServerKey) *options.pServerKey = key;
        }
        LogPrintf("Identify success %s\n", url.c_str());
        return true;
    } catch (const HttpException& error) {
        LogPrintf("IdentifyURL failed %s\n", error.what());
        if (error.GetCode() == CURLE_SSL_PINNEDPUBKEYNOTMATCH && options.pKeyChanged) {
            *options.pKeyChanged = true;
        }
        return false;
    } catch (const std::exception& error) {
        LogPrintf("IdentifyURL failed %s\n", error.what());
        return false;
    }
}
