// pendra writes what it was asked to write and nothing else: the NIfTI route,
// the reports and a field map's correction of projects run in memory, with
// no temporary project, map or folder: they work with a TMPDIR that does not
// exist, where no temporary folder can be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
