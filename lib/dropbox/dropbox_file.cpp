#include "dropbox/dropbox_file.h"

#include <algorithm>
#include <cctype>

#include "base/paths.h"
#include "base/throw.h"
#include "base/timetext.h"

DropboxFile::DropboxFile(Json entry) {
    strName = entry.Get("name").ToString();
    FindType(entry);
    if (entry.Has("id")) strDropboxID = entry.Get("id").ToString();
    strID = entry.Get("path_lower").ToString();
    if (iFileType == FileInfo::File && !bDeleted) {
        i64Size = entry.Get("size").ToInt64();
        i64ModifiedTime = StringtoTime(entry.Get("client_modified").ToString());
        i64CreatedTime = StringtoTime(entry.Get("server_modified").ToString());
        strRev = entry.Get("rev").ToString();
    }
    if (strID != "/") setParents.insert(Dirname(strID));
}

int DropboxFile::FindType(Json& entry) {
    const std::string tag = entry.Get(".tag").ToString();
    if (tag == "file") {
        strHashValue = entry.Get("content_hash").ToString();
        std::transform(strHashValue.begin(), strHashValue.end(), strHashValue.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        strHashType = "DROPBOX";
        iFileType = FileInfo::File;
    } else if (tag == "folder") {
        iFileType = FileInfo::Folder;
    } else if (tag == "deleted") {
        iFileType = FileInfo::File;
        bDeleted = true;
    } else {
        THROW_RUNTIME_ERROR("Unknown .tag");
    }
    return iFileType;
}

std::string DropboxFile::GetHashValue(std::string type) {
    if (iFileType == FileInfo::Folder) return "";
    if (type != strHashType) THROW_RUNTIME_ERROR("Hash type error\n");
    return strHashValue;
}
