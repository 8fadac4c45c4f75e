// Deletion through the share's recycle bin: the client functions against a scripted service,
// and the real `recycled` program.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "bin_service.h"
#include "platform/shares.h"
#include "storage/local_fs.h"
#include "storage/recycle_bin.h"
#include "support/fake_clock.h"
#include "support/nobody_loop.h"
#include "support/temp_dir.h"

namespace {

// Serves as both the user id and the group id.
constexpr uid_t kNobody = 65534;

bool Exists(const std::string& path) {
    struct stat status;
    // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
    return lstat(path.c_str(), &status) == 0;
}

// Runs `body` in a child process as `nobody`; its result is the child's exit code.
int RunAsNobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // Supplementary groups and the group id must be dropped while the process is still root.
        // Code 99 marks a failure here, apart from the errno values the bodies return.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        // _exit leaves out the exit handlers and buffered output that the child inherited from the
        // test program. Only the low eight bits reach the parent, which is enough for results such
        // as EACCES, 13.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to the service's name; the descriptor, or -1.
int ConnectToBin() {
    // Without SOCK_NONBLOCK, connect would block while the service's queue is full.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un address;
    socklen_t length = RecycleBinAddress(address);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The other user's step that only holds what it made in the first round.
std::function<void()> HoldAfter(std::function<void()> once) {
    // The flag lives inside the closure and outlasts each call, hence "mutable". Later rounds only
    // sleep, so whatever the first round opened stays open while the loop runs without spinning.
    return [once, done = false]() mutable {
        if (!done) once();
        done = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
}

// Gives each test two shares, Public with a recycle bin and Plain without, described in a
// platform.json of its own.
class RecycleBin : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(strShare.c_str(), 0755);
        mkdir(strPlain.c_str(), 0755);
        app.WritePlatformJson(R"({"shares": [{"name": "Public", "path": ")" + strShare +
                              R"(", "recycle_bin": true}, {"name": "Plain", "path": ")" + strPlain +
                              R"(", "recycle_bin": false}]})");
    }

    TestAppDir app;
    // Must stay ahead of the two paths below, whose initialisers use it.
    TempDir dir;
    std::string strShare = dir / "Public";
    std::string strPlain = dir / "Plain";
};

TEST_F(RecycleBin, ShareFlagDecides) {
    EXPECT_TRUE(Is_Recycle_Enable((strShare + "/a.txt").c_str()));
    EXPECT_FALSE(Is_Recycle_Enable((strPlain + "/a.txt").c_str()));
    // A path that lies in neither share has no bin. None of the three files exists, so the answer
    // has to come from the path alone.
    EXPECT_FALSE(Is_Recycle_Enable((dir / "elsewhere.txt").c_str()));
}

TEST_F(RecycleBin, ServiceRepliesDecideWhetherTheClientUnlinks) {
    struct Case {
        const char* reply;  // "" closes without a reply
        int iRecycle;
        bool bStillThere;  // the scripted service moves nothing
    };
    // "0" means binned and "2" is ENOENT, already gone; in both cases Unlink_File leaves the path
    // alone, and as nothing was really moved the file is still there. "13" is EACCES and "" is a
    // lost connection, and after either of them Unlink_File removes the file itself.
    const Case cases[] = {{"0", 0, true}, {"2", -2, true}, {"13", -13, false}, {"", -1, false}};
    for (const Case& c : cases) {
        std::string path = strShare + "/file.txt";
        WriteTextFile(path, "x");
        // Lives for one round of the loop, so the name is free again when the next case binds it.
        ScriptedBinService service(c.reply);
        EXPECT_EQ(Recycle_Unlink(path.c_str()), c.iRecycle) << c.reply;
        EXPECT_EQ(Unlink_File(path.c_str()), 0) << c.reply;
        EXPECT_EQ(Exists(path), c.bStillThere) << c.reply;
        // One request comes from Recycle_Unlink and one from Unlink_File. The check is an ASSERT
        // because the next line indexes the list.
        ASSERT_EQ(service.Requests().size(), 2u);
        EXPECT_EQ(service.Requests()[0], "1" + path);
        unlink(path.c_str());
    }
}

TEST_F(RecycleBin, ReplyOutsideTheRangeOfCodesIsAFailure) {
    // Cut to an int, these would read as 0 (in the bin) and 2 (already gone), and the file
    // would stay where it is.
    for (const char* reply : {"4294967296", "4294967298", "-2147483648", "2147483648"}) {
        std::string path = strShare + "/file.txt";
        WriteTextFile(path, "x");
        ScriptedBinService service(reply);
        // 4294967296 is 2^32 and 4294967298 is 2^32 + 2, so their low 32 bits are 0 and 2. The
        // other two sit at the edges of an int: -2147483648 has no positive counterpart, and
        // 2147483648 is one more than the largest value.
        int result = Recycle_Unlink(path.c_str());
        EXPECT_NE(result, 0) << reply;
        EXPECT_NE(result, -ENOENT) << reply;
        EXPECT_EQ(Unlink_File(path.c_str()), 0) << reply;
        EXPECT_FALSE(Exists(path)) << reply;
    }
}

TEST_F(RecycleBin, WithoutServiceOrBinTheFileIsUnlinked) {
    std::string path = strShare + "/file.txt";
    WriteTextFile(path, "x");
    // Nothing is bound to the name yet, so the connection is refused at once. Unlink_File turns
    // that into a plain unlink and reports success.
    EXPECT_EQ(Recycle_Unlink(path.c_str()), -ECONNREFUSED);
    EXPECT_EQ(Unlink_File(path.c_str()), 0);
    EXPECT_FALSE(Exists(path));

    // This service would claim every file as binned, so a client that asked it about the Plain
    // share would leave the file in place. The connection count at the end shows that it was not
    // even contacted.
    ScriptedBinService service("0");
    std::string plain = strPlain + "/file.txt";
    WriteTextFile(plain, "x");
    EXPECT_EQ(Unlink_File(plain.c_str()), 0);
    EXPECT_FALSE(Exists(plain));
    // A file that is already gone counts as deleted.
    EXPECT_EQ(Unlink_File((strPlain + "/never-there").c_str()), 0);
    EXPECT_EQ(service.Connections(), 0);
}

TEST_F(RecycleBin, ServiceOfAnotherUserIsNotTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as nobody";
    std::string path = strShare + "/secret.txt";
    WriteTextFile(path, "x");
    // This service answers "0" to any request, so a client that believed it would leave the file
    // where it is.
    ForeignBinService service(kNobody);
    EXPECT_EQ(Unlink_File(path.c_str()), 0);
    EXPECT_FALSE(Exists(path));
    // Comes last because it waits for the child, which ends once the client's connection has
    // closed without a request.
    EXPECT_FALSE(service.GotRequest());
}

TEST_F(RecycleBin, FolderGoesFileByFileAndLinksAreNotFollowed) {
    std::string target = dir / "target";
    mkdir(target.c_str(), 0755);
    WriteTextFile(target + "/keep.txt", "x");
    std::string folder = strShare + "/tree";
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/empty").c_str(), 0755);
    mkdir((folder + "/sub").c_str(), 0755);
    WriteTextFile(folder + "/a.txt", "x");
    WriteTextFile(folder + "/sub/b.txt", "x");
    // The link leads to a folder outside the share; keep.txt in it would be lost if the walk went
    // through the link.
    symlink(target.c_str(), (folder + "/link").c_str());

    // Refusing each request makes the client unlink every entry itself, so the tree really empties
    // although this service moves nothing.
    ScriptedBinService service("13");
    EXPECT_EQ(Unlink_Folder(folder.c_str()), 0);
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(Exists(target + "/keep.txt"));
    std::set<std::string> requests;
    for (const auto& request : service.Requests()) requests.insert(request);
    // Files and the link are sent one by one, while the folders "empty" and "sub" are not sent at
    // all. A set is compared because the order in which a directory is read is not fixed.
    EXPECT_EQ(requests, (std::set<std::string>{"1" + folder + "/a.txt", "1" + folder + "/link",
                                               "1" + folder + "/sub/b.txt"}));
    // The folder no longer exists, and deleting it again is still a success.
    EXPECT_EQ(Unlink_Folder(folder.c_str()), 0);
}

TEST_F(RecycleBin, FolderThatCannotBeEmptiedReportsNotEmpty) {
    std::string folder = strPlain + "/tree";
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/mnt").c_str(), 0755);
    WriteTextFile(folder + "/a.txt", "x");
    // A mount point cannot be removed with rmdir, even by root, which gives a folder that is
    // certain to stay.
    if (mount("none", (folder + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    }
    int result = Unlink_Folder(folder.c_str());
    // Unmounted before the checks, so the temporary folder can be cleaned up whatever they find.
    umount((folder + "/mnt").c_str());
    EXPECT_EQ(result, -ENOTEMPTY);
    // The entry that cannot go does not stop the walk from deleting the others.
    EXPECT_FALSE(Exists(folder + "/a.txt"));
    EXPECT_TRUE(Exists(folder + "/mnt"));
}

// Adds the real program to the two shares. It is skipped without root, and the skip in SetUp also
// keeps the test body from running.
class RecycledService : public RecycleBin {
  protected:
    void SetUp() override {
        // The service acts with each caller's identity, which only root may take on.
        if (geteuid() != 0) GTEST_SKIP() << "the bin service runs as root";
        // The shares and their settings are written before the program starts.
        RecycleBin::SetUp();
        upService = std::make_unique<RecycledProcess>();
    }
    // As a member of the derived class it is destroyed before the folders of the base, so the
    // program has stopped when they are removed.
    std::unique_ptr<RecycledProcess> upService;
};

TEST_F(RecycledService, DeletedFilesEndUpInTheBin) {
    mkdir((strShare + "/sync").c_str(), 0755);
    // A mode unlike the usual 0755, so the check on the copy below can tell a mode that was
    // carried over from a default.
    mkdir((strShare + "/sync/docs").c_str(), 0750);
    WriteTextFile(strShare + "/sync/a.txt", "a");
    WriteTextFile(strShare + "/sync/docs/b.txt", "b");
    // The file system is rooted in a subfolder of the share. "/a.txt" is therefore sync/a.txt
    // within the share, and the bin at the top of the share keeps that whole path.
    LocalFS fs(strShare + "/sync");
    EXPECT_TRUE(fs.Delete("/a.txt")->IsDeleted());
    EXPECT_TRUE(fs.Delete("/docs")->IsDeleted());

    EXPECT_FALSE(Exists(strShare + "/sync/a.txt"));
    EXPECT_FALSE(Exists(strShare + "/sync/docs"));
    EXPECT_EQ(ReadTextFile(strShare + "/#Recycle/sync/a.txt"), "a");
    EXPECT_EQ(ReadTextFile(strShare + "/#Recycle/sync/docs/b.txt"), "b");
    struct stat copy;
    stat((strShare + "/#Recycle/sync/docs").c_str(), &copy);
    EXPECT_EQ(copy.st_mode & 0777, 0750u);

    // A second file of the same name does not replace the first.
    WriteTextFile(strShare + "/sync/a.txt", "again");
    fs.Delete("/a.txt");
    EXPECT_EQ(ReadTextFile(strShare + "/#Recycle/sync/a.txt"), "a");
    // The number goes before the extension: the second a.txt becomes "a (1).txt".
    EXPECT_EQ(ReadTextFile(strShare + "/#Recycle/sync/a (1).txt"), "again");
}

TEST_F(RecycledService, LinksAreMovedNotFollowed) {
    std::string real = strShare + "/real";
    mkdir(real.c_str(), 0755);
    WriteTextFile(real + "/f.txt", "x");
    symlink(real.c_str(), (strShare + "/via").c_str());
    // A path through a linked folder is refused, and the client falls back to unlink.
    int result = Recycle_Unlink((strShare + "/via/f.txt").c_str());
    // Both 0 and -ENOENT would tell the client that nothing is left to delete, as the scripted
    // cases show, so a refusal has to be some other code.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -ENOENT);
    EXPECT_TRUE(Exists(real + "/f.txt"));

    // The link itself goes to the bin as a link.
    EXPECT_EQ(Recycle_Unlink((strShare + "/via").c_str()), 0);
    struct stat status;
    ASSERT_EQ(lstat((strShare + "/#Recycle/via").c_str(), &status), 0);
    // stat would follow the link and report a folder; lstat shows that the link itself was moved.
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_TRUE(Exists(real + "/f.txt"));
}

TEST_F(RecycledService, BinFoldersMadeBeforehandTakeTheShapeOfTheirOriginals) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    chmod(dir.Path().c_str(), 0755);
    // nobody needs write access to the share to create the bin in it, and passage through the
    // temporary folder to get there.
    chmod(strShare.c_str(), 0777);
    std::string closed = strShare + "/closed";
    // Closed to everyone but root. Its counterpart in the bin is made by nobody with open
    // permissions, so the secret would be exposed if that folder were used as found.
    mkdir(closed.c_str(), 0700);
    WriteTextFile(closed + "/secret.txt", "x");
    // Another user of the share prepares the bin, open to all.
    ASSERT_EQ(RunAsNobody([&] {
                  return mkdir((strShare + "/#Recycle").c_str(), 0777) == 0 &&
                                 mkdir((strShare + "/#Recycle/closed").c_str(), 0777) == 0
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(Recycle_Unlink((closed + "/secret.txt").c_str()), 0);
    ASSERT_TRUE(Exists(strShare + "/#Recycle/closed/secret.txt"));
    struct stat status;
    stat((strShare + "/#Recycle/closed").c_str(), &status);
    EXPECT_EQ(status.st_uid, 0u);
    // The mask takes in the setuid, setgid and sticky bits too, so none of them may be left over
    // from the folder made beforehand.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(RecycledService, ClientMayOnlyBinWhatItMayDelete) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // The way to the share is open to everyone, as on a device.
    chmod(dir.Path().c_str(), 0755);
    std::string locked = strShare + "/locked";
    mkdir(locked.c_str(), 0755);
    WriteTextFile(locked + "/root.txt", "x");
    std::string open = strShare + "/open";
    mkdir(open.c_str(), 0755);
    WriteTextFile(open + "/mine.txt", "x");
    // Deleting depends on the rights to the folder, not to the file. mine.txt belongs to root but
    // lies in a folder of nobody, so nobody may bin it; root.txt lies in a folder that only root
    // can write.
    chown(open.c_str(), kNobody, kNobody);

    std::string lockedPath = locked + "/root.txt";
    std::string openPath = open + "/mine.txt";
    // The sign is turned because an exit code cannot be negative: -EACCES comes back as 13.
    EXPECT_EQ(RunAsNobody([&] { return -Recycle_Unlink(lockedPath.c_str()); }), EACCES);
    EXPECT_TRUE(Exists(lockedPath));
    EXPECT_EQ(RunAsNobody([&] { return -Recycle_Unlink(openPath.c_str()); }), 0);
    EXPECT_FALSE(Exists(openPath));
    EXPECT_TRUE(Exists(strShare + "/#Recycle/open/mine.txt"));

    // A folder the client may not pass through hides what lies below it, however open.
    std::string closed = strShare + "/closed";
    mkdir(closed.c_str(), 0700);
    mkdir((closed + "/pub").c_str(), 0777);
    // mkdir applies the umask, so 0777 may end up as 0755; chmod sets the full mode.
    chmod((closed + "/pub").c_str(), 0777);
    std::string hidden = closed + "/pub/hidden.txt";
    WriteTextFile(hidden, "x");
    // File and parent folder are both open to nobody, which leaves the 0700 folder above them as
    // the only reason for a refusal.
    chown(hidden.c_str(), kNobody, kNobody);
    EXPECT_EQ(RunAsNobody([&] { return -Recycle_Unlink(hidden.c_str()); }), EACCES);
    EXPECT_TRUE(Exists(hidden));
    // The refusal comes before anything is created in the bin.
    EXPECT_FALSE(Exists(strShare + "/#Recycle/closed"));
}

TEST_F(RecycleBin, SquatterOfTheServiceNameCannotStallTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // Another user holds the name with no room for a waiting connection and never accepts.
    NobodyLoop squatter(
        HoldAfter([] {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            struct sockaddr_un address;
            socklen_t length = RecycleBinAddress(address);
            if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
                listen(fd, 0) != 0) {
                _exit(2);
            }
        }),
        1000000);
    // The name has to be held before the first deletion, or that would be refused at once and the
    // full queue would not be tested.
    squatter.WaitStarted();
    FakeClock clock;  // the bounded wait passes without real waiting
    std::string first = strShare + "/first.txt", second = strShare + "/second.txt";
    WriteTextFile(first, "x");
    WriteTextFile(second, "x");
    // The first connection is taken and found untrusted; the second finds the queue full.
    EXPECT_EQ(Unlink_File(first.c_str()), 0);
    // A full queue ends in a timeout and not in an endless wait. Unlink_File then treats it like
    // any other failure and removes the file itself.
    EXPECT_EQ(Recycle_Unlink(second.c_str()), -ETIMEDOUT);
    EXPECT_EQ(Unlink_File(second.c_str()), 0);
    EXPECT_FALSE(Exists(second));
    EXPECT_GT(squatter.Stop(), 0);
}

TEST_F(RecycledService, IdleClientsOfAnotherUserDelayNobody) {
    NobodyLoop idle(HoldAfter([] {
                        // The connections send nothing, and their descriptors are not closed, so
                        // the service has to keep working beside clients that stay silent.
                        for (int i = 0; i < 24; ++i) ConnectToBin();
                    }),
                    1000000);
    idle.WaitStarted();
    mkdir((strShare + "/sync").c_str(), 0755);
    WriteTextFile(strShare + "/sync/a.txt", "a");
    LocalFS fs(strShare + "/sync");
    EXPECT_TRUE(fs.Delete("/a.txt")->IsDeleted());
    // A fallback to unlink would also report the file as deleted. Only the copy in the bin shows
    // that the service answered in time.
    EXPECT_EQ(ReadTextFile(strShare + "/#Recycle/sync/a.txt"), "a");
    EXPECT_GT(idle.Stop(), 0);
}

// While the walk runs, another user swaps a folder for a link out of the share. The bin
// refuses the linked paths; the files then stay where they are, and nothing outside changes.
TEST_F(RecycledService, FolderSwappedForALinkDuringTheWalkLosesNoFile) {
    constexpr int kFiles = 100, kRounds = 3;
    chmod(dir.Path().c_str(), 0755);
    TempDir outside;
    for (int i = 0; i < kFiles; ++i) WriteTextFile(outside / ("f" + std::to_string(i)), "outside");
    std::string sync = strShare + "/sync";
    mkdir(sync.c_str(), 0755);
    // The other user can rename entries only in folders it may write to, so it is made the owner
    // of this one and of the two folders of each round.
    ASSERT_EQ(chown(sync.c_str(), kNobody, kNobody), 0);
    LocalFS fs(sync);
    for (int round = 0; round < kRounds; ++round) {
        std::string a = sync + "/A" + std::to_string(round), b = a + "/B";
        for (const std::string& folder : {a, b}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            chown(folder.c_str(), kNobody, kNobody);
        }
        for (int i = 0; i < kFiles; ++i) {
            // The round is part of the name, as in r0f5 and r1f5. The leading "r" also sets these
            // files apart from the "f" files outside the share.
            WriteTextFile(b + "/r" + std::to_string(round) + "f" + std::to_string(i), "inside");
        }
        std::string away = b + ".away", out = outside.Path();
        NobodyLoop attacker(
            [=] {
                // One round moves B aside, puts a link to the outside folder in its place, and
                // undoes both. A walk can thus meet the real folder, the link or nothing at all
                // under the same path.
                rename(b.c_str(), away.c_str());
                symlink(out.c_str(), b.c_str());
                unlink(b.c_str());
                rename(away.c_str(), b.c_str());
            },
            1000000);
        attacker.WaitStarted();
        try {
            // The deletion may succeed or throw, depending on where the swap hits it. Both are
            // accepted, as the counts below decide.
            fs.Delete("/A" + std::to_string(round));
        } catch (const std::system_error&) {
        }
        EXPECT_GT(attacker.Stop(), 0);
    }
    // Every file is in the bin or still in the tree.
    int kept = 0;
    // The walk covers the tree and the bin, which both lie in the share, and by default does not
    // enter linked folders. Expected are 100 * 3 = 300 files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(strShare)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] == 'r') ++kept;
    }
    EXPECT_EQ(kept, kFiles * kRounds);
    int outsideFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outside.Path())) {
        // Content is checked as well as number, so a file outside that was overwritten would be
        // noticed too.
        EXPECT_EQ(ReadTextFile(entry.path().string()), "outside");
        ++outsideFiles;
    }
    EXPECT_EQ(outsideFiles, kFiles);
}

// A user without a "home"."users" entry has the home folder of the user database, and its
// bin with it.
TEST_F(RecycledService, HomeFromTheUserDatabaseKeepsItsBin) {
    struct passwd* record = getpwuid(kNobody);
    if (!record) GTEST_SKIP() << "no nobody user";
    std::string home = record->pw_dir;
    // The test creates this folder and removes it with all its contents, so it must not go on when
    // one is already there.
    if (home.empty() || home == "/" || Exists(home)) GTEST_SKIP() << home << " exists already";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // Its destructor also runs when an ASSERT leaves the test early. It is set up only after mkdir
    // succeeded, so it removes nothing but the folder made here.
    struct RemoveHome {
        std::string path;
        ~RemoveHome() { std::filesystem::remove_all(path); }
    } removeHome{home};
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    // Replaces the settings of the fixture: no shares and no user entries, just the switch for the
    // bin of home folders.
    app.WritePlatformJson(R"({"home": {"recycle_bin": true}, "shares": []})");

    std::string file = home + "/sync/a.txt";
    char* name = nullptr;
    ASSERT_EQ(Get_Share_Name_From_Path(1, file.c_str(), &name), 0);
    EXPECT_STREQ(name, "Home");
    // The name is handed over to the caller, who releases it with free.
    free(name);
    // Neither the file nor its folder exists yet, so this has to be decided from the path.
    EXPECT_TRUE(Is_Recycle_Enable(file.c_str()));

    mkdir((home + "/sync").c_str(), 0755);
    WriteTextFile(file, "a");
    LocalFS fs(home + "/sync");
    EXPECT_TRUE(fs.Delete("/a.txt")->IsDeleted());
    EXPECT_EQ(ReadTextFile(home + "/#Recycle/sync/a.txt"), "a");
}

}  // namespace
