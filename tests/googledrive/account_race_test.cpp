#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drive_fixture.h"

namespace {

using AccountRaceTest = DriveTest;

// Two threads read the account fields while a third makes the driver read the account
// again and again; run under ThreadSanitizer, this shows that readers never see a field
// being written.
TEST_F(AccountRaceTest, FieldsReadWhileTheAccountIsReadAgain) {
    SetAccount(R"({"email": "me@example.com", "name": "Me"})");
    Connect();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    auto reader = [&](bool names) {
        while (!done) {
            if (names) {
                EXPECT_EQ(upDrive->GetUserName(), "me@example.com");
            } else {
                EXPECT_EQ(upDrive->GetUserInfo()["email"].ToString(), "me@example.com");
            }
            ++reads;
        }
    };
    std::thread first(reader, true);
    std::thread second(reader, false);
    for (int i = 0; i < 20; ++i) {
        clock.Advance(std::chrono::seconds(301));
        upDrive->GetTotalSpace();
    }
    done = true;
    first.join();
    second.join();
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
