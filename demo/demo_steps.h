#pragma once
// The library calls of the end-to-end demo and its test: settings that point the Google
// Drive driver at a fake service on loopback, a connection signed in through it with one
// two-way task, and questions to the connection's daemon over its control socket.

#include <string>

#include "base/json.h"

struct DriveClient {
    std::string strId;
    std::string strSecret;
    std::string strRedirect;
};

// Makes <app>/etc and <app>/run and writes <app>/etc/platform.json: the current user's home
// folder is `home`, run-time locks live in <app>/run.
void WritePlatformSettings(const std::string& app, const std::string& home);

// Writes <app>/etc/services.json (the client and every Google Drive endpoint under
// `baseUrl`) and the platform settings above.
void WriteDriveSettings(const std::string& app, const std::string& home, const std::string& baseUrl,
                        const DriveClient& client);

// Exchanges an authorisation code for the user's pending Google Drive sign-in.
void SignInWithCode(const std::string& user, const std::string& code);

// Makes a connection of the pending sign-in and gives it one two-way task between the local
// folder `localRoot` (a virtual path such as "/Home/Sync", which must exist) and the remote
// folder `remoteFolderId`, known to the user as `remoteFolderPath`. Returns the connection id.
int CreateSyncConnection(const std::string& user, const std::string& name,
                         const std::string& localRoot, const std::string& remoteFolderId,
                         const std::string& remoteFolderPath);

// Sends one request to the running daemon of the connection and returns its reply; raises
// when the daemon does not answer within `timeoutMs`.
Json AskDaemon(const std::string& user, int connection_id, const Json& request, int timeoutMs);
