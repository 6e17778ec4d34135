// pendra demo: the whole job on the synthetic pair, judged against the truth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "pendra_process.h"

namespace {

using pendra_test::runPendra;
using pendra_test::ScratchDirectory;
using testing::HasSubstr;

// A smaller head than the default (96 x 96 x 64, up to 5 voxels) keeps the
// test quick under the sanitizers; its displacement is scaled with the grid,
// so that the field is as steep as in the default phantom.
TEST(PendraDemo, FinishesWithAMapMuchCloserToTheTruthThanNoCorrection) {
    ScratchDirectory directory;
    const auto result = runPendra(
        {"demo", directory / "demo", "--size", "48", "48", "32", "--max-displacement", "2.5"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("Directory: " + (directory / "demo") + "\n"));
    EXPECT_THAT(result.out,
                HasSubstr("Step 2/3: estimate (full algorithm, NCC, Jacobian modulation)\n"));
    EXPECT_THAT(result.out, HasSubstr("] Starting local optimizations\n"));
    EXPECT_THAT(result.out, HasSubstr("\nSummary\n  Time: "));

    std::smatch figures;
    const std::regex mapError(
        R"(Map RMSE in the object: ([0-9.]+) voxels \(zero map: ([0-9.]+) voxels)");
    ASSERT_TRUE(std::regex_search(result.out, figures, mapError)) << result.out;
    const double estimated = std::stod(figures[1]);
    const double zero = std::stod(figures[2]);
    EXPECT_GT(zero, 0.3);
    // About 22 % at this size, 9 % at the default size.
    EXPECT_LT(estimated, 0.4 * zero) << result.out;

    std::smatch rows;
    const std::regex similarity(
        R"(RMS difference +([0-9.]+) +([0-9.]+)\n +correlation +([0-9.]+) +([0-9.]+))");
    ASSERT_TRUE(std::regex_search(result.out, rows, similarity)) << result.out;
    EXPECT_LT(std::stod(rows[2]), std::stod(rows[1]));
    EXPECT_GT(std::stod(rows[4]), std::stod(rows[3]));
    for (const char* name : {"ap.fmr", "pa.fmr", "ap_true_vdm.map", "ap_vdm.map", "pa_vdm.map",
                             "ap_undist.fmr", "pa_undist.fmr"}) {
        EXPECT_TRUE(std::filesystem::exists(directory / ("demo/" + std::string(name)))) << name;
    }
}

TEST(PendraDemo, WithoutADirectoryWorksInAFreshTemporaryOneAndSaysWhich) {
    ScratchDirectory temporary;
    ASSERT_EQ(setenv("TMPDIR", temporary.path().c_str(), 1), 0);
    const auto result = runPendra({"demo", "--size", "24", "24", "12", "--max-displacement", "1"});
    unsetenv("TMPDIR");
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    std::smatch line;
    ASSERT_TRUE(std::regex_search(result.out, line, std::regex("^Directory: (.*)\n")));
    const std::filesystem::path chosen(line[1].str());
    EXPECT_EQ(chosen.parent_path(), temporary.path());
    EXPECT_THAT(chosen.filename().string(), testing::StartsWith("pendra-demo-"));
    EXPECT_TRUE(std::filesystem::exists(chosen / "ap_undist.fmr"));
}

}  // namespace
