#pragma once
// The local side as the model hands it to the engine: every entry the engine deletes is
// reported before it goes, so that the model can tell a file that lost under the
// both-changed rule to a folder of its name from one lost otherwise.

#include <functional>
#include <memory>
#include <string>

#include "storage/local_fs.h"

class ObservedLocalFS : public LocalFS {
  public:
    ObservedLocalFS(const std::string& root, std::function<void(const std::string& id)> before)
        : LocalFS(root), fnBeforeDelete(std::move(before)) {}

    std::unique_ptr<FileInfo> Delete(std::string id) override {
        if (fnBeforeDelete) fnBeforeDelete(id);
        return LocalFS::Delete(std::move(id));
    }

  private:
    std::function<void(const std::string& id)> fnBeforeDelete;
};
