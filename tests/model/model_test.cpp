// The engine under random operations on both sides, on fixed seeds: both sides agree at the
// end and no version a user wrote is lost.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engine_model.h"

namespace {

// The first line where two traces part, with the line of each.
std::string FirstDifference(const std::string& first, const std::string& second) {
    std::istringstream one(first), two(second);
    std::string a, b;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(one, a));
        const bool moreB = static_cast<bool>(std::getline(two, b));
        if (!moreA && !moreB) return "";
        if (!moreA || !moreB || a != b) {
            return "line " + std::to_string(line) + ":\n  first:  " + (moreA ? a : "(end)") +
                   "\n  second: " + (moreB ? b : "(end)");
        }
    }
}

class RandomSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomSeeds, ConvergeWithoutLoss) {
    EngineModel::Options options;
    options.iSeed = GetParam();
    EngineModel model(options);
    EXPECT_TRUE(model.RunRandom()) << model.Report();
}

INSTANTIATE_TEST_SUITE_P(TwoWay, RandomSeeds, ::testing::Range<uint64_t>(1, 13));
// Seeds that once lost a version or did not converge: an edit judged by the both-changed rule
// after the engine's own move (7290), a move over an edit the index had not heard of (7059),
// an overwrite the rule allowed but looked up at a moved path (17, 40), a conflict name that
// stayed after its name was freed (7091, 900002), and an upload's record or a rename that
// took back the row a file had left (910162), and folder moves crossed on the two sides, of
// which the local one held a new file and could not be moved back (22), and a remote move
// into a folder that was a file locally, retried for good (1401565), a folder the service
// renamed recorded under a conflict name before the engine's rename made it (976000279), and
// a folder deleted and made again, whose deletion was applied late, held as a lost folder
// (978000810).
INSTANTIATE_TEST_SUITE_P(Found, RandomSeeds,
                         ::testing::Values<uint64_t>(17, 22, 40, 7059, 7091, 7290, 900002, 910162,
                                                     1401565, 976000279, 978000810));

TEST(RandomSeedsUploadOnly, ConvergeWithoutLoss) {
    for (uint64_t seed : {101, 102, 103}) {
        EngineModel::Options options;
        options.iSeed = seed;
        options.bTwoWay = false;
        EngineModel model(options);
        EXPECT_TRUE(model.RunRandom()) << model.Report();
    }
}

// A seed replays: a second run of it makes the same operations on both sides, in the same
// order, and the engine logs the same steps, through faults, hooks and restarts. Seeds that
// once failed in one run of a few: the engine's threads took turns as timing had it.
class SeedReplays : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SeedReplays, WithTheSameTrace) {
    if (getenv("TARNWELL_MODEL_TRACE")) GTEST_SKIP() << "the engine's log goes to standard error";
    std::string traces[2];
    bool passed[2] = {false, false};
    for (int run = 0; run < 2; ++run) {
        EngineModel::Options options;
        options.iSeed = GetParam();
        EngineModel model(options);
        passed[run] = model.RunRandom();
        EXPECT_EQ(model.Overruns(), 0) << "a thread held its turn past the bound";
        traces[run] = model.Trace();
    }
    EXPECT_EQ(passed[0], passed[1]);
    EXPECT_EQ(FirstDifference(traces[0], traces[1]), "");
}

INSTANTIATE_TEST_SUITE_P(Found, SeedReplays, ::testing::Values<uint64_t>(813280212, 813280698));

}  // namespace
