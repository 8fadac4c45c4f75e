#include "net/token_renewal.h"

#include "base/log.h"
#include "net/oauth.h"

HttpClient SendWithRenewal(OAuth& oauth,
                           const std::function<HttpClient(const std::string&)>& attempt,
                           const std::function<bool(HttpClient&)>& refused) {
    const std::string token = oauth.Get_AccessToken();
    HttpClient reply = attempt(token);
    if (!refused(reply)) return reply;
    LogPrintf("access token refused (HTTP %d); renewing it once\n", reply.GetHttpCode());
    if (!oauth.RenewRefused(token)) return reply;
    return attempt(oauth.Get_AccessToken());
}
