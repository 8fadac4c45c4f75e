#pragma once
// Another client of a Baidu Netdisk account on tests/fakes/baidu_fake.py, for what the
// fake's controls do not do: moves and renames go through the service's own API, with a
// token of the client's own sign-in.

#include <string>
#include <vector>

#include "base/json.h"
#include "fake_service.h"

class BaiduOtherClient {
  public:
    explicit BaiduOtherClient(FakeService& fake) : fake(fake) {}

    // Moves the entry at `path` into `folder` under `newName`, refusing a taken name; raises
    // std::runtime_error with the reply when the service refuses. Returns the new path.
    std::string Move(const std::string& path, const std::string& folder,
                     const std::string& newName);
    // Every entry below `folder`, as the recursive listing gives them, through all pages.
    std::vector<Json> ListAll(const std::string& folder);

  private:
    const std::string& Token();

    FakeService& fake;
    std::string strToken;
};
