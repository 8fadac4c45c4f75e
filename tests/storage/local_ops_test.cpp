// Operations of the local folder on a real temporary tree, without a recycle bin.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "base/paths.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "support/log_capture.h"
#include "support/nobody_loop.h"
#include "support/temp_dir.h"

namespace {

// Runs each LocalFS operation on a real temporary tree and checks both the error it reports and
// what it leaves on disk. CodeOf reduces a call to a number, the code of the std::system_error it
// throws or 0 if it returns, so one table can hold refusals and successes; other exceptions pass
// through and fail the test. SetUp of LocalOps builds the tree, with a link /out leading to a
// second folder whose secret.txt must stay "keep". LocalRaces extends that fixture: another user
// swaps folders for links while operations run, and the outside folder is compared before and
// after.
int CodeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// Uses lstat, which does not follow a final link, so a dangling link counts as present. That lets
// a test tell a deleted link from a link whose target is gone.
bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class LocalOps : public ::testing::Test {
  protected:
    // Folders come before the files written into them, and LocalFS is constructed last, on a
    // finished tree.
    void SetUp() override {
        app.WritePlatformJson(R"({"shares": []})");
        mkdir(strRoot.c_str(), 0755);
        mkdir(Abs("/a").c_str(), 0755);
        mkdir(Abs("/d").c_str(), 0755);
        WriteTextFile(Abs("/a/b.txt"), "bee");
        WriteTextFile(Abs("/file.txt"), "file");
        WriteTextFile(outside / "secret.txt", "keep");
        // The target is an absolute path outside the root, so an id such as /out/secret.txt names
        // a real file that operations must refuse to reach.
        symlink(outside.Path().c_str(), Abs("/out").c_str());
        fs = std::make_unique<LocalFS>(strRoot);
    }

    // An id starts with a slash, so plain joining is enough: "/a/b.txt" becomes the root path
    // followed by /a/b.txt.
    std::string Abs(const std::string& id) const { return strRoot + id; }

    // A finished download waiting in a temporary file.
    std::unique_ptr<File_Media> Download(const std::string& content, int64_t modified = 0) {
        // The counter gives each download its own file (download1, download2), so several can
        // exist within one test.
        auto media = std::make_unique<File_Media>(dir / ("download" + std::to_string(++iTemp)),
                                                  File_Media::Write);
        File_Media::Download_Callback(content.data(), 1, content.size(), media.get());
        // Zero stands for "no time given" and leaves both times unset.
        if (modified != 0) media->SetModifiedTime(modified);
        if (modified != 0) media->SetCreatedTime(modified);
        return media;
    }

    TestAppDir app;
    TempDir dir;
    TempDir outside;
    // Members are initialised in declaration order, so dir has to stay above this line.
    std::string strRoot = dir / "root";
    // Declared after the temporary folders and therefore destroyed before them, while the tree is
    // still there.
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
    // An inequality, because a file system can hold back blocks that count neither as used nor as
    // free.
    EXPECT_LE(fs->GetUsedSpace() + fs->GetFreeSpace(), fs->GetTotalSpace());
    EXPECT_EQ(fs->GetRootInfo()->GetFileType(), FileInfo::Folder);
}

// What comes down reads to the user's other programs as what they upload from: files 0644,
// folders 0755, narrowed by the umask.
TEST_F(LocalOps, DownloadsAndFoldersGetTheModesOfUploadedOnes) {
    // The umask can only be read by setting it, so it is set to 0 and put back at once, before
    // anything is created.
    const mode_t mask = umask(0);
    umask(mask);
    fs->PutFile(*Download("new"), "new.txt", "/");
    fs->CreatFolder("made", "/");
    auto replaced = fs->GetFileInfo("/file.txt");
    // Passing the version just read makes this a guarded replacement, so the mode is checked on
    // that route as well as on a plain PutFile.
    fs->UpdateFile(*Download("newer"), "/file.txt", replaced->GetVersion());
    const struct {
        const char* id;
        mode_t mode;
    } cases[] = {{"/new.txt", 0644}, {"/made", 0755}, {"/file.txt", 0644}};
    for (const auto& c : cases) {
        struct stat status;
        ASSERT_EQ(stat(Abs(c.id).c_str(), &status), 0) << c.id;
        // 07777 drops the file type bits. With a umask of 027, for example, 0644 must come out as
        // 0640 and 0755 as 0750.
        EXPECT_EQ(status.st_mode & 07777, c.mode & ~mask) << c.id;
    }
}

TEST_F(LocalOps, CreatFolderCodes) {
    struct Case {
        const char* name;
        const char* parent;
        int iCode;
    };
    // Bad names give EINVAL; after them come failures that depend on the tree. An existing file at
    // the name is EEXIST, but an existing folder ("a" in "/") counts as success, so creating a
    // folder twice is harmless.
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
        // std::system_error appends the text of its code to the message it was given, which is
        // where ": Invalid argument" comes from.
        EXPECT_STREQ(error.what(), "Unsupported file name.: Invalid argument");
    }
}

TEST_F(LocalOps, PutFileNeverReplaces) {
    // A lookup that follows links finds nothing here, yet the name is taken. PutFile must answer
    // EEXIST and must not create the target "nowhere" through the link.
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
        // A new download for each row keeps one refusal from affecting the next.
        auto media = Download("new");
        EXPECT_EQ(CodeOf([&] { fs->PutFile(*media, c.name, c.parent); }), c.iCode) << c.name;
    }
    EXPECT_EQ(ReadTextFile(Abs("/a/b.txt")), "bee");
    EXPECT_FALSE(Exists(Abs("/nowhere")));
    EXPECT_FALSE(Exists(outside / "new.txt"));

    auto media = Download("fresh", 1500000000);
    auto entry = fs->PutFile(*media, "c.txt", "/a");
    EXPECT_EQ(entry->GetID(), "/a/c.txt");
    // The modification time set on the download has to end up on the stored file, not the time of
    // the copy.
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
    // 8 is the length of "replaced"; the returned entry and the media object must agree on it.
    EXPECT_EQ(fs->GetFile(source, "/a/b.txt")->GetSize(), 8);
    EXPECT_EQ(source.Get_Size(), 8);
    try {
        fs->GetFile(source, "/x.txt");
        FAIL() << "read a missing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(std::string(error.what()).rfind("/x.txt is deleted. ", 0), 0u);
    }
}

// A link inside the root reads as what it points to; a link out of the root is not read.
TEST_F(LocalOps, GetFileFollowsLinksOnlyWhileTheyStayInside) {
    // The link text is relative and resolves from the root folder, so it reaches a/b.txt, whose
    // "bee" gives the size 3 below.
    symlink("a/b.txt", Abs("/inside-link").c_str());
    File_Media source;
    fs->GetFile(source, "/inside-link");
    EXPECT_EQ(source.Get_Size(), 3);
    EXPECT_EQ(CodeOf([&] { fs->GetFile(source, "/out/secret.txt"); }), EACCES);
    // Here the last component is itself the link, whereas in /out/secret.txt a parent is. Both
    // ways out must be refused.
    symlink((outside / "secret.txt").c_str(), Abs("/secret-link").c_str());
    EXPECT_EQ(CodeOf([&] { fs->GetFile(source, "/secret-link"); }), EACCES);
}

TEST_F(LocalOps, MoveFileCodes) {
    struct Case {
        const char* id;
        const char* name;
        const char* parent;
        int iCode;
    };
    // An empty parent means the entry keeps its folder, so the rows with "" test the source or the
    // new name alone.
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

    // These moves build on each other: b.txt becomes /a/c.txt, then /d/c.txt, and only then is the
    // emptied /a moved to /d/moved. Reordering them breaks the later ids.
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
    // strerror supplies the platform's wording, and the newline pins the error text to the end of
    // the log line.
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

    // The order matters: /link-file goes before /file.txt, so it still has a target when it is
    // deleted. /nothing was not created, which shows that deleting an absent entry succeeds.
    for (const char* id : {"/nothing", "/link-file", "/link-dir", "/file.txt", "/tree", "/fifo"}) {
        auto entry = fs->Delete(id);
        EXPECT_TRUE(entry->IsDeleted()) << id;
        EXPECT_FALSE(Exists(Abs(id))) << id;
    }
    // Deleting a link leaves what it points to.
    EXPECT_TRUE(Exists(Abs("/a/b.txt")));
    // Deleting /out removes the link itself, so it is allowed, although an id that passes through
    // /out is refused.
    EXPECT_EQ(fs->Delete("/out")->IsDeleted(), true);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
}

TEST_F(LocalOps, DeleteStaysInsideTheRoot) {
    EXPECT_EQ(CodeOf([&] { fs->Delete("/out/secret.txt"); }), EACCES);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
}

TEST_F(LocalOps, ARootSwappedForALinkIsRefused) {
    // LocalFS was constructed while the root was a real folder. With a link now in its place,
    // /secret.txt would resolve to the outside file if the root path were simply followed.
    ASSERT_EQ(rename(strRoot.c_str(), (dir / "away").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), strRoot.c_str()), 0);
    EXPECT_EQ(CodeOf([&] { fs->Delete("/secret.txt"); }), EACCES);
    EXPECT_EQ(CodeOf([&] { fs->UpdateFile(*Download("x"), "/secret.txt"); }), EACCES);
    EXPECT_EQ(CodeOf([&] { fs->CreatFolder("new", "/"); }), EACCES);
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
    EXPECT_FALSE(Exists(outside / "new"));
}

TEST_F(LocalOps, DeleteOfAFolderThatCannotBeEmptiedRaises) {
    mkdir(Abs("/busy").c_str(), 0755);
    mkdir(Abs("/busy/mnt").c_str(), 0755);
    WriteTextFile(Abs("/busy/f.txt"), "x");
    // A mount point cannot be removed while mounted, which keeps /busy from being emptied.
    // Mounting needs privileges, so the test is skipped without them.
    if (mount("none", Abs("/busy/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    }
    int code = CodeOf([&] { fs->Delete("/busy"); });
    // Unmounted before any expectation, so that the temporary tree can be cleaned up whatever the
    // result.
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
    // The number goes before the last dot, hence "archive.tar (1).gz". In ".profile" that dot
    // comes first, leaving an empty stem and a name that starts with a space. report.pdf gets 2
    // because 1 is taken too.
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

TEST_F(LocalOps, IdsWithDotComponentsAndTheRootAreRefused) {
    // The outside folder as seen from the root: two levels up, then across.
    const std::string secret = "/../../" + Basename(outside.Path()) + "/secret.txt";
    using Operation = std::function<void(const std::string&)>;
    // Each entry puts the id under test in one position, as the source or as the parent folder,
    // and keeps the other arguments valid, so EINVAL can only come from that id.
    const std::pair<const char*, Operation> operations[] = {
        {"GetFileInfo", [&](const std::string& id) { fs->GetFileInfo(id); }},
        {"GetFile",
         [&](const std::string& id) {
             File_Media media;
             fs->GetFile(media, id);
         }},
        {"ListFolder", [&](const std::string& id) { fs->ListFolder(id); }},
        {"Delete", [&](const std::string& id) { fs->Delete(id); }},
        {"MoveFile", [&](const std::string& id) { fs->MoveFile(id, "moved", "/d"); }},
        {"MoveFile into", [&](const std::string& id) { fs->MoveFile("/a/b.txt", "b.txt", id); }},
        {"UpdateFile", [&](const std::string& id) { fs->UpdateFile(*Download("x"), id); }},
        {"PutFile into", [&](const std::string& id) { fs->PutFile(*Download("x"), "n", id); }},
        {"CreatFolder in", [&](const std::string& id) { fs->CreatFolder("n", id); }},
        {"IsExist", [&](const std::string& id) { fs->IsExist(id); }},
    };
    // The last id has an explicit length of 11 to keep its embedded NUL. Read as a C string it
    // would end after 8 characters and name the existing /a/b.txt.
    for (const std::string& id :
         {std::string("/.."), std::string("/a/../.."), std::string("/./x"),
          std::string("/a//b.txt"), std::string("/a/"), secret, std::string("/a/b.txt\0x", 11)}) {
        for (const auto& [name, operation] : operations) {
            EXPECT_EQ(CodeOf([&] { operation(id); }), EINVAL) << name << " of " << id;
        }
    }
    // Both spellings of the root are tried, only with operations that would remove, move or
    // overwrite it; creating inside "/" is valid.
    for (const char* root : {"", "/"}) {
        EXPECT_EQ(CodeOf([&] { fs->Delete(root); }), EINVAL) << root;
        EXPECT_EQ(CodeOf([&] { fs->MoveFile(root, "moved", "/d"); }), EINVAL) << root;
        EXPECT_EQ(CodeOf([&] { fs->UpdateFile(*Download("x"), root); }), EINVAL) << root;
    }
    EXPECT_EQ(ReadTextFile(Abs("/a/b.txt")), "bee");
    EXPECT_EQ(ReadTextFile(outside / "secret.txt"), "keep");
    EXPECT_FALSE(Exists(outside / "moved"));
    EXPECT_FALSE(Exists(Abs("/d/moved")));
}

// Another user who may write in the root swaps folders for links to a folder outside while
// the operations run. Whatever the timing, nothing outside the root changes.
class LocalRaces : public LocalOps {
  protected:
    static constexpr int kRounds = 300;

    void SetUp() override {
        // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so nothing
        // below is needed in that case.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        LocalOps::SetUp();
        // The other user must be able to pass through the temporary folder, and must own the root
        // to rename entries in it.
        chmod(dir.Path().c_str(), 0755);
        ASSERT_EQ(chown(strRoot.c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody), 0);
    }

    // Name and content of everything in the outside folder.
    std::map<std::string, std::string> Outside() const {
        // Comparing two of these maps reveals an added, removed or rewritten entry alike.
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.Path())) {
            found[entry.path().string()] =
                entry.is_regular_file() ? ReadTextFile(entry.path().string()) : "<folder>";
        }
        return found;
    }

    // Makes `/A` holding `names`, owned by the other user.
    void MakeA(const std::string& folder, const std::vector<std::string>& names) {
        ASSERT_EQ(mkdir(Abs(folder).c_str(), 0755), 0);
        chown(Abs(folder).c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody);
        for (const auto& name : names) WriteTextFile(Abs(folder + "/" + name), "inside");
    }

    // The other user's step: the folder becomes a link out of the root and back.
    std::function<void()> Flip(const std::string& folder) const {
        // The paths are copied into the closure, so it stays valid after this function returns.
        std::string path = Abs(folder), away = Abs(folder) + ".away", out = outside.Path();
        return [=] {
            // The folder must be moved aside first because symlink does not replace an existing
            // name, and the link unlinked before the way back because a folder cannot be renamed
            // over a link.
            rename(path.c_str(), away.c_str());
            symlink(out.c_str(), path.c_str());
            unlink(path.c_str());
            rename(away.c_str(), path.c_str());
        };
    }
};

TEST_F(LocalRaces, ParentFlippedToALink) {
    std::vector<std::string> names;
    for (int i = 0; i < kRounds; ++i) {
        // Delete uses up the f names and MoveFile the m names, one per round, so neither runs out
        // of entries; "u" is rewritten in every round.
        for (const char* kind : {"f", "m"}) names.push_back(kind + std::to_string(i));
    }
    names.push_back("u");
    MakeA("/A", names);
    // The same names exist outside with other content, so an operation that followed the link
    // would hit a real file and show up in the comparison.
    for (const auto& name : names) WriteTextFile(outside / name, "outside");
    const auto before = Outside();

    using Operation = std::function<void(int)>;
    const std::pair<const char*, Operation> operations[] = {
        {"PutFile", [&](int i) { fs->PutFile(*Download("x"), "p" + std::to_string(i), "/A"); }},
        {"CreatFolder", [&](int i) { fs->CreatFolder("c" + std::to_string(i), "/A"); }},
        {"Delete", [&](int i) { fs->Delete("/A/f" + std::to_string(i)); }},
        {"MoveFile",
         [&](int i) {
             std::string name = "m" + std::to_string(i);
             fs->MoveFile("/A/" + name, name + ".moved", "");
         }},
        {"UpdateFile", [&](int) { fs->UpdateFile(*Download("new"), "/A/u"); }},
    };
    for (const auto& [name, operation] : operations) {
        NobodyLoop attacker(Flip("/A"), 1000000);
        attacker.WaitStarted();
        // The code is dropped on purpose: depending on timing a call may succeed or be refused,
        // and either is acceptable.
        for (int i = 0; i < kRounds; ++i) CodeOf([&] { operation(i); });
        // With no completed step of the other user, the rounds would have proved nothing.
        EXPECT_GT(attacker.Stop(), 0) << name;
        EXPECT_EQ(Outside(), before) << name;
    }
}

TEST_F(LocalRaces, ChildSwappedForALinkDuringTheWalk) {
    std::vector<std::string> names;
    for (int i = 0; i < kRounds; ++i) names.push_back("file" + std::to_string(i));
    for (const auto& name : names) WriteTextFile(outside / name, "outside");
    const auto before = Outside();
    for (int round = 0; round < 10; ++round) {
        MakeA("/A", {});
        MakeA("/A/B", names);
        {
            NobodyLoop attacker(Flip("/A/B"), 1000000);
            attacker.WaitStarted();
            CodeOf([&] { fs->Delete("/A"); });
        }
        // Delete may have stopped partway, and MakeA needs /A to be free in the next round.
        // remove_all does not follow links.
        std::filesystem::remove_all(Abs("/A"));
        ASSERT_EQ(Outside(), before) << "round " << round;
    }
}

}  // namespace
