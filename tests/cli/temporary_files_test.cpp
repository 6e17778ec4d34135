// pendra writes what it was asked to write and nothing else: the NIfTI route,
// the reports and a field map's correction of projects run in memory, with
// no temporary project, map or folder: they work with a TMPDIR that does not
// exist, where no temporary folder can be made. An interrupted run leaves
// none of the temporary files it was writing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bids_fixture.h"
#include "pendra_process.h"

namespace {

using pendra_test::runPendra;
using pendra_test::ScratchDirectory;
using pendra_test::writeFile;

namespace fs = std::filesystem;

// pendra run with TMPDIR set to directory, for it alone.
pendra_test::RunResult runWithTemporaryDirectory(const fs::path& directory,
                                                 const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"TMPDIR=" + directory.string(), PENDRA_EXE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return pendra_test::runProgram("/usr/bin/env", command);
}

TEST(PendraTemporaryFiles, NoneForNiftiImagesReportsOrFieldMaps) {
    const ScratchDirectory work;
    const std::string d = work.path().string();
    ASSERT_EQ(
        runPendra({"phantom", d + "/p", "--size", "24", "20", "10", "--max-displacement", "2"})
            .status,
        0);
    for (const char* name : {"ap", "pa"}) {
        ASSERT_EQ(
            runPendra({"convert", d + "/p/" + name + ".fmr", d + "/" + name + ".nii.gz"}).status,
            0);
    }
    writeFile(work.path() / "ap.json",
              R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05})");
    writeFile(work.path() / "pa.json",
              R"({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05})");

    const ScratchDirectory temporary;
    const fs::path missing = temporary.path() / "missing";
    const std::vector<std::vector<std::string>> commands = {
        {"estimate", d + "/ap.nii.gz", d + "/pa.nii.gz", "--apply", "--derivative", "--report",
         d + "/estimate.html", "--out", d + "/e"},
        {"apply", d + "/e/ap_vdm.nii.gz", d + "/ap.nii.gz", "--report", d + "/apply.html", "--out",
         d + "/a"},
        {"apply", d + "/e/ap_fieldmap.nii.gz", d + "/p/ap.fmr", "--pe", "j-", "--readout-time",
         "0.05"},
        {"estimate", d + "/p/ap.fmr", d + "/p/pa.fmr", "--report", d + "/projects.html"},
    };
    for (const std::vector<std::string>& command : commands) {
        const auto result = runWithTemporaryDirectory(missing, command);
        EXPECT_EQ(result.status, 0) << command[0] << " " << command[1] << "\n"
                                    << testing::PrintToString(result);
        EXPECT_FALSE(fs::exists(missing)) << command[0] << " " << command[1];
    }
    EXPECT_TRUE(fs::exists(d + "/p/ap_undist.fmr"));
    EXPECT_TRUE(fs::exists(d + "/a/ap_undist.nii.gz"));
}

// The names in folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a name in folder holds part.
bool holdsName(const fs::path& folder, const std::string& part) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A long apply interrupted while it writes its output: the temporary file
// goes, the result of an earlier run that the new one was to replace stays
// as it was, and the status is the shell's for a program a signal ended.
TEST(PendraTemporaryFiles, AnInterruptedApplyRemovesItsTemporaryFileAndNothingElse) {
    const ScratchDirectory work;
    const fs::path d = work.path();
    const pendra_test::PhantomSeries phantom = pendra_test::phantomSeries(1, 1, 2.0f, 48, 48, 24);
    pendra_test::writeImage(d / "field.nii.gz", {phantom.truth * 20.0f});
    writeFile(d / "field.json", R"({"Units": "Hz"})");
    // Long enough to be caught while its output is written: 150 volumes.
    pendra_test::writeImage(d / "bold.nii.gz", std::vector<Volume<float>>(150, phantom.up.front()));
    writeFile(d / "bold.json", R"({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05})");
    const std::vector<std::string> apply = {"--threads",
                                            "1",
                                            "apply",
                                            (d / "field.nii.gz").string(),
                                            (d / "bold.nii.gz").string(),
                                            "--out",
                                            d / "out",
                                            "--force"};
    const pendra_test::RunResult first = runPendra(apply);
    ASSERT_EQ(first.status, 0) << testing::PrintToString(first);
    const std::string earlier = pendra_test::readFile(d / "out/bold_undist.nii.gz");

    struct Case {
        int signal;
        const char* name;
    };
    for (const Case& interruption : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(interruption.name);
        const pid_t child =
            pendra_test::startToFiles(PENDRA_EXE, apply, work / "stdout", work / "stderr");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!holdsName(d / "out", ".tmp-") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(holdsName(d / "out", ".tmp-")) << "no temporary file appeared";
        kill(child, interruption.signal);
        EXPECT_EQ(pendra_test::waitFor(child), 128 + interruption.signal);
        EXPECT_EQ(namesIn(d / "out"), std::vector<std::string>{"bold_undist.nii.gz"});
        EXPECT_TRUE(pendra_test::readFile(d / "out/bold_undist.nii.gz") == earlier);
    }
}

}  // namespace
