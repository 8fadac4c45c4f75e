// The README shows the example files an operator copies; what it shows must be the files
// themselves, which the install test runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// The fenced blocks whose info string names a file ("```json examples/platform.json"), by
// that name.
std::map<std::string, std::string> ShownFiles(const std::string& readme) {
    std::map<std::string, std::string> shown;
    std::istringstream lines(readme);
    std::string line;
    std::string name;
    std::string block;
    bool inBlock = false;
    while (std::getline(lines, line)) {
        // A fence only counts at the very start of a line, and the same test opens and closes a
        // block. Inside a block the fence ends it whatever text follows the backticks.
        if (line.rfind("```", 0) == 0) {
            if (inBlock) {
                if (!name.empty()) {
                    EXPECT_EQ(shown.count(name), 0u) << name << " is shown twice";
                    shown[name] = block;
                }
                inBlock = false;
                continue;
            }
            inBlock = true;
            block.clear();
            const auto space = line.find(' ');
            // "```json examples/platform.json" gives "examples/platform.json". A fence without a
            // space, such as "```sh", gives an empty name, and its block is dropped when it
            // closes.
            name = space == std::string::npos ? "" : line.substr(space + 1);
            continue;
        }
        // getline strips the newline, so it is put back on each line. The comparison is therefore
        // exact down to the newline at the end of the file.
        if (inBlock) block += line + "\n";
    }
    EXPECT_FALSE(inBlock) << "a block is not closed";
    return shown;
}

TEST(ReadmeExamples, EveryExampleFileIsShownAsItStands) {
    const auto shown = ShownFiles(ReadTextFile(SOURCE_DIR "/README.md"));
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR "/examples")) {
        // The key takes the form the README uses after the fence, a path from the source root.
        files["examples/" + entry.path().filename().string()] = ReadTextFile(entry.path());
    }
    // With no files the loop below would compare nothing and the test would pass.
    ASSERT_FALSE(files.empty());
    for (const auto& [name, text] : files) {
        auto found = shown.find(name);
        if (found == shown.end()) {
            ADD_FAILURE() << name << " is not shown in the README";
        } else {
            EXPECT_EQ(found->second, text) << name << " differs from its copy in the README";
        }
    }
    // The other direction catches a block left in the README after its file was renamed or
    // removed.
    for (const auto& entry : shown) {
        EXPECT_EQ(files.count(entry.first), 1u) << entry.first << " is shown but no such file";
    }
}

}  // namespace
