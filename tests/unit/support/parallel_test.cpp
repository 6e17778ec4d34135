// The parallel loops cover their range once, also when asked for more
// threads than the hardware has: they then run on as many as it has, without
// the threading library's warning on the standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "threads_setting.h"

namespace {

TEST(ParallelLoops, AskedForMoreThreadsThanTheHardwareHasCoverTheRangeAndPrintNothing) {
    const pendra_test::ThreadsSetting setting("4096");
    constexpr int kCount = 4000;
    std::vector<int> loopCovered(kCount, 0);
    std::vector<int> producedCovered(kCount, 0);
    testing::internal::CaptureStderr();
    parallel::forRange(kCount, 1, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            ++loopCovered[i];
        }
    });
    parallel::forProducedRange(
        [](const parallel::ReadyItems& ready) {
            for (int count = 100; count <= kCount; count += 100) {
                ready(count);
            }
        },
        10,
        [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                ++producedCovered[i];
            }
        });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loopCovered, std::vector<int>(kCount, 1));
    EXPECT_EQ(producedCovered, std::vector<int>(kCount, 1));
}

// A limit holds for the work started while it lives and nests; a limit of 0
// keeps the one in force; PENDRA_THREADS is only the default under them.
TEST(ThreadLimit, SetsTheThreadCountForItsLifetimeAndNests) {
    ASSERT_EQ(setenv("PENDRA_THREADS", "5", 1), 0);
    EXPECT_EQ(parallel::threadCount(), 5);
    {
        const parallel::ThreadLimit outer(3);
        EXPECT_EQ(parallel::threadCount(), 3);
        {
            const parallel::ThreadLimit unchanged(0);
            EXPECT_EQ(parallel::threadCount(), 3);
            const parallel::ThreadLimit inner(1);
            EXPECT_EQ(parallel::threadCount(), 1);
        }
        EXPECT_EQ(parallel::threadCount(), 3);
    }
    EXPECT_EQ(parallel::threadCount(), 5);
    ASSERT_EQ(unsetenv("PENDRA_THREADS"), 0);
    const parallel::ThreadLimit two(2);
    EXPECT_EQ(parallel::threadCount(), 2);
}

}  // namespace
