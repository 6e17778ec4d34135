// Nothing lost, nothing misleading, through the built plug-in: hostile inputs
// and a full disk for the apply and estimate tasks, each with the message box
// it shows, the inputs unchanged byte for byte, and exactly the outputs that
// should exist afterwards (whole files only, no temporary ones left).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "plugin_fixture.h"
#include "task_fixture.h"

namespace {

using pendra_test::Extents;
using pendra_test::PluginTest;
using pendra_test::ProjectContent;
using pendra_test::ProjectKind;
using pendra_test::ScratchDirectory;

namespace fs = std::filesystem;

// 32 x 32 x 8 voxels: a data file of 32768 bytes.
const Extents kExtents{32, 32, 8};

// Each voxel is x + 2y + z, so the values run from 0 to 31 + 62 + 7 = 100 and differ along every
// axis. The project holds a single volume, and each call builds the same content again.
ProjectContent project() {
    ProjectContent content;
    content.extents = kExtents;
    content.volumes.push_back(
        pendra_test::makeVoxels(kExtents, [](int x, int y, int z) { return x + 2.0f * y + z; }));
    return content;
}

// One row of the table at the end of this file. The rows fill it by position, so adding or moving
// a field means changing every PluginFaultCase there.
struct PluginFaultCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores, as GoogleTest requires.
    const char* name;
    // Writes what the task reads into the directory.
    std::function<void(const ScratchDirectory&)> prepare;
    std::string task;
    // String parameters; "@" stands for the directory.
    std::map<std::string, std::string> strings;
    // Passed on as they are, without the "@" expansion the strings get.
    std::map<std::string, int> integers;
    // The order and number of boxes count too; an empty list means that no box may appear.
    std::vector<std::string> boxes;  // exact; "N" for a source line number
    // Files compared byte for byte before and after the task. They must exist once prepare has
    // run.
    std::vector<std::string> kept;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // In bytes, and in force only while the task runs; nullopt runs it without a limit.
    std::optional<rlim_t> fileSizeLimit;
};

// GoogleTest prints the parameter of a failing test through this operator; without it the report
// would show a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const PluginFaultCase& c) {
    return out << c.name;
}

// Replaces every "@", so with directory /d the text "@/a.fmr\n@/b.fmr" becomes
// "/d/a.fmr\n/d/b.fmr".
std::string expand(const std::string& text, const std::string& directory) {
    return std::regex_replace(text, std::regex("@"), directory);
}

// Ends each text with a newline, so an empty list gives an empty string. The line number after
// distcor.cpp becomes N (distcor.cpp:120 turns into distcor.cpp:N), which keeps the expected text
// valid when that source is edited. A text that already has N passes through unchanged.
std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) {
        all +=
            std::regex_replace(text, std::regex(R"(distcor\.cpp:[0-9]+)"), "distcor.cpp:N") + "\n";
    }
    return all;
}

class PluginFault : public PluginTest, public testing::WithParamInterface<PluginFaultCase> {};

TEST_P(PluginFault, ShowsItsMessageKeepsTheInputsAndLeavesOnlyWholeOutputs) {
    const PluginFaultCase& c = GetParam();
    ScratchDirectory dir;
    const std::string directory = dir.path().string();
    // The inputs are written before any size limit applies, as a data file of 32768 bytes would
    // not fit under the 8192 used below.
    c.prepare(dir);
    std::map<std::string, std::string> before;
    // Taken after prepare and before the plug-in gets its parameters, so these are the contents
    // the task starts from.
    for (const std::string& name : c.kept) {
        before[name] = pendra_test::readFile(dir / name);
    }
    talvern::PluginInstance plugin = readyPlugin();
    // The scratch directory is known only at run time, so the "@" in the table is filled in here.
    for (const auto& [name, value] : c.strings) {
        talvern::setStringParameter(name, expand(value, directory));
    }
    for (const auto& [name, value] : c.integers) {
        talvern::setIntParameter(name, value);
    }
    talvern::setDocumentExtents(kExtents.nx, kExtents.ny, kExtents.nz);

    // The box texts are gathered inside the lambda, so the run with a limit and the run without
    // one hand back the same kind of result.
    const auto run = [&] {
        plugin.execute(c.task);
        return joined(pendra_test::boxTexts());
    };
    const std::string boxes =
        c.fileSizeLimit ? pendra_test::runWithFileSizeLimit(*c.fileSizeLimit, run) : run();

    // The expected texts get the real directory and then go through joined like the shown ones, so
    // both sides have the same form.
    std::vector<std::string> expected;
    for (const std::string& box : c.boxes) {
        expected.push_back(expand(box, directory));
    }
    EXPECT_EQ(boxes, joined(expected));
    // EXPECT rather than ASSERT, so one changed file does not hide the state of the others.
    for (const std::string& name : c.kept) {
        EXPECT_EQ(pendra_test::readFile(dir / name), before[name]) << name;
    }
    for (const std::string& name : c.present) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    for (const std::string& name : c.absent) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // Looks at the whole directory instead of a list of names, so a leftover temporary file is
    // caught whatever output it belonged to.
    for (const std::string& name : pendra_test::fileNames(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

// Two projects with equal content and a constant map of 0.5 with the same extents. The cases start
// from this valid set and then spoil one thing.
void pairWithMap(const ScratchDirectory& dir) {
    pendra_test::writeProject(dir, ProjectKind::Fmr, "a", project());
    pendra_test::writeProject(dir, ProjectKind::Fmr, "b", project());
    talvern::saveMapFile(dir / "a_vdm.map",
                         pendra_test::makeMap(kExtents, [](int, int, int) { return 0.5f; }));
}

// The files pairWithMap leaves in the directory.
const std::vector<std::string> kInputs = {"a.fmr", "a.stc", "b.fmr", "b.stc", "a_vdm.map"};

// apply_to_input is 1 so that the estimate goes on to write the undistorted copies, which is where
// the size limit stops it.
const std::map<std::string, int> kFastEstimateWithApply = {
    {"volume0", 0},         {"volume1", 0},       {"rllr", 0},
    {"use_ic", 0},          {"use_ssd", 1},       {"apply_to_input", 1},
    {"save_derivative", 0}, {"fast_algorithm", 1}};

// The last argument names each test after its case instead of its index, so a single case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginFault,
    testing::Values(
        // A full disk: neither the copy's header nor its data file appears,
        // and an older copy of the data file stays untouched.
        PluginFaultCase{"ApplyOnAFullDisk",
                        [](const ScratchDirectory& dir) {
                            // The limit of 8192 bytes is a quarter of a data file, so writing the
                            // first copy fails partway. The single box and the absent b_undist
                            // files show that the task stops there and does not go on to b.
                            pairWithMap(dir);
                            // Listed among the kept files, so a failed write must leave these 13
                            // bytes as they were.
                            pendra_test::writeFile(dir / "a_undist.stc", "an older copy");
                        },
                        "apply",
                        {{"vdm", "@/a_vdm.map"}, {"files", "@/a.fmr\n@/b.fmr"}},
                        {{"rllr", 0}},
                        {"Error: Failed writing @/a_undist.stc: File too large"},
                        {"a.fmr", "a.stc", "b.fmr", "b.stc", "a_vdm.map", "a_undist.stc"},
                        {},
                        {"a_undist.fmr", "b_undist.fmr", "b_undist.stc"},
                        8192},
        PluginFaultCase{"EstimateWithApplyOnAFullDisk",
                        pairWithMap,
                        "estimate",
                        {{"file0", "@/a.fmr"}, {"file1", "@/b.fmr"}},
                        kFastEstimateWithApply,
                        {"Error: Failed writing @/a_undist.stc: File too large"},
                        kInputs,
                        {},
                        {"a_undist.fmr", "a_undist.stc", "b_undist.fmr", "b_undist.stc"},
                        8192},
        // The specified texts stay as they are; pendra adds what they lack.
        PluginFaultCase{"ApplyWithAFileThatIsNotAMap",
                        [](const ScratchDirectory& dir) {
                            // The valid a_vdm.map is there as well, but the vdm parameter names
                            // the notes file.
                            pairWithMap(dir);
                            pendra_test::writeFile(dir / "notes_vdm.map", "notes");
                        },
                        "apply",
                        {{"vdm", "@/notes_vdm.map"}, {"files", "@/a.fmr"}},
                        {{"rllr", 0}},
                        {"Error: assertion failure (plugin/src/distcor.cpp:N): slices != nullptr"},
                        {"a.fmr", "a.stc", "notes_vdm.map"},
                        {},
                        {"a_undist.fmr", "a_undist.stc"},
                        std::nullopt},
        PluginFaultCase{
            "ApplyToAnEmptyHeader",
            [](const ScratchDirectory& dir) {
                pairWithMap(dir);
                // With no Prefix to read, the data file's name comes out as just ".stc", which is
                // the path in the expected box.
                pendra_test::writeFile(dir / "empty.fmr", "");
            },
            "apply",
            {{"vdm", "@/a_vdm.map"}, {"files", "@/empty.fmr"}},
            {{"rllr", 0}},
            {"Error: Failed opening STC for reading: @/.stc (the header @/empty.fmr has no usable "
             "Prefix)"},
            {"empty.fmr", "a_vdm.map"},
            {},
            {"empty_undist.fmr", "empty_undist.stc"},
            std::nullopt},
        PluginFaultCase{"ApplyWithAMapOfAnotherSize",
                        [](const ScratchDirectory& dir) {
                            // The small map has the same 8 slices and differs only in plane, 16 x
                            // 16 against 32 x 32, so a comparison of slice counts alone would let
                            // it through.
                            pairWithMap(dir);
                            talvern::saveMapFile(
                                dir / "small_vdm.map",
                                pendra_test::makeMap(Extents{16, 16, 8},
                                                     [](int, int, int) { return 0.0f; }));
                        },
                        "apply",
                        {{"vdm", "@/small_vdm.map"}, {"files", "@/a.fmr"}},
                        {{"rllr", 0}},
                        {"Error: All datasets must have the same dimensions!"},
                        {"a.fmr", "a.stc", "small_vdm.map"},
                        {},
                        {"a_undist.fmr", "a_undist.stc"},
                        std::nullopt},
        // The plug-in's check still opens only the headers.
        PluginFaultCase{"CheckPassesAHeaderWithoutItsDataFile",
                        [](const ScratchDirectory& dir) {
                            pairWithMap(dir);
                            // The box list is empty, so the check has to pass in silence. Listing
                            // b.stc as absent also shows that the check does not create it.
                            fs::remove(dir / "b.stc");
                        },
                        "check",
                        {{"files", "@/a.fmr\n@/b.fmr"}},
                        {},
                        {},
                        {"a.fmr", "a.stc", "b.fmr"},
                        {},
                        {"b.stc"},
                        std::nullopt}),
    [](const testing::TestParamInfo<PluginFaultCase>& info) { return info.param.name; });

}  // namespace
