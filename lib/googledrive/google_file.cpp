#include "googledrive/google_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/log.h"
#include "base/throw.h"
#include "base/timetext.h"

namespace {

constexpr const char* kGooglePrefix = "application/vnd.google-apps.";

struct ExportType {
    const char* mime;
    const char* extension;
    const char* exportMime;
};

constexpr ExportType kExports[] = {
    {"application/vnd.google-apps.document", ".docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"application/vnd.google-apps.drawing", ".jpeg", "image/jpeg"},
    {"application/vnd.google-apps.spreadsheet", ".xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"application/vnd.google-apps.presentation", ".pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

GoogleFile::GoogleFile(Json file) {
    if (file.Get("kind").ToString() != "drive#file") THROW_RUNTIME_ERROR("Kind error.");
    strName = file.Get("name").ToString();
    FindType(file.Get("mimeType").ToString());
    strID = file.Get("id").ToString();
    bDeleted = file.Get("trashed").ToBoolean();
    if (iFileType == 0) {
        i64Size = file.Get("size").ToInt64();
        if (file.Has("md5Checksum")) {
            strMD5 = Upper(file.Get("md5Checksum").ToString());
        } else {
            LogPrintf("No md5Checksum %s\n", file.ToJsonString(false).c_str());
        }
        if (file.Has("headRevisionId")) strHeadRevision = file.Get("headRevisionId").ToString();
    }
    i64ModifiedTime = StringtoTime(file.Get("modifiedTime").ToString());
    i64CreatedTime = StringtoTime(file.Get("createdTime").ToString());
    if (file.Has("parents")) {
        Json parents = file.Get("parents");
        const int count = parents.GetArraySize();
        for (int i = 0; i < count; ++i) setParents.insert(parents.GetArrayIndex(i).ToString());
    }
}

GoogleFile::GoogleFile(std::string id) : strID(std::move(id)), bDeleted(true) {}

int GoogleFile::FindType(const std::string& mimeType) {
    strExportMime.clear();
    if (mimeType == "application/vnd.google-apps.folder") {
        iFileType = 1;
    } else if (mimeType.compare(0, strlen(kGooglePrefix), kGooglePrefix) != 0) {
        iFileType = 0;
    } else {
        iFileType = 3;
        for (const ExportType& type : kExports) {
            if (mimeType == type.mime) {
                iFileType = 2;
                strName += type.extension;
                strExportMime = type.exportMime;
                break;
            }
        }
    }
    return iFileType;
}

std::string GoogleFile::GetHashValue(std::string type) {
    if (iFileType == 0 && type != "MD5") {
        LogPrintf("GetHashValue %s type %d md5 %s asked %s\n", strName.c_str(), iFileType,
                  strMD5.c_str(), type.c_str());
        THROW_RUNTIME_ERROR("Get Hash failed.");
    }
    return strMD5;
}

GoogleChange::GoogleChange(Json change) {
    if (!change.Has("kind"))
        LogPrintf("Change without kind %s\n", change.ToJsonString(false).c_str());
    if (change.Get("kind").ToString() != "drive#change") THROW_RUNTIME_ERROR("kind");
    strFileID = change.Get("fileId").ToString();
    bDeleted = change.Get("removed").ToBoolean();
    i64Time = StringtoTime(change.Get("time").ToString());
    if (change.Has("file")) {
        jsonFile = change.Get("file");
        if (jsonFile.Has("trashed")) bDeleted = jsonFile.Get("trashed").ToBoolean();
        bHasFile = true;
    }
}

std::unique_ptr<FileInfo> GoogleChange::GetFileInfo() {
    if (!bHasFile) return nullptr;
    return std::make_unique<GoogleFile>(jsonFile);
}
