// The test executable's own driver factory. Linked as an object file of the executable, it
// resolves the factory before the shared library is searched, so the library's own
// definition stays out of these tests.

#include "remote_side.h"

#include <stdexcept>

#include "control/remote_file_system.h"

MemoryFileSystem* RemoteSide::pTarget = nullptr;
ForwardingFileSystem* RemoteSide::pLastBuilt = nullptr;
int RemoteSide::iBuilt = 0;

std::unique_ptr<FileSystem> GetRemoteFileSystem(OAuth*, std::string workDir, int workDirFD) {
    if (!RemoteSide::pTarget) throw std::runtime_error("no remote side");
    auto side =
        std::make_unique<ForwardingFileSystem>(*RemoteSide::pTarget, std::move(workDir), workDirFD);
    RemoteSide::pLastBuilt = side.get();
    ++RemoteSide::iBuilt;
    return side;
}
