/*
 * Gives tests throwaway folders and whole-file text helpers. The application folder is announced
 * through an environment variable, which the whole process shares, so two such folders with
 * overlapping lifetimes must end in reverse order for the right earlier value to come back.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarnwell-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    strPath = pattern;
}

TempDir::~TempDir() {
    // A developer chasing a failure keeps the folders (logs, indexes) to read afterwards.
    if (std::getenv("TARNWELL_KEEP_TEST_DIRS")) {
        fprintf(stderr, "kept %s\n", strPath.c_str());
        return;
    }
    // With an error_code, a failed removal is reported there and does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(strPath, ignored);
}

TestAppDir::TestAppDir() {
    if (const char* previous = std::getenv("TARNWELL_APP_DIR")) {
        bHadPrevious = true;
        strPrevious = previous;
    }
    mkdir((dir.Path() + "/bin").c_str(), 0755);
    mkdir((dir.Path() + "/etc").c_str(), 0755);
    setenv("TARNWELL_APP_DIR", dir.Path().c_str(), 1);
}

TestAppDir::~TestAppDir() {
    // The flag tells a variable that was set but empty from one that was not set at all.
    if (bHadPrevious) {
        setenv("TARNWELL_APP_DIR", strPrevious.c_str(), 1);
    } else {
        unsetenv("TARNWELL_APP_DIR");
    }
}

void TestAppDir::WritePlatformJson(const std::string& text) const {
    WriteTextFile(EtcPath() + "/platform.json", text);
}

void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
