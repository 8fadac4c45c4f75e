#pragma once
// A folder of a task's local root held open while its known entries are read again. It is
// reached as a listing reaches it and bound by its descriptor: the identity it reports and
// the entries read through it belong to one folder, and each plain entry costs one status
// read instead of a path resolved again from the root.

#include <memory>
#include <string>

#include "base/autofd.h"
#include "storage/file_system.h"
#include "storage/folder_identity.h"

class LocalFS;

class HeldFolder {
  public:
    // Opens the folder `id` of `fs`; raises the open's errno (a link that leads out of the
    // root is no folder here).
    HeldFolder(LocalFS& fs, std::string id);
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    const FolderIdentity& Identity() const { return folderIdentity; }
    // A volume is mounted at the folder (LocalFS::IsMountPoint).
    bool IsMountPoint() const { return bMountPoint; }

    // The entry `id` of this folder as LocalFS::GetFileInfo reads it. A link, an entry whose
    // status cannot be read (gone, refused) and an id that names no entry right in this
    // folder are read through GetFileInfo itself, by their path.
    std::unique_ptr<FileInfo> Read(const std::string& id);

  private:
    LocalFS& fs;
    std::string strID;
    AutoFD folder;
    FolderIdentity folderIdentity;
    bool bMountPoint = false;
};
