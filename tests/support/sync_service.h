#pragma once
// What SyncWorld needs of one cloud service: its fake, its record in services.json, a
// sign-in, and the remote tree read and changed through the fake's controls. Each service
// has its own adapter; SyncWorld knows none of them beyond the default one.

#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"

// One live item of the remote tree, neither deleted nor in the bin.
struct RemoteItem {
    std::string strId;
    // "" for an item without a parent (the top of the drive).
    std::string strParentId;
    std::string strName;
    bool bFolder = false;
    // The MD5 of a file's content, in lower-case hex, whatever hash the service itself keeps.
    std::string strMd5;
};

class SyncService {
  public:
    virtual ~SyncService() = default;

    // The connection's service type, as the service-type table names it.
    virtual const char* Type() const = 0;
    virtual FakeService& Fake() = 0;
    // The whole services.json that points the service's driver at the fake.
    virtual std::string ServicesJson() const = 0;
    // An authorisation code of the fake, as the service's redirect would carry it.
    virtual std::string SignInCode() = 0;
    // Makes the user's pending sign-in: by default the browser sign-in's code exchanged for
    // tokens; a service that signs in with an account and password does that instead.
    virtual void SignIn(const std::string& user);
    // Access tokens that outlive a scaled-clock run, so that it does not refresh them every
    // few real seconds.
    virtual void UseLongTokens() = 0;

    // Every live item, in the fake's order.
    virtual std::vector<RemoteItem> Items() = 0;
    // New items under the folder `parentId` ("" for the top of the drive); their ids.
    virtual std::string CreateFile(const std::string& parentId, const std::string& name,
                                   const std::string& content) = 0;
    virtual std::string CreateFolder(const std::string& parentId, const std::string& name) = 0;
    // As another client of the service changes an item.
    virtual void EditFile(const std::string& id, const std::string& content) = 0;
    virtual void Rename(const std::string& id, const std::string& newName) = 0;
    // As a user deletes it on the service's site: into the bin where the service has one.
    virtual void Remove(const std::string& id) = 0;
};
