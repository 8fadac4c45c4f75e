#include "lumora/lumora_file.h"

#include <algorithm>
#include <cctype>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"

LumoraFile::LumoraFile(Json entry) {
    const std::string type = entry.Get("type").ToString();
    if (type == "file") {
        iFileType = FileInfo::File;
        // The device writes its digest in lower case; the engine compares it with the local
        // files' digests, which are upper case, and would take every file for changed.
        strHash = entry.Get("hash").ToString();
        std::transform(strHash.begin(), strHash.end(), strHash.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    } else if (type == "folder") {
        iFileType = FileInfo::Folder;
    } else {
        // Links and whatever kinds the device adds later: neither fetched nor listed into.
        iFileType = FileInfo::Other;
    }
    strID = entry.Get("uid").ToString();
    strName = entry.Get("name").ToString();
    i64Size = entry.Get("size").ToInt64();
    i64ModifiedTime = entry.Get("modifiedtime").ToInt64();
    i64CreatedTime = entry.Get("version_time").ToInt64();
    bDeleted = entry.Get("deleted").ToBoolean();
    iVersion = entry.Get("version").ToInt();
    setParents.insert(entry.Get("parent").ToString());
}

std::string LumoraFile::GetHashValue(std::string type) {
    if (iFileType == FileInfo::Folder) return "";
    if (type != GetHashType()) {
        LogPrintf("Hash type %s, supported %s\n", type.c_str(), GetHashType().c_str());
        THROW_RUNTIME_ERROR("Hash type error\n");
    }
    return strHash;
}

LumoraChange::LumoraChange(Json entry) : jsonEntry(entry) {
    strID = entry.Get("uid").ToString();
    bDeleted = entry.Get("deleted").ToBoolean();
    tTime = ClockTime();
}

std::unique_ptr<FileInfo> LumoraChange::GetFileInfo() {
    return std::make_unique<LumoraFile>(jsonEntry);
}
