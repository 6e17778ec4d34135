// The --report option of pendra estimate and pendra apply: the page is
// written where asked, states what was run, leaves nothing else behind, and
// without the option every printed line and written file stays as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pendra_process.h"

namespace {

using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::ScratchDirectory;
using testing::HasSubstr;

namespace fs = std::filesystem;

// Gives bare file names, without the directory, so listings of two different scratch directories
// can be compared as sets. Directory order is unspecified, and the set removes it from the
// comparison.
std::set<std::string> filesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Makes the output of two runs comparable: the pattern removes stamps such as "[ 1.25 s] " with
// the space after them, and each mention of the run's own directory becomes "DIR". The directory
// must not be empty, since an empty string is found at every position and the loop would never
// end.
std::string withoutTimes(const std::string& out, const std::string& directory) {
    std::string text = std::regex_replace(out, std::regex(R"(\[ *[0-9]+\.[0-9]{2} s\] )"), "");
    std::string::size_type at;
    while ((at = text.find(directory)) != std::string::npos) {
        text.replace(at, directory.size(), "DIR");
    }
    return text;
}

// The extra arguments go last, after the fixed 32 x 24 x 16 grid. ASSERT_EQ needs a function that
// returns void, and a failure leaves this helper only; the calling test goes on.
void makePhantom(const ScratchDirectory& directory, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {
        "phantom", directory.path().string(), "--size", "32", "24",
        "16",      "--max-displacement",      "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ASSERT_EQ(runPendra(arguments).status, 0);
}

TEST(PendraReport, EstimateWritesThePageAndNothingElseAndChangesNoOtherOutput) {
    // Two directories with phantoms made by the same arguments, so that the report option is the
    // one difference between the runs.
    ScratchDirectory plain, reported;
    makePhantom(plain);
    makePhantom(reported);
    const auto without =
        runPendra({"estimate", plain / "ap.fmr", plain / "pa.fmr", "--fast", "--volume-pa", "0"});
    const std::string page = reported / "quality.html";
    const auto with = runPendra({"estimate", reported / "ap.fmr", reported / "pa.fmr", "--fast",
                                 "--volume-pa", "0", "--report", page});
    ASSERT_EQ(without.status, 0) << testing::PrintToString(without);
    ASSERT_EQ(with.status, 0) << testing::PrintToString(with);
    EXPECT_EQ(with.err, "");
    // The one extra line must come at the very end. The page lies in the reported directory, so
    // its path also turns into "DIR/quality.html".
    EXPECT_EQ(withoutTimes(with.out, reported.path().string()),
              withoutTimes(without.out, plain.path().string()) + "Wrote DIR/quality.html\n");
    for (const char* map : {"ap_vdm.map", "pa_vdm.map"}) {
        EXPECT_EQ(readFile(plain / map), readFile(reported / map)) << map;
    }
    // The run without a report supplies the expected listing, so a temporary file or an image left
    // beside the page would fail here.
    std::set<std::string> expected = filesIn(plain.path());
    expected.insert("quality.html");
    EXPECT_EQ(filesIn(reported.path()), expected);

    const std::string html = readFile(page);
    EXPECT_THAT(html, HasSubstr("<title>Distortion correction report</title>"));
    EXPECT_THAT(html, HasSubstr("pendra estimate \u00b7 " + (reported / "ap.fmr") + " and " +
                                (reported / "pa.fmr")));
    EXPECT_THAT(html, HasSubstr("<th>Algorithm</th><td>fast (column-wise)</td>"));
    EXPECT_THAT(html, HasSubstr("<td>32 \u00d7 24 \u00d7 16</td>"));
    EXPECT_THAT(html, HasSubstr("not checked"));
    EXPECT_THAT(html, HasSubstr("id=\"img-after-pa-sagittal\""));
}

TEST(PendraReport, AReportThatCannotBeWrittenFailsNamingTheFileAndTheReason) {
    ScratchDirectory directory;
    makePhantom(directory);
    // The directory "missing" is never made, so opening the page fails with the system's own
    // message.
    const std::string page = directory / "missing/quality.html";
    const auto result = runPendra(
        {"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast", "--report", page});
    // Status 1 stands for a failure while running; refused arguments give 2, as in the next test.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "pendra estimate: cannot write the report " + page + ": No such file or directory\n");
    // The map is already on disk when the page fails, and it stays there.
    EXPECT_TRUE(fs::exists(directory / "ap_vdm.map"));
}

TEST(PendraReport, AReportOverAnInputIsRefusedBeforeAnythingIsWritten) {
    ScratchDirectory directory;
    makePhantom(directory);
    // The data file is not named among the arguments, only its project pa.fmr is, so the check has
    // to cover the files a project refers to as well.
    const std::string input = directory / "pa.stc";
    const std::string before = readFile(input);
    const auto result = runPendra(
        {"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast", "--report", input});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "pendra estimate: this would write over its input " + input +
                              " (see 'pendra estimate --help')\n");
    EXPECT_EQ(readFile(input), before);
    // No map either: the refusal comes before the estimate, not when the page is due.
    EXPECT_FALSE(fs::exists(directory / "ap_vdm.map"));
}

TEST(PendraReport, TheDemoDoesNotReplaceAnEarlierReportWithoutForce) {
    ScratchDirectory directory;
    // The command below has no --report, so this name has to match the page the demo writes by
    // default.
    const std::string page = directory.write("report.html", "kept");
    const auto result = runPendra(
        {"demo", directory.path().string(), "--size", "16", "16", "8", "--max-displacement", "1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("pendra demo: " + page + " already exists; give --force"));
    EXPECT_EQ(readFile(page), "kept");
}

TEST(PendraReport, ApplyShowsTheFirstMiddleAndLastVolumeOfEachSeries) {
    ScratchDirectory directory;
    // Four volumes, 0 to 3, tell the middle one apart: volume 1 is shown and volume 2 is not.
    makePhantom(directory, {"--volumes", "4"});
    const std::string page = directory / "apply.html";
    const auto result =
        runPendra({"apply", directory / "ap_true_vdm.map", directory / "ap.fmr", "--report", page});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    // The two lines must follow each other directly, the page after the corrected data.
    EXPECT_THAT(result.out,
                HasSubstr("Wrote " + (directory / "ap_undist.stc") + "\nWrote " + page + "\n"));
    const std::string html = readFile(page);
    // A sample of the series, volume, before or after, and plane combinations, not the whole set.
    for (const char* id :
         {"img-series-1-volume-0-before-axial", "img-series-1-volume-1-after-axial",
          "img-series-1-volume-3-after-sagittal", "img-map-coronal"}) {
        EXPECT_THAT(html, HasSubstr(std::string("id=\"") + id + "\"")) << id;
    }
    // The closing hyphen ends the index, so the text matches volume 2 alone.
    EXPECT_THAT(html, testing::Not(HasSubstr("volume-2-")));
    EXPECT_THAT(html,
                HasSubstr("<td>Map</td><td class=\"path\">" + (directory / "ap_true_vdm.map")));
}

}  // namespace
