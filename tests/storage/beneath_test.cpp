// Opening beneath a folder descriptor, with openat2 and with the walk that stands in for it
// on kernels without openat2 (shown here by a filter that makes openat2 unknown).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>

#include "base/autofd.h"
#include "base/beneath.h"
#include "support/temp_dir.h"

namespace {

// From now on this process's openat2 fails with ENOSYS, as on a kernel before 5.6.
bool HideOpenat2() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The errno of opening `relative` beneath `root` (0 when it opens).
int OpenCode(const std::string& root, const std::string& relative, bool file) {
    AutoFD top(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    AutoFD opened(file ? OpenFileBeneath(top.fd, relative, O_RDONLY)
                       : OpenFolderBeneath(top.fd, relative));
    return opened.fd >= 0 ? 0 : errno;
}

class Beneath : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(strRoot.c_str(), 0755);
        mkdir((strRoot + "/a").c_str(), 0755);
        WriteTextFile(strRoot + "/a/f.txt", "x");
        symlink("a", (strRoot + "/inside").c_str());
        symlink(dir.Path().c_str(), (strRoot + "/out").c_str());
    }

    struct Case {
        const char* relative;
        bool bFile;
        int iWithOpenat2;
        int iWithWalk;
    };
    // Folders never pass a link; a file may be reached through one that stays inside, but
    // the walk cannot tell, so it follows none.
    const std::vector<Case> cases = {
        {"", false, 0, 0},
        {"/a", false, 0, 0},
        {"a/f.txt", false, ENOTDIR, ENOTDIR},
        {"missing", false, ENOENT, ENOENT},
        {"inside", false, ELOOP, ELOOP},
        {"out", false, ELOOP, ELOOP},
        {"a/../..", false, EXDEV, EXDEV},
        {"a/f.txt", true, 0, 0},
        {"inside/f.txt", true, 0, ELOOP},
        {"out/root/a/f.txt", true, EXDEV, ELOOP},
        {"../root/a/f.txt", true, EXDEV, EXDEV},
    };

    TempDir dir;
    std::string strRoot = dir / "root";
};

TEST_F(Beneath, Openat2KeepsOpensInside) {
    for (const Case& c : cases) {
        EXPECT_EQ(OpenCode(strRoot, c.relative, c.bFile), c.iWithOpenat2) << c.relative;
    }
}

TEST_F(Beneath, TheWalkWithoutOpenat2KeepsOpensInside) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!HideOpenat2()) _exit(100);
        int failures = 0;
        for (const Case& c : cases) {
            if (OpenCode(strRoot, c.relative, c.bFile) != c.iWithWalk) ++failures;
        }
        _exit(failures);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that differ";
}

}  // namespace
