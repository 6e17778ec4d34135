// The agreement figures of a corrected pair are the same bits for any number
// of threads, on images large enough that the bright level's sample spans
// several parts.
#include <cstdint>

#include <gtest/gtest.h>

#include "MKLBridge.h"
#include "estimator_test_support.h"
#include "reliability.h"
#include "threads_setting.h"

namespace {

TEST(AssessReliability, GivesTheSameFiguresForAnyThreads) {
    ASSERT_TRUE(InitMKLAccess());
    phantom::Options options;
    options.nx = 64;
    options.ny = 64;
    options.nz = 32;
    options.maxDisplacement = 3.0f;
    const estimator_test::PhantomImages pair = estimator_test::phantomImages(options);
    const Volume<float>& ap = pair.ap;
    const Volume<float>& pa = pair.pa;
    Reliability expected;
    {
        const pendra_test::ThreadsSetting setting("1");
        expected = assessReliability(ap, pa);
    }
    // The uncorrected pair disagrees somewhere.
    ASSERT_GT(expected.disagreement, 0.0);
    for (const char* threads : {"3", static_cast<const char*>(nullptr)}) {
        const pendra_test::ThreadsSetting setting(threads);
        const Reliability figures = assessReliability(ap, pa);
        EXPECT_EQ(figures.ncc, expected.ncc) << (threads ? threads : "all") << " threads";
        EXPECT_EQ(figures.disagreement, expected.disagreement)
            << (threads ? threads : "all") << " threads";
    }
}

}  // namespace
