// The engine under random operations on both sides, on fixed seeds: both sides agree at the
// end and no version a user wrote is lost.

#include <gtest/gtest.h>

#include "engine_model.h"

namespace {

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
// into a folder that was a file locally, retried for good (1401565).
INSTANTIATE_TEST_SUITE_P(Found, RandomSeeds,
                         ::testing::Values<uint64_t>(17, 22, 40, 7059, 7091, 7290, 900002, 910162,
                                                     1401565));

TEST(RandomSeedsUploadOnly, ConvergeWithoutLoss) {
    for (uint64_t seed : {101, 102, 103}) {
        EngineModel::Options options;
        options.iSeed = seed;
        options.bTwoWay = false;
        EngineModel model(options);
        EXPECT_TRUE(model.RunRandom()) << model.Report();
    }
}

}  // namespace
