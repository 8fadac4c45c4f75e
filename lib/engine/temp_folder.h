#pragma once
// A sync task's temporary folder ".@tarnwell_temp_<pid>" in its local root, where drivers
// write downloads before they are placed. It is held by descriptor for the whole run and known
// by its device and inode: another user who may write in the root can rename it or put
// something else under its name, and neither the downloads nor the removal at the end then
// act on anything but the folder the task made. Only what the daemon writes there is ever
// removed.

#include <sys/stat.h>

#include <string>

#include "base/autofd.h"

class TempFolder {
  public:
    // Makes or takes the folder in the local root at `root` (a path free of links) and holds
    // it; does nothing while one is held. Among ".@tarnwell_temp_<pid>" and then the numbered
    // names "<that>_<i>", the first that is, or can be made, a folder of this process's user
    // with mode 0700 is used. Before that, leftovers of daemons that ended are cleared from
    // the root. Raises std::system_error "Can't acccess temp dir.<path>" when no name serves.
    void Prepare(const std::string& root);
    // The held folder's descriptor, -1 when none is held.
    int Fd() const { return folderFD.fd; }
    // The path the folder was made or taken at.
    const std::string& Path() const { return strPath; }
    // Removes the daemon's own files from the held folder, then the folder itself while its
    // name still leads to it and it is empty; a folder that holds anything else stays (logged).
    // Lets go of the folder in any case.
    void Remove();

  private:
    // 0 when `name` in the root open at `rootFD` is a folder of ours with mode 0700, which is
    // then held; else the errno that tells why not. `bMade`: the caller just made it.
    int Claim(int rootFD, const std::string& name, bool bMade);

    // The root is not held: a held folder would keep the watcher from hearing of its
    // deletion. The folder's name is checked against its identity wherever the root is then.
    std::string strRoot;
    AutoFD folderFD;
    std::string strName;
    std::string strPath;
    struct stat identity {};
};

// Removes from the folder open at `folderFD` what the daemon itself writes there: regular
// files of this process's user whose names have the download target's form. No link is
// followed and no sub-folder is entered or removed.
void RemoveOwnDownloads(int folderFD);

// Removes the empty folder `name` of the folder open at `parentFD` while that name still leads
// to the folder `identity` describes; logs why when it stays.
void RemoveFolderIfSame(int parentFD, const std::string& name, const struct stat& identity);
