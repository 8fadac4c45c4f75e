#include "onedrive/onedrive_file.h"

#include "base/log.h"
#include "base/timetext.h"

OneDriveFile::OneDriveFile(Json item) {
    strName = item.Get("name").ToString();
    if (item.Has("eTag")) {
        strETag = item.Get("eTag").ToString();
    } else {
        LogPrintf("No eTag\n");
    }
    if (item.Has("cTag")) strCTag = item.Get("cTag").ToString();
    ReadType(item);
    strID = item.Get("id").ToString();
    if (iFileType == FileInfo::File) i64Size = item.Get("size").ToInt64();
    // What another drive shares carries that drive's facts, not ours.
    if (iFileType == FileInfo::Other) return;
    bDeleted = item.Has("deleted");
    if (!bDeleted) {
        Json times = item.Get("fileSystemInfo");
        i64ModifiedTime = StringtoTime(times.Get("lastModifiedDateTime").ToString());
        i64CreatedTime = StringtoTime(times.Get("createdDateTime").ToString());
    }
    Json parent = item["parentReference"]["id"];
    if (parent) setParents.insert(parent.ToString());
}

void OneDriveFile::ReadType(const Json& item) {
    if (item.Has("remoteItem")) {
        iFileType = FileInfo::Other;
        return;
    }
    if (item.Has("folder")) {
        iFileType = FileInfo::Folder;
        return;
    }
    if (!item.Has("file")) {
        iFileType = FileInfo::Other;
        return;
    }
    iFileType = FileInfo::File;
    if (item.Has("@microsoft.graph.downloadUrl")) {
        strDownloadUrl = item.Get("@microsoft.graph.downloadUrl").ToString();
    }
    // QuickXorHash is the one hash the service gives on every kind of drive; SHA-1 only on
    // personal drives, and not for every file any more.
    Json hashes = item.Get("file")["hashes"];
    if (hashes && hashes.Has("quickXorHash")) {
        strHashValue = hashes.Get("quickXorHash").ToString();
        strHashType = "QXOR";
    } else if (hashes && hashes.Has("sha1Hash")) {
        strHashValue = hashes.Get("sha1Hash").ToString();
        strHashType = "SHA1";
    } else if (item.Get("size").ToInt64() == 0) {
        strHashValue = kEmptyQuickXorHash;
        strHashType = "QXOR";
    }
}

std::string OneDriveFile::GetHashValue(std::string type) {
    if (iFileType == FileInfo::Folder) return "";
    // An item may carry only another type than the one asked for, or none at all.
    return type == strHashType ? strHashValue : std::string();
}

std::string OneDriveFile::GetVersion() {
    if (iFileType == FileInfo::Folder) return "";
    return strCTag.empty() ? strETag : strCTag;
}
