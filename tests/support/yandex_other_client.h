#pragma once
// Another client of a Yandex Disk account on tests/fakes/yandex_fake.py, for what the fake's
// controls do not do: moves and renames go through the Disk API itself, with a token of the
// client's own sign-in, and folders are read page by page as any client reads them.

#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_service.h"

class YandexOtherClient {
  public:
    explicit YandexOtherClient(FakeService& fake) : fake(fake) {}

    // Moves the entry at `path` into `folder` under `newName`, refusing a taken name, and
    // waits for the service's operation when it answers with one; raises std::runtime_error
    // with the reply when the service refuses. Returns the new path ("/a/b").
    std::string Move(const std::string& path, const std::string& folder,
                     const std::string& newName);
    // Deletes the entry at `path` into the service's trash, as a user does on the service's
    // site, and waits for the service's operation when it answers with one.
    void Delete(const std::string& path);
    // The resources directly in `folder`, through all pages. Raises Missing when the folder
    // is not there (any more).
    std::vector<Json> ListFolder(const std::string& folder);

    struct Missing : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

  private:
    const std::string& Token();
    // Polls the operation that a 202 reply `body` names until it ends; `what` names the
    // request in the error.
    void WaitOperation(const std::string& body, const std::string& what);

    FakeService& fake;
    std::string strToken;
};
