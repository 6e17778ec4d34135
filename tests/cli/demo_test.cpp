// pendra demo: the whole job on the synthetic pair, judged against the truth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pendra_process.h"

namespace {

using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::ScratchDirectory;
using testing::HasSubstr;

// A smaller head than the default (96 x 96 x 64, up to 5 voxels) keeps the
// test quick under the sanitizers; its displacement is scaled with the grid,
// so that the field is as steep as in the default phantom.
TEST(PendraDemo, FinishesWithAMapMuchCloserToTheTruthThanNoCorrection) {
    ScratchDirectory directory;
    // The displacement follows the grid: 48 is half of 96, so 5 voxels become 2.5.
    const auto result = runPendra(
        {"demo", directory / "demo", "--size", "48", "48", "32", "--max-displacement", "2.5"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("Directory: " + (directory / "demo") + "\n"));
    // The leading newline ties the match to the start of a line, and the text in brackets pins the
    // settings that the demo chooses by itself.
    EXPECT_THAT(result.out, HasSubstr("\nStep 2/3: estimate (transport (per column), summed "
                                      "signal (transport), head motion, every volume)\n"));
    EXPECT_THAT(result.out, HasSubstr("] SSD after applying transport VDM: "));
    EXPECT_THAT(result.out, HasSubstr("Wrote " + (directory / "demo/pa_motion.json") + "\n"));
    EXPECT_THAT(result.out, HasSubstr("\nSummary\n  Time: "));

    // An smatch holds iterators into the searched string, so that string must outlive the reads
    // below; result is a named local for the whole test.
    std::smatch figures;
    // Group 1 is the error of the estimated map and group 2 that of a map of zeros, which stands
    // for no correction.
    const std::regex mapError(
        R"(Map RMSE in the object: ([0-9.]+) voxels \(zero map: ([0-9.]+) voxels)");
    ASSERT_TRUE(std::regex_search(result.out, figures, mapError)) << result.out;
    const double estimated = std::stod(figures[1]);
    const double zero = std::stod(figures[2]);
    // This keeps the ratio below meaningful: if the zero map were already almost right, beating it
    // would prove little. At 0.4 voxels, for instance, the estimate has to stay under 0.06.
    EXPECT_GT(zero, 0.3);
    // About 6 % at this size, 4 % at the default size.
    EXPECT_LT(estimated, 0.15 * zero) << result.out;

    std::smatch rows;
    // Groups 1 and 2 are the two columns of the difference row, groups 3 and 4 those of the
    // correlation row. A better match lowers the first measure and raises the second, so the two
    // comparisons point in opposite directions.
    const std::regex similarity(
        R"(RMS difference +([0-9.]+) +([0-9.]+)\n +correlation +([0-9.]+) +([0-9.]+))");
    ASSERT_TRUE(std::regex_search(result.out, rows, similarity)) << result.out;
    EXPECT_LT(std::stod(rows[2]), std::stod(rows[1]));
    EXPECT_GT(std::stod(rows[4]), std::stod(rows[3]));
    for (const char* name : {"ap.fmr", "pa.fmr", "ap_true_vdm.map", "ap_vdm.map", "pa_vdm.map",
                             "pa_motion.json", "ap_undist.fmr", "pa_undist.fmr"}) {
        EXPECT_TRUE(std::filesystem::exists(directory / ("demo/" + std::string(name)))) << name;
    }
}

// The parameters table of a report page, from its first row to its end.
std::string parametersOf(const std::string& page) {
    const std::string html = readFile(page);
    const std::string::size_type start = html.find("<tr><th>Algorithm</th>");
    // A page without the table gives an empty string, not an exception from substr.
    if (start == std::string::npos) {
        return "";
    }
    // If the closing tag is missing, find returns npos and the huge count is cut to what is left,
    // so the rest of the page is returned.
    return html.substr(start, html.find("</table>", start) - start);
}

TEST(PendraDemo, EstimatesAndReportsAsPendraEstimateDoesWithoutOptions) {
    // Two directories are needed because both runs write files of the same names.
    ScratchDirectory demo, estimate;
    // Both runs get these same words, since comparing their maps byte for byte makes sense only if
    // they start from the same synthetic pair.
    const std::vector<std::string> phantom = {"--size", "24", "24", "12", "--max-displacement",
                                              "1"};
    std::vector<std::string> arguments = {"demo", demo.path().string()};
    arguments.insert(arguments.end(), phantom.begin(), phantom.end());
    const auto shown = runPendra(arguments);
    ASSERT_EQ(shown.status, 0) << testing::PrintToString(shown);

    arguments = {"phantom", estimate.path().string()};
    arguments.insert(arguments.end(), phantom.begin(), phantom.end());
    ASSERT_EQ(runPendra(arguments).status, 0);
    // Only the report is asked for; every setting that affects the estimate is left at its
    // default.
    const auto run = runPendra({"estimate", estimate / "ap.fmr", estimate / "pa.fmr", "--report",
                                estimate / "report.html"});
    ASSERT_EQ(run.status, 0) << testing::PrintToString(run);

    for (const char* name : {"ap_vdm.map", "pa_vdm.map"}) {
        EXPECT_EQ(readFile(demo / name), readFile(estimate / name)) << name;
    }
    const std::string parameters = parametersOf(estimate / "report.html");
    // This also guards the next comparison: parametersOf returns an empty string when it finds no
    // table, and two empty strings would be equal.
    EXPECT_THAT(parameters, HasSubstr("<th>Head motion</th><td>on</td>"));
    EXPECT_EQ(parametersOf(demo / "report.html"), parameters);
}

TEST(PendraDemo, RefusesADirectoryThatHoldsTheMotionOfAnEarlierRun) {
    ScratchDirectory directory;
    // The motion file is a product of the estimate and not of the phantom, so the refusal has to
    // look ahead to what later steps would write.
    const std::string motion = directory.write("pa_motion.json", "kept");
    const auto result = runPendra(
        {"demo", directory.path().string(), "--size", "16", "16", "8", "--max-displacement", "1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("pendra demo: " + motion + " already exists; give --force"));
    EXPECT_EQ(readFile(motion), "kept");
}

TEST(PendraDemo, WithoutADirectoryWorksInAFreshTemporaryOneAndSaysWhich) {
    ScratchDirectory temporary;
    // The variable is set in the test's own process, for pendra to inherit.
    ASSERT_EQ(setenv("TMPDIR", temporary.path().c_str(), 1), 0);
    const auto result = runPendra({"demo", "--size", "24", "24", "12", "--max-displacement", "1"});
    // It is removed before the assertion, which returns on failure and would otherwise leave the
    // variable pointing at this scratch directory for later tests.
    unsetenv("TMPDIR");
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    std::smatch line;
    // The dot does not match a newline, so the group ends with the path on that line.
    ASSERT_TRUE(std::regex_search(result.out, line, std::regex("^Directory: (.*)\n")));
    const std::filesystem::path chosen(line[1].str());
    EXPECT_EQ(chosen.parent_path(), temporary.path());
    EXPECT_THAT(chosen.filename().string(), testing::StartsWith("pendra-demo-"));
    EXPECT_TRUE(std::filesystem::exists(chosen / "ap_undist.fmr"));
}

}  // namespace
