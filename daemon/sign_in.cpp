// The daemon's sign-in: the account driver is built until the service accepts it.

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/stop_sleep.h"
#include "daemon/daemon.h"
#include "daemon/state.h"
#include "dropbox/dropbox.h"
#include "lumora/lumora.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"
#include "net/sign_in_wait.h"

bool SignInLoop(const DriverBuilder& build) {
    int failures = 0;
    while (bRunning && !upConnRemoteFS) {
        try {
            upConnRemoteFS = build();
            break;
        } catch (const PeerKeyChanged& e) {
            // As a refused token: only the user settles it, by signing in to the device again.
            LogPrintf("GetRemoteFileSystem PeerKeyChanged %s\n", e.what());
            SetConnectionError(SyncStatus::AUTH_FAILED);
        } catch (const HttpException& e) {
            LogPrintf("GetRemoteFileSystem HttpException %s\n", e.what());
            SetConnectionError(SyncStatus::DISCONNECTED);
        } catch (const LumoraException& e) {
            LogPrintf("GetRemoteFileSystem LumoraException %s\n", e.what());
            SetConnectionError(SyncStatus::LUMORA_VOLUME_FAILED);
        } catch (const AuthFailed& e) {
            LogPrintf("GetRemoteFileSystem AuthFailed %s\n", e.what());
            SetConnectionError(SyncStatus::AUTH_FAILED);
        } catch (const Dropbox::InvalidRoot& e) {
            LogPrintf("GetRemoteFileSystem InvalidRoot %s\n", e.what());
            SetConnectionError(SyncStatus::DROPBOX_INVALID_ROOT);
            // The root does not come back by itself: no further attempt until the stop.
            while (bRunning) SleepWhileRunning(std::chrono::seconds(1), bRunning);
            break;
        } catch (const std::exception& e) {
            LogPrintf("GetRemoteFileSystem %s\n", e.what());
            // The service's rate limit says nothing about the connection.
            if (std::string(e.what()).find("Quota exceeded") == std::string::npos) {
                SetConnectionError(SyncStatus::DISCONNECTED);
            }
        }
        const int wait = SignInRetrySeconds(failures);
        LogPrintf("GetRemoteFileSystem failed waiting %d\n", wait);
        SleepWhileRunning(std::chrono::seconds(wait), bRunning);
        ++failures;
    }
    return upConnRemoteFS != nullptr;
}

void AfterSignIn() {
    // Every state a failed attempt may have left goes with the success; a lost root never
    // reaches one.
    ResetConnectionError(SyncStatus::DISCONNECTED);
    ResetConnectionError(SyncStatus::AUTH_FAILED);
    ResetConnectionError(SyncStatus::LUMORA_VOLUME_FAILED);
    PublishHashType(upConnRemoteFS->DefaultHashType());
    try {
        SetUserInfo(upConnRemoteFS->GetConnectionUserInfo());
    } catch (const std::exception& e) {
        // The schedule loop fetches it again within a minute.
        LogPrintf("GetConnectionUserInfo failed %s\n", e.what());
    }
}
