#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Installs a log file for the test and takes it away again.
class LogFileScope {
  public:
    explicit LogFileScope(FILE* file) {
        std::lock_guard<std::recursive_mutex> guard(log_mutex);
        pLogFile = file;
    }
    ~LogFileScope() {
        std::lock_guard<std::recursive_mutex> guard(log_mutex);
        if (pLogFile) fclose(pLogFile);
        pLogFile = nullptr;
    }
};

const std::regex kHeader(R"(\[/log_test\.cpp:\s*\d{2,}\]-\[\d{2}:\d{2}:\d{2}\]:\[\d+\]->\t)");

}  // namespace

TEST(Log, HeaderOnStandardErrorAndFileAlike) {
    TempDir dir;
    LogCapture capture;
    LogFileScope scope(fopen((dir / "log.txt").c_str(), "w"));
    LogPrintf("hello %d\n", 7);
    LogPrintf("no newline");
    LogPrintf("next\n");

    std::string err = capture.Text();
    std::string file = ReadTextFile(dir / "log.txt");
    EXPECT_EQ(err, file);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(err, match, kHeader));
    EXPECT_EQ(match.position(0), 0);
    EXPECT_NE(err.find("hello 7\n"), std::string::npos);
    // A message without its newline runs into the next header.
    EXPECT_NE(err.find("no newline[/log_test.cpp:"), std::string::npos);
}

TEST(Log, SourceFieldAndLineWidth) {
    LogCapture capture;
#line 7 "some/dir/file.cpp"
    LogPrintf("x\n");
#line 9 "plain.cpp"
    LogPrintf("y\n");
#line 44 "log_test.cpp"
    std::string text = capture.Text();
    EXPECT_NE(text.find("[/file.cpp:   7]-["), std::string::npos);
    EXPECT_NE(text.find("[plain.cpp:   9]-["), std::string::npos);
}

TEST(Log, FileRewindsPastTheBound) {
    TempDir dir;
    LogCapture capture;
    const std::string path = dir / "log.txt";
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    LogFileScope scope(file);

    // Sparse file: start just short of the bound so that one entry lands exactly on it.
    LogPrintf("probe\n");
    long entry = ftell(file);
    ASSERT_EQ(fseek(file, kLogFileBound - entry, SEEK_SET), 0);
    LogPrintf("probe\n");  // same length: ends exactly at the bound, no rewind
    EXPECT_EQ(ftell(file), kLogFileBound);
    LogPrintf("past the bound\n");  // written whole past the bound, then rewound
    EXPECT_EQ(ftell(file), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_GT(before.st_size, kLogFileBound);
    LogPrintf("newest\n");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);  // overwritten, not truncated

    // The newest entry starts the file; the older text behind it stays until overwritten.
    FILE* reader = fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char head[128] = {};
    ASSERT_GT(fread(head, 1, sizeof(head) - 1, reader), 0u);
    EXPECT_NE(std::string(head).find("newest\n"), std::string::npos);
    char tail[128] = {};
    ASSERT_EQ(fseek(reader, -static_cast<long>(sizeof(tail) - 1), SEEK_END), 0);
    size_t tailSize = fread(tail, 1, sizeof(tail) - 1, reader);
    fclose(reader);
    EXPECT_NE(std::string(tail, tailSize).find("past the bound\n"), std::string::npos);
}

TEST(Log, FileInErrorFallsBackToStandardError) {
    TempDir dir;
    WriteTextFile(dir / "ro.txt", "");
    LogCapture capture;
    LogFileScope scope(fopen((dir / "ro.txt").c_str(), "r"));  // writes to it fail
    LogPrintf("first\n");
    LogPrintf("second\n");
    EXPECT_NE(capture.Text().find("second\n"), std::string::npos);
    EXPECT_EQ(ReadTextFile(dir / "ro.txt"), "");
}
