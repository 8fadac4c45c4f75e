#pragma once
// What the local index holds below a folder, next to what a fresh walk of the tree sees
// there: the two are compared once the indexer has applied everything.

#include <map>
#include <memory>
#include <string>

#include "local_index_fixture.h"

class IndexAndWalkTest : public LocalIndexTest {
  protected:
    // Entry id to "folder", the size of a file, or "other".
    using Tree = std::map<std::string, std::string>;

    static std::string Describe(int type, long long size) {
        if (type == FileInfo::Folder) return "folder";
        if (type == FileInfo::File) return std::to_string(size);
        return "other";
    }

    // What the index holds below `id` (the folder itself left out).
    Tree Indexed(const std::string& id) {
        Tree tree;
        for (Row& row : upTask->upFileDB->FormatQuery(
                 "SELECT * FROM file_table WHERE L_ID IS NOT NULL AND L_DELETED=0;")) {
            if (row["L_ID"].rfind(id + "/", 0) != 0) continue;
            tree[row["L_ID"]] = Describe(std::stoi(row["L_TYPE"]), std::stoll(row["L_SIZE"]));
        }
        return tree;
    }

    // A walk of a fresh local side, which follows links while they stay beneath the root.
    static void WalkInto(LocalFS& fs, const std::string& id, Tree& tree) {
        std::unique_ptr<FileList> list = fs.ListFolder(id);
        while (list->HasNext()) {
            std::unique_ptr<FileInfo> entry = list->Next();
            if (entry->IsDeleted()) continue;
            tree[entry->GetID()] = Describe(entry->GetFileType(), entry->GetSize());
            if (entry->GetFileType() == FileInfo::Folder) WalkInto(fs, entry->GetID(), tree);
        }
    }
    Tree Walked(const std::string& id) {
        LocalFS fresh(strLocalRoot);
        Tree tree;
        WalkInto(fresh, id, tree);
        return tree;
    }
};
