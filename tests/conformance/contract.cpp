#include "contract.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

std::unique_ptr<File_Media> Contract::Source(const std::string& content, int64_t modifiedTime) {
    const std::string path = sources / ("source" + std::to_string(++iSources));
    std::ofstream(path, std::ios::binary) << content;
    SetModifiedTime(path, modifiedTime);
    return std::make_unique<File_Media>(path, File_Media::Read);
}

std::unique_ptr<FileInfo> Contract::Put(const std::string& name, const std::string& parent,
                                        const std::string& content, int64_t modifiedTime) {
    return Fs().PutFile(*Source(content, modifiedTime), name, parent);
}

std::string Contract::Bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    return content;
}

std::vector<std::unique_ptr<FileInfo>> Contract::List(const std::string& folderID) {
    std::vector<std::unique_ptr<FileInfo>> entries;
    std::unique_ptr<FileList> list = Fs().ListFolder(folderID);
    while (list->HasMore()) entries.push_back(list->Next());
    return entries;
}

std::multiset<std::string> Contract::ListNames(const std::string& folderID) {
    std::multiset<std::string> names;
    for (const auto& entry : List(folderID)) names.insert(entry->GetName());
    return names;
}

std::set<std::string> Contract::ChangedBy(const std::function<void()>& write) {
    std::unique_ptr<ChangeList> feed = Fs().ListChange();
    while (feed->HasMore()) feed->Next();
    const std::string cursor = feed->GetCursor();
    write();
    std::set<std::string> ids;
    std::unique_ptr<ChangeList> after = Fs().ListChange(cursor);
    while (after->HasMore()) ids.insert(after->Next()->GetFileID());
    return ids;
}

void Contract::ExpectGone(const std::string& id) {
    try {
        EXPECT_TRUE(Fs().GetFileInfo(id)->IsDeleted()) << id;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 2) << id << ": " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(side.bRefusesUnknownID) << id << ": " << error.what();
        EXPECT_STRNE(error.what(), "");
    }
}

void Contract::ExpectRefused(int answer, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_NE(answer, kServiceMessage) << error.what();
        EXPECT_EQ(error.code().value(), answer) << error.what();
    } catch (const std::runtime_error& error) {
        // The service's own message, as its refusal names it.
        EXPECT_EQ(answer, kServiceMessage) << error.what();
        EXPECT_STRNE(error.what(), "");
    }
}

void Contract::ExpectCode(int code, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), code) << error.what();
    }
}
