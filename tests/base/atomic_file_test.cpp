#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

std::vector<std::string> TempNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename());
    }
    return names;
}

// The pid of a process that has ended.
pid_t DeadPid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// Two threads replace one file over and over while a third reads it: every write succeeds
// and every read finds one whole version.
TEST(AtomicFile, ConcurrentWritersOfOnePathNeverTearIt) {
    TempDir dir;
    const std::string path = dir / "failed.list";
    constexpr size_t kSize = 1 << 20;
    const std::string versions[2] = {std::string(kSize, 'a'), std::string(kSize, 'b')};
    WriteFileAtomically(path, versions[0]);

    std::atomic<bool> bStop{false};
    std::atomic<int> iBadReads{0};
    std::atomic<int> iReads{0};
    std::thread reader([&] {
        while (!bStop) {
            const std::string text = ReadTextFile(path);
            if (text != versions[0] && text != versions[1]) ++iBadReads;
            ++iReads;
        }
    });
    std::atomic<int> iFailures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                try {
                    WriteFileAtomically(path, versions[w]);
                } catch (const std::exception&) {
                    ++iFailures;
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    bStop = true;
    reader.join();
    EXPECT_EQ(iFailures, 0);
    EXPECT_EQ(iBadReads, 0) << "of " << iReads << " reads";
    EXPECT_TRUE(TempNames(dir.Path()).empty());
}

TEST(AtomicFile, OnlyTemporariesOfEndedWritersAreRemoved) {
    TempDir dir;
    const std::string path = dir / "user_info.json";
    const std::string dead = std::to_string(DeadPid());
    const std::vector<std::string> kept = {
        "user_info.json_" + std::to_string(getppid()) + "_7_1.tmp",  // a running writer
        "user_info.json_" + std::to_string(getpid()) + "_9_3.tmp",   // another thread of ours
        "other.json_" + dead + "_1_1.tmp",                           // another file's
        "user_info.json_" + dead + ".tmp",                           // not of this form
    };
    for (const auto& name : kept) WriteTextFile(dir / name, "in progress");
    WriteTextFile(dir / ("user_info.json_" + dead + "_1_1.tmp"), "left by a crash");

    WriteFileAtomically(path, "{}");
    EXPECT_EQ(ReadTextFile(path), "{}");
    std::vector<std::string> names = TempNames(dir.Path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : kept) EXPECT_EQ(ReadTextFile(dir / name), "in progress");
}

TEST(AtomicFile, FailedRenameLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    try {
        WriteFileAtomically(dir / "folder", "x");
        FAIL() << "a rename onto a folder must fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EISDIR);
        EXPECT_EQ(std::string(error.what()).rfind("Rename failed.: ", 0), 0u);
    }
    EXPECT_TRUE(TempNames(dir.Path()).empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

}  // namespace
