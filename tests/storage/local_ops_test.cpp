// Operations of the local folder on a real temporary tree, without a recycle bin.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "base/paths.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

int CodeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class LocalOps : public ::testing::Test {
  protected:
    void SetUp() override {
        app.WritePlatformJson(R"({"shares": []})");
        mkdir(strRoot.c_str(), 0755);
        mkdir(Abs("/a").c_str(), 0755);
        mkdir(Abs("/d").c_str(), 0755);
        WriteTextFile(Abs("/a/b.txt"), "bee");
        WriteTextFile(Abs("/file.txt"), "file");
        WriteTextFile(outside / "secret.txt", "keep");
        symlink(outside.Path().c_str(), Abs("/out").c_str());
        fs = std::make_unique<LocalFS>(strRoot);
    }

    std::string Abs(const std::string& id) const { return strRoot + id; }

    // A finished download waiting in a temporary file.
    std::unique_ptr<File_Media> Download(const std::string& content, int64_t modified = 0) {
        auto media = std::make_unique<File_Media>(dir / ("download" + std::to_string(++iTemp)),
                                                  File_Media::Write);
        File_Media::Download_Callback(content.data(), 1, content.size(), media.get());
        if (modified != 0) media->SetModifiedTime(modified);
        if (modified != 0) media->SetCreatedTime(modified);
        return media;
    }

    TestAppDir app;
    TempDir dir;
    TempDir outside;
    std::string strRoot = dir / "root";
    std::unique_ptr<LocalFS> fs;
    int iTemp = 0;
};

TEST_F(LocalOps, CapabilitiesAndSpace) {
    EXPECT_TRUE(fs->SupportHash("MD5"));
    EXPECT_TRUE(fs->SupportHash("anything"));
    EXPECT_EQ(fs->DefaultHashType(), "all");
    EXPECT_TRUE(fs->SupportChange());
    EXPECT_TRUE(fs->CaseSensitive());
    EXPECT_EQ(fs->GetUserName(), Get_Current_User());
    EXPECT_GT(fs->GetTotalSpace(), 0);
    EXPECT_LE(fs->GetUsedSpace() + fs->GetFreeSpace(), fs->GetTotalSpace());
    EXPECT_EQ(fs->GetRootInfo()->GetFileType(), FileInfo::Folder);
}

TEST_F(LocalOps, CreatFolderCodes) {
    struct Case {
        const char* name;
        const char* parent;
        int iCode;
    };
    const Case cases[] = {
        {"a?b", "/", EINVAL},
        {"a:b", "/", EINVAL},
        {"", "/", EINVAL},
        {".", "/", EINVAL},
        {"..", "/", EINVAL},
        {"x/y", "/", EINVAL},
        {"file.txt", "/", EEXIST},
        {"new", "/nope", ENOENT},
        {"new", "/file.txt", ENOTDIR},
        {"new", "/out", EACCES},
        {"a", "/", 0},
        {"fresh", "/d", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodeOf([&] { fs->CreatFolder(c.name, c.parent); }), c.iCode)
            << c.name << " in " << c.parent;
    }
    EXPECT_FALSE(Exists(outside / "new"));
    auto made = fs->GetFileInfo("/d/fresh");
    EXPECT_EQ(made->GetFileType(), FileInfo::Folder);
    try {
        fs->CreatFolder("a*b", "/");
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported file name.: Invalid argument");
    }
}

TEST_F(LocalOps, PutFileNeverReplaces) {
    symlink("nowhere", Abs("/dangling").c_str());
    struct Case {
        const char* name;
        const char* parent;
        int iCode;
    };
    const Case cases[] = {
        {"b.txt", "/a", EEXIST},      {"a", "/", EEXIST},    {"dangling", "/", EEXIST},
        {"..", "/a", EINVAL},         {"c|d", "/a", EINVAL}, {"new.txt", "/out", EACCES},
        {"new.txt", "/nope", ENOENT},
    };
    for (const Case& c : cases) {
        auto media = Download("new");
        EXPECT_EQ(CodeOf([&] { fs->PutFile(*media, c.name, c.parent); }), c.iCode) << c.name;
    }
    EXPECT_EQ(ReadTextFile(Abs("/a/b.txt")), "bee");
    EXPECT_FALSE(Exists(Abs("/nowhere")));
    EXPECT_FALSE(Exists(outside / "new.txt"));

    auto media = Download("fresh", 1500000000);
    auto entry = fs->PutFile(*media, "c.txt", "/a");
    EXPECT_EQ(entry->GetID(), "/a/c.txt");
    EXPECT_EQ(entry->GetModifiedTime(), 1500000000);
    EXPECT_EQ(ReadTextFile(Abs("/a/c.txt")), "fresh");
}

TEST_F(LocalOps, UpdateAndGetFile) {
    auto media = Download("replaced", 1400000000);
    auto entry = fs->UpdateFile(*media, "/a/b.txt");
    EXPECT_EQ(entry->GetModifiedTime(), 1400000000);
    EXPECT_EQ(ReadTextFile(Abs("/a/b.txt")), "replaced");
    EXPECT_EQ(CodeOf([&] { fs->UpdateFile(*Download("x"), "/out/secret.txt"); }), EACCES);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");

    File_Media source;
    EXPECT_EQ(fs->GetFile(source, "/a/b.txt")->GetSize(), 8);
    EXPECT_EQ(source.Get_Size(), 8);
    try {
        fs->GetFile(source, "/x.txt");
        FAIL() << "read a missing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_EQ(std::string(error.what()).rfind("/x.txt is deleted. ", 0), 0u);
    }
}

TEST_F(LocalOps, MoveFileCodes) {
    struct Case {
        const char* id;
        const char* name;
        const char* parent;
        int iCode;
    };
    const Case cases[] = {
        {"/a/b.txt", "file.txt", "/", EEXIST}, {"/missing", "x", "", ENOENT},
        {"/a/b.txt", "..", "", EINVAL},        {"/a/b.txt", "", "/d", EINVAL},
        {"/a/b.txt", "x/y", "", EINVAL},       {"/a/b.txt", "b.txt", "/nope", ENOENT},
        {"/a/b.txt", "b.txt", "/out", EACCES},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodeOf([&] { fs->MoveFile(c.id, c.name, c.parent); }), c.iCode)
            << c.id << " -> " << c.parent << "/" << c.name;
    }
    EXPECT_TRUE(Exists(Abs("/a/b.txt")));
    EXPECT_FALSE(Exists(outside / "b.txt"));

    EXPECT_EQ(fs->MoveFile("/a/b.txt", "c.txt", "")->GetID(), "/a/c.txt");
    EXPECT_EQ(fs->MoveFile("/a/c.txt", "c.txt", "/d")->GetID(), "/d/c.txt");
    EXPECT_EQ(ReadTextFile(Abs("/d/c.txt")), "bee");
    auto folder = fs->MoveFile("/a", "moved", "/d");
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(Exists(Abs("/a")));
}

TEST_F(LocalOps, MoveIntoAMissingFolderLogsTheFailedRename) {
    LogCapture log;
    EXPECT_EQ(CodeOf([&] { fs->MoveFile("/a/b.txt", "b.txt", "/nope"); }), ENOENT);
    EXPECT_NE(log.Text().find(std::string("rename fail ") + strerror(ENOENT) + "\n"),
              std::string::npos);
    EXPECT_TRUE(Exists(Abs("/a/b.txt")));
}

TEST_F(LocalOps, DeleteEachKind) {
    mkdir(Abs("/tree").c_str(), 0755);
    mkdir(Abs("/tree/sub").c_str(), 0755);
    WriteTextFile(Abs("/tree/sub/f.txt"), "x");
    mkfifo(Abs("/fifo").c_str(), 0644);
    symlink("a", Abs("/link-dir").c_str());
    symlink("file.txt", Abs("/link-file").c_str());

    for (const char* id : {"/nothing", "/link-file", "/link-dir", "/file.txt", "/tree", "/fifo"}) {
        auto entry = fs->Delete(id);
        EXPECT_TRUE(entry->IsDeleted()) << id;
        EXPECT_FALSE(Exists(Abs(id))) << id;
    }
    // Deleting a link leaves what it points to.
    EXPECT_TRUE(Exists(Abs("/a/b.txt")));
    EXPECT_EQ(fs->Delete("/out")->IsDeleted(), true);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
}

TEST_F(LocalOps, DeleteStaysInsideTheRoot) {
    EXPECT_EQ(CodeOf([&] { fs->Delete("/out/secret.txt"); }), EACCES);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
}

TEST_F(LocalOps, DeleteOfAFolderThatCannotBeEmptiedRaises) {
    mkdir(Abs("/busy").c_str(), 0755);
    mkdir(Abs("/busy/mnt").c_str(), 0755);
    WriteTextFile(Abs("/busy/f.txt"), "x");
    if (mount("none", Abs("/busy/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    }
    int code = CodeOf([&] { fs->Delete("/busy"); });
    umount(Abs("/busy/mnt").c_str());
    EXPECT_EQ(code, ENOTEMPTY);
    EXPECT_TRUE(Exists(Abs("/busy/mnt")));
}

TEST_F(LocalOps, GetNewNameFindsTheFirstFreeName) {
    WriteTextFile(Abs("/d/report.pdf"), "x");
    WriteTextFile(Abs("/d/report (1).pdf"), "x");
    WriteTextFile(Abs("/d/README"), "x");
    WriteTextFile(Abs("/d/archive.tar.gz"), "x");
    WriteTextFile(Abs("/d/.profile"), "x");
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report (2).pdf"},
        {"README", "README (1)"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {".profile", " (1).profile"},
        {"free.txt", "free.txt"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(fs->GetNewName(name, "/d"), expected);
    EXPECT_EQ(CodeOf([&] { fs->GetNewName("..", "/d"); }), EINVAL);
    EXPECT_EQ(CodeOf([&] { fs->GetNewName("", "/d"); }), EINVAL);
}

}  // namespace
