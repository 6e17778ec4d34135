// The selection tasks through the built plug-in: the file dialog request, the
// parameters handed back to the GUI script for FMR and DMR projects and map
// files, and what happens when the chosen project cannot be read.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "task_fixture.h"

namespace {

using pendra_test::Extents;
using pendra_test::PluginTest;
using pendra_test::ProjectContent;
using pendra_test::ProjectKind;
using pendra_test::ScratchDirectory;
using pendra_test::Voxels;

// For the tests without parameters; the host reset around each test comes from PluginTest.
class SelectionTest : public PluginTest {};

// Requests are compared as whole values, so any change to the title or to the filter fails the
// tests. Both project types share one filter, separated by a blank.
const talvern::FileDialogRequest kProjectDialog{"Please select an FMR or DMR project.", "",
                                                "*.fmr *.dmr"};
const talvern::FileDialogRequest kMapDialog{"Please select an VDM.", "", "*_vdm.map"};

// The header's count and the volumes really written are set apart, so a case can announce 200
// volumes without having any data.
struct SelectionCase {
    const char* name;
    ProjectKind kind;
    int headerVolumeCount;
    int volumesInData;  // volumes in the data file; -1 writes none
    // Counted from zero as the header stores it, whereas the expected value below is what the GUI
    // script receives, counted from one.
    int displayVolume;
    int expectedDisplayVolume;
};
std::ostream& operator<<(std::ostream& out, const SelectionCase& selection) {
    return out << selection.name;
}

class ProjectSelectionTest : public PluginTest,
                             public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ProjectSelectionTest, HandsBackThePathTheVolumeCountAndTheDisplayVolume) {
    const SelectionCase& selection = GetParam();
    ScratchDirectory dir;
    ProjectContent content;
    content.extents = Extents{2, 2, 1};
    content.headerVolumeCount = selection.headerVolumeCount;
    content.displayVolume = selection.displayVolume;
    // The -1 must become 0 first: assign takes an unsigned count, and a negative number would turn
    // into a huge one.
    content.volumes.assign(selection.volumesInData < 0 ? 0 : selection.volumesInData,
                           Voxels(content.extents.count(), 5.0f));
    const std::string path = pendra_test::writeProject(dir, selection.kind, "run", content);
    // Only the data file is deleted, so the header stays in place for the dialog's answer to point
    // to.
    if (selection.volumesInData < 0) {
        std::filesystem::remove(
            dir.file(std::string("run") + pendra_test::dataExtension(selection.kind)));
    }
    talvern::PluginInstance plugin = readyPlugin();
    talvern::setOpenFileNameResult(path);

    EXPECT_TRUE(plugin.execute("select_fmr_or_dmr"));

    // Exactly one request is expected, so a second dialog within the same task would fail.
    EXPECT_EQ(talvern::fileDialogRequests(),
              std::vector<talvern::FileDialogRequest>{kProjectDialog});
    EXPECT_EQ(talvern::stringParameter("filename"), path);
    EXPECT_EQ(talvern::intParameter("nr_of_volumes"), selection.headerVolumeCount);
    // For a DMR this is the header's value plus one, so 2 gives 3; the FMR cases expect 1.
    EXPECT_EQ(talvern::intParameter("display_volume"), selection.expectedDisplayVolume);
    // Nothing is logged or shown, and the busy cursor stays off.
    EXPECT_EQ(talvern::timeline(), std::vector<talvern::Event>{});
}

// The last case adds 1 to 2147483647 and expects -2147483648. That is written as -2147483647 - 1
// because the literal 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Projects, ProjectSelectionTest,
    ::testing::Values(
        // Only the header of an FMR is read: its data file may be missing.
        SelectionCase{"FmrWithoutDataFile", ProjectKind::Fmr, 200, -1, 0, 1},
        SelectionCase{"FmrAlwaysShowsVolumeOne", ProjectKind::Fmr, 3, 3, 0, 1},
        SelectionCase{"DmrOf65VolumesShowingTheFirst", ProjectKind::Dmr, 65, 65, 0, 1},
        SelectionCase{"DmrCountsTheDisplayVolumeFromOne", ProjectKind::Dmr, 4, 4, 2, 3},
        // The header's value, however large, wraps instead of overflowing.
        SelectionCase{"DmrWithTheLargestDisplayVolume", ProjectKind::Dmr, 1, 1, 2147483647,
                      -2147483647 - 1}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// Each case pairs the project kind that is written with a file name that does not announce it, or
// with no file at all.
struct PathOnlyCase {
    const char* name;
    const char* fileName;  // inside the scratch directory; empty: the dialog returns ""
    ProjectKind kind;      // of the project written under that name
};
std::ostream& operator<<(std::ostream& out, const PathOnlyCase& selection) {
    return out << selection.name;
}

class PathOnlySelectionTest : public PluginTest,
                              public ::testing::WithParamInterface<PathOnlyCase> {};

// A readable project under an extension of the wrong case, or no project at
// all, sets only "filename"; the volume parameters keep their values.
TEST_P(PathOnlySelectionTest, SetsOnlyTheFileName) {
    ScratchDirectory dir;
    ProjectContent content;
    content.volumes.assign(2, Voxels(content.extents.count(), 1.0f));
    const std::string fileName = GetParam().fileName;
    // An empty name stays an empty path instead of being joined to the directory, because that is
    // what the dialog returns on cancelling.
    const std::string path = fileName.empty() ? std::string() : dir.file(fileName);
    if (!fileName.empty()) {
        // The last argument puts the project under the case's own file name, so its content is
        // readable and only the extension differs.
        pendra_test::writeProject(dir, GetParam().kind, "scan", content, fileName);
    }
    talvern::PluginInstance plugin = readyPlugin();
    // Values set beforehand as markers: a parameter the task leaves alone still holds them at the
    // end.
    talvern::setIntParameter("nr_of_volumes", 17);
    talvern::setIntParameter("display_volume", 9);
    talvern::setStringParameter("filename", "previous");
    talvern::setOpenFileNameResult(path);

    EXPECT_TRUE(plugin.execute("select_fmr_or_dmr"));

    // In the cancelled case this means that "previous" has been replaced by an empty text.
    EXPECT_EQ(talvern::stringParameter("filename"), path);
    EXPECT_EQ(talvern::intParameter("nr_of_volumes"), 17);
    EXPECT_EQ(talvern::intParameter("display_volume"), 9);
    EXPECT_EQ(talvern::timeline(), std::vector<talvern::Event>{});
}

// The extension is matched exactly, case included. "scan.FMR" is therefore treated like
// "scan.txt": its path is handed back, but no volume data is taken from it.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathOnlySelectionTest,
    ::testing::Values(PathOnlyCase{"UpperCaseFmrExtension", "scan.FMR", ProjectKind::Fmr},
                      PathOnlyCase{"UpperCaseDmrExtension", "scan.DMR", ProjectKind::Dmr},
                      PathOnlyCase{"OtherExtension", "scan.txt", ProjectKind::Fmr},
                      PathOnlyCase{"CancelledDialog", "", ProjectKind::Fmr}),
    [](const ::testing::TestParamInfo<PathOnlyCase>& info) { return info.param.name; });

TEST_F(SelectionTest, ADmrWhoseDataFileIsMissingFailsAndChangesNoParameter) {
    ScratchDirectory dir;
    ProjectContent content;
    content.volumes.assign(2, Voxels(content.extents.count(), 1.0f));
    const std::string path = pendra_test::writeProject(dir, ProjectKind::Dmr, "dwi", content);
    // Unlike an FMR, which is accepted without its data file, a DMR needs it, and the error names
    // the data file rather than the chosen header.
    std::filesystem::remove(dir.file("dwi.dwi"));
    talvern::PluginInstance plugin = readyPlugin();
    talvern::setStringParameter("filename", "previous");
    talvern::setIntParameter("nr_of_volumes", 17);
    talvern::setIntParameter("display_volume", 9);
    talvern::setOpenFileNameResult(path);

    // A failing task still returns true; the box on the timeline is the only sign of the error.
    EXPECT_TRUE(plugin.execute("select_fmr_or_dmr"));

    EXPECT_EQ(talvern::timeline(),
              std::vector<talvern::Event>{pendra_test::messageBox(
                  "Error: Failed opening for reading: " + dir.file("dwi.dwi"))});
    // Even the path keeps its old value, so the project must be read successfully before the first
    // parameter is set.
    EXPECT_EQ(talvern::stringParameter("filename"), "previous");
    EXPECT_EQ(talvern::intParameter("nr_of_volumes"), 17);
    EXPECT_EQ(talvern::intParameter("display_volume"), 9);
}

TEST_F(SelectionTest, AnFmrWhoseHeaderIsMissingFailsWithTheProjectsError) {
    ScratchDirectory dir;
    talvern::PluginInstance plugin = readyPlugin();
    talvern::setStringParameter("filename", "previous");
    // This file is never written, so already reading the header fails.
    talvern::setOpenFileNameResult(dir.file("gone.fmr"));

    EXPECT_TRUE(plugin.execute("select_fmr_or_dmr"));

    EXPECT_EQ(talvern::timeline(),
              std::vector<talvern::Event>{pendra_test::messageBox(
                  "Error: Failed opening for reading: " + dir.file("gone.fmr"))});
    EXPECT_EQ(talvern::stringParameter("filename"), "previous");
    // No value was set beforehand, so the parameter's absence proves that the task did not write
    // it.
    EXPECT_FALSE(talvern::hasIntParameter("nr_of_volumes"));
}

// The chosen map file is not looked at.
TEST_F(SelectionTest, SelectVdmHandsBackThePathAsTheDialogReturnedIt) {
    talvern::PluginInstance plugin = readyPlugin();
    // Neither the directory nor the file exists. The task succeeds all the same, since it only
    // passes the path on.
    talvern::setOpenFileNameResult("/no/such/dir/run1_vdm.map");

    EXPECT_TRUE(plugin.execute("select_vdm"));

    EXPECT_EQ(talvern::fileDialogRequests(), std::vector<talvern::FileDialogRequest>{kMapDialog});
    EXPECT_EQ(talvern::stringParameter("filename"), "/no/such/dir/run1_vdm.map");
    // The volume parameters belong to the project selection; a map file must not set them.
    EXPECT_FALSE(talvern::hasIntParameter("nr_of_volumes"));
    EXPECT_FALSE(talvern::hasIntParameter("display_volume"));
    EXPECT_EQ(talvern::timeline(), std::vector<talvern::Event>{});
}

TEST_F(SelectionTest, SelectVdmHandsBackAnEmptyPathFromACancelledDialog) {
    talvern::PluginInstance plugin = readyPlugin();
    // No dialog result is set, so the freshly reset host answers with an empty path. The old value
    // is there to show that it gets overwritten.
    talvern::setStringParameter("filename", "previous");

    EXPECT_TRUE(plugin.execute("select_vdm"));

    // Tells a parameter that holds an empty text from one that is gone.
    EXPECT_TRUE(talvern::hasStringParameter("filename"));
    EXPECT_EQ(talvern::stringParameter("filename"), "");
}

}  // namespace
