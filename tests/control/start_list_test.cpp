/*
 * Checks how users are added to, removed from and read out of the start list, a JSON array in the
 * file at Get_User_List_Path(). The fixture gives each test its own TestAppDir, so a test begins
 * without a list. The calls work on that file, and the tests compare its raw text, whose spacing
 * tells a rewritten list from an untouched one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/start_list.h"
#include "support/temp_dir.h"

namespace {

class StartList : public testing::Test {
  protected:
    std::string ListText() const { return ReadTextFile(Get_User_List_Path()); }
    bool ListExists() const {
        struct stat st;
        return stat(Get_User_List_Path().c_str(), &st) == 0;
    }

    TestAppDir app;
};

TEST_F(StartList, AddsOnceInOrderAndCreatesAMissingList) {
    AddUserToStartList("alice");
    EXPECT_EQ(ListText(), R"(["alice"])");
    AddUserToStartList("bob");
    AddUserToStartList("alice");
    EXPECT_EQ(ListText(), R"(["alice","bob"])");
    EXPECT_EQ(ReadStartList(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(StartList, RemovesOnlyTheNamedUserAndWritesNothingOtherwise) {
    RemoveUserFromStartList("alice");
    EXPECT_FALSE(ListExists());
    EXPECT_TRUE(ReadStartList().empty());

    // A rewrite prints the array without spaces, so the space still there after carol's removal
    // proves that nothing was written.
    WriteTextFile(Get_User_List_Path(), R"(["alice", "bob"])");
    RemoveUserFromStartList("carol");
    EXPECT_EQ(ListText(), R"(["alice", "bob"])");
    RemoveUserFromStartList("alice");
    EXPECT_EQ(ListText(), R"(["bob"])");
}

// An entry that is not a name belongs to no user: it must fail no user's add or removal,
// and it stays where it is.
TEST_F(StartList, EntriesThatAreNotNamesAreLeftInPlace) {
    // The object has "bob" as a key, yet only the string "bob" counts as the user: the removal
    // below leaves the object alone.
    WriteTextFile(Get_User_List_Path(), R"(["alice", 1, null, {"bob": 2}, "bob"])");
    AddUserToStartList("bob");
    EXPECT_EQ(ListText(), R"(["alice", 1, null, {"bob": 2}, "bob"])");
    AddUserToStartList("carol");
    RemoveUserFromStartList("bob");
    EXPECT_EQ(ListText(), R"(["alice",1,null,{"bob":2},"carol"])");

    std::vector<std::string> others;
    EXPECT_EQ(ReadStartList(&others), (std::vector<std::string>{"alice", "carol"}));
    // The entries come back as text in list order, spaced differently from the file.
    EXPECT_EQ(others, (std::vector<std::string>{"1", "null", "{ \"bob\": 2 }"}));
}

TEST_F(StartList, ListThatIsNotJsonIsRaisedAndLeftUnchanged) {
    WriteTextFile(Get_User_List_Path(), "[\"alice\",");
    EXPECT_THROW(AddUserToStartList("bob"), std::runtime_error);
    EXPECT_THROW(RemoveUserFromStartList("alice"), std::runtime_error);
    EXPECT_THROW(ReadStartList(), std::runtime_error);
    EXPECT_EQ(ListText(), "[\"alice\",");
}

}  // namespace
