#pragma once
// The device's share look-ups, from the share table of platform.json. Results follow the
// device library's convention: 0 on success, a negated errno on failure.

#include <cstddef>
#include <memory>
#include <string>

// Flags of a share record: either of the two top bits switches the recycle bin on.
inline constexpr unsigned char kShareRecycleBin = 0x80;
inline constexpr unsigned char kShareRecycleBinAdminOnly = 0x40;
inline constexpr unsigned char kShareRecycleMask = 0xC0;

// One share as the device's library describes it. Callers read the flags byte at offset 44.
struct _smb_share_ {
    char szName[32];
    unsigned int iIndex;
    unsigned int iReserved[2];
    unsigned char byFlags;
    unsigned char byReserved[3];
    // The share's folder; empty for "Home", whose folder depends on the user.
    char szPath[4096];
};
static_assert(offsetof(_smb_share_, byFlags) == 44, "share flags live at offset 44");

// The name of the share that holds the absolute `path`, allocated with malloc into
// `*shareName` (released by the caller with free). `mode` is reserved by the device's
// library and ignored. A path inside a user's home folder (from "home"."users", else the
// user database) is in the share "Home".
int Get_Share_Name_From_Path(int mode, const char* path, char** shareName);

// The record of the share `name` into `*share`; release it with Release_Share_List.
int Get_Samba_Share(const char* name, _smb_share_** share);
void Release_Share_List(_smb_share_* share);

struct ShareRecordDeleter {
    void operator()(_smb_share_* share) const { Release_Share_List(share); }
};
// A share record that is released once, when it goes.
using ShareRecord = std::unique_ptr<_smb_share_, ShareRecordDeleter>;

// The share that holds the absolute `path`: its name and folder (the home folder for
// "Home"); 0, or a negated errno when no share holds it.
int Find_Share_Of_Path(const std::string& path, std::string& name, std::string& folder);
