#include "baidu/baidu_file.h"

#include "baidu/baidu_drive.h"
#include "base/paths.h"

BaiduFile::BaiduFile(Json entry) {
    strID = entry.Get("path").ToString();
    iFileType = entry.Get("isdir").ToInt() != 0 ? FileInfo::Folder : FileInfo::File;
    if (iFileType == FileInfo::File) i64Size = entry.Get("size").ToInt64();
    if (entry.Has("fs_id")) {
        Json fsid = entry["fs_id"];
        strFSID =
            fsid && fsid.GetType() == Json::Int ? std::to_string(fsid.ToInt64()) : fsid.ToString();
    }
    if (entry.Has("removed")) bDeleted = entry["removed"].ToBoolean();
    if (entry.Has("local_mtime")) i64ModifiedTime = entry["local_mtime"].ToInt64();
    if (entry.Has("local_ctime")) i64CreatedTime = entry["local_ctime"].ToInt64();
    if (iFileType == FileInfo::File && entry.Has("md5") && entry.Has("server_mtime")) {
        strVersion =
            entry["md5"].ToString() + "@" + std::to_string(entry["server_mtime"].ToInt64());
    }
    if (strID == BaiduDrive::strRootID) {
        strName = "Baidu";
    } else {
        strName = Basename(strID);
        setParents.insert(Dirname(strID));
    }
}
