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
