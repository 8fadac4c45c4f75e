#include <exception>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/throw.h"
#include "navix/manager.h"
#include "navix/navix_url.h"
#include "net/peer_key.h"

namespace {

// Fills `reply` for the id; raises what the request fails with.
void Serve(const std::string& act, const Json& request, const NavixSeams& seams, Json& reply) {
    if (act != "get_navix_url" && act != "check_navix_url") THROW_RUNTIME_ERROR("unknow act");
    const std::string navix = request.Get("navix").ToString();
    // An id that cannot be one gets no entry: each would live for the life of the process.
    if (!IsValidNavixId(navix)) THROW_RUNTIME_ERROR("Invalid navix id.");
    // A new sign-in: the address held may be one that only the old key vouched for.
    const bool bTrustAnew = act == "get_navix_url" && request.Has("trust_anew") &&
                            request.Get("trust_anew").ToBoolean();
    auto found = mapNavixUrl.find(navix);
    if (found != mapNavixUrl.end()) {
        if (!bTrustAnew && found->second->IsBackoffWaiting()) {
            // Waiting does not make the user's decision on a new key for him.
            if (found->second->bKeyChanged) throw PeerKeyChanged();
            THROW_RUNTIME_ERROR("Backoff waiting");
        }
        if (bTrustAnew || !found->second->HasURL()) found->second->Connect(navix, bTrustAnew);
    } else {
        LogPrintf("new NavixUrl()\n");
        // Stored before the search, so that a failing first search leaves its back-off.
        found = mapNavixUrl.emplace(navix, std::make_unique<NavixUrl>(seams)).first;
        found->second->Connect(navix, bTrustAnew);
    }
    NavixUrl& entry = *found->second;
    const HmxUrl url = entry.GetHMXURL();
    reply.AddObject("url", Json(url.strUrl));
    reply.AddObject("verify_ssl", Json(url.bVerifySSL));
    if (!url.strPin.empty()) reply.AddObject("cert_pin", Json(url.strPin));
    if (act == "check_navix_url" && !entry.Identify(url.strUrl, url.bVerifySSL)) {
        entry.Connect(navix);
        THROW_RUNTIME_ERROR("IdentifyURL failed");
    }
    if (entry.IsWebRtcRestartDue()) entry.ConnectWebRtc();
}

}  // namespace

Json DispatchRequest(Json request, const NavixSeams& seams) {
    LogPrintf("jsonRequest %s\n", request.ToJsonString(false).c_str());
    const std::string act = request.Get("act").ToString();
    Json reply;
    try {
        Serve(act, request, seams, reply);
        reply.AddObject("success", Json(true));
    } catch (const PeerKeyChanged& e) {
        reply.AddObject("success", Json(false));
        reply.AddObject("error_msg", Json(std::string(e.what())));
        reply.AddObject("key_changed", Json(true));
    } catch (const std::exception& e) {
        reply.AddObject("success", Json(false));
        reply.AddObject("error_msg", Json(std::string(e.what())));
    }
    return reply;
}
