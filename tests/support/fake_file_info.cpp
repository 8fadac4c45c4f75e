#include "fake_file_info.h"

FakeFileInfo::FakeFileInfo(std::string id, std::string name, std::set<std::string> parents,
                           FileType type, int64_t size, int64_t modifiedTime)
    : strID(std::move(id)),
      strName(std::move(name)),
      setParents(std::move(parents)),
      iType(type),
      i64Size(size),
      i64ModifiedTime(modifiedTime) {}

std::string FakeFileInfo::GetHashValue(std::string type) {
    auto it = mapHashes.find(type);
    return it == mapHashes.end() ? std::string() : it->second;
}

FakeFileInfo& FakeFileInfo::WithHash(std::string type, std::string value) {
    mapHashes[std::move(type)] = std::move(value);
    return *this;
}

FakeFileInfo LocalEntry(const std::string& id, FileInfo::FileType type, int64_t size,
                        int64_t modifiedTime) {
    if (id == "/") return FakeFileInfo("/", "", {}, type, size, modifiedTime);
    const auto slash = id.rfind('/');
    const std::string parent = slash == 0 ? "/" : id.substr(0, slash);
    return FakeFileInfo(id, id.substr(slash + 1), {parent}, type, size, modifiedTime);
}
