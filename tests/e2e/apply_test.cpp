// The apply task through the built plug-in: one map file corrects a list of
// FMR and DMR projects into "_undist" copies. Checked here: the log, the
// copies' data and headers, which paths are skipped, the errors and what they
// leave on disk, and phase encoding along x ("rllr").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "task_fixture.h"

namespace {

using pendra_test::busyOff;
using pendra_test::busyOn;
using pendra_test::Extents;
using pendra_test::logText;
using pendra_test::messageBox;
using pendra_test::PluginTest;
using pendra_test::ProjectContent;
using pendra_test::ProjectKind;
using pendra_test::ScratchDirectory;
using pendra_test::Voxels;
using talvern::Event;

class ApplyTest : public PluginTest {
  protected:
    static void setParameters(const std::string& vdm, const std::string& files, int rllr = 0) {
        talvern::setStringParameter("vdm", vdm);
        talvern::setStringParameter("files", files);
        talvern::setIntParameter("rllr", rllr);
    }
};

const std::vector<Event> kCompleteRun{busyOn(), logText("Loading VDM..."),
                                      logText("Applying VDM..."), logText("Done."), busyOff()};

std::string kindName(ProjectKind kind) {
    return kind == ProjectKind::Fmr ? "fmr" : "dmr";
}

// Smooth enough along every axis for a cubic spline to reproduce it between
// the grid points; different in every volume.
ProjectContent rampProject(Extents extents, int volumeCount) {
    ProjectContent content;
    content.extents = extents;
    for (int t = 0; t < volumeCount; ++t) {
        content.volumes.push_back(pendra_test::makeVoxels(extents, [t](int x, int y, int z) {
            return 200.0f + 5.0f * x + 3.0f * y + 11.0f * z + 50.0f * t;
        }));
    }
    return content;
}

// Compares the voxels for which inside(x, y, z) holds with the expected value
// there, to a relative tolerance.
void expectVoxelsNear(const Voxels& actual, const Extents& e,
                      const std::function<bool(int, int, int)>& inside,
                      const std::function<float(int, int, int)>& expected, float tolerance) {
    int compared = 0;
    int mismatches = 0;
    for (int z = 0; z < e.nz; ++z) {
        for (int y = 0; y < e.ny; ++y) {
            for (int x = 0; x < e.nx; ++x) {
                if (!inside(x, y, z)) {
                    continue;
                }
                ++compared;
                const float want = expected(x, y, z);
                const float got = actual[e.index(x, y, z)];
                if (!(std::fabs(got - want) <= tolerance * std::fabs(want)) && ++mismatches <= 5) {
                    ADD_FAILURE() << "voxel (" << x << ", " << y << ", " << z << ") is " << got
                                  << ", expected " << want;
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(mismatches, 0);
}

// ---------------------------------------------------------------------------
// Corrections

struct ShiftCase {
    const char* name;
    ProjectKind kind;
    float displacement;  // constant over the map
    int firstRow;        // rows of the copy that the spline reproduces exactly
    int lastRow;
};
std::ostream& operator<<(std::ostream& out, const ShiftCase& shift) {
    return out << shift.name;
}

class ApplyShiftTest : public ApplyTest, public ::testing::WithParamInterface<ShiftCase> {};

// A map d corrects every volume to in(x, y + d, z); a zero map reproduces the
// data. The copy is written beside the project, whose own files stay as they
// were, and its header differs only in the prefix and the cleared AMR link.
TEST_P(ApplyShiftTest, WritesTheUndistortedCopyOfEveryVolume) {
    const ShiftCase& shift = GetParam();
    ScratchDirectory dir;
    const Extents e{5, 16, 3};
    const ProjectContent content = rampProject(e, 2);
    const std::string project = pendra_test::writeProject(dir, shift.kind, "run", content);
    const std::string data = dir.file("run" + pendra_test::dataExtension(shift.kind));
    const std::string headerBefore = pendra_test::readFile(project);
    const std::string dataBefore = pendra_test::readFile(data);
    const std::string map = dir.file("run_vdm.map");
    talvern::saveMapFile(
        map, pendra_test::makeMap(e, [&](int, int, int) { return shift.displacement; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(map, project + "\n");

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(), kCompleteRun);
    const std::string extension = pendra_test::dataExtension(shift.kind);
    const std::string header = "run." + kindName(shift.kind);
    EXPECT_EQ(
        pendra_test::fileNames(dir),
        (std::set<std::string>{header, "run" + extension, "run_undist." + kindName(shift.kind),
                               "run_undist" + extension, "run_vdm.map"}));
    EXPECT_EQ(pendra_test::readFile(project), headerBefore);
    EXPECT_EQ(pendra_test::readFile(data), dataBefore);
    EXPECT_EQ(pendra_test::readFile(dir.file("run_undist." + kindName(shift.kind))),
              pendra_test::headerText(shift.kind, content, "run_undist", "", false));

    const std::vector<Voxels> corrected =
        pendra_test::readVolumes(shift.kind, dir.file("run_undist" + extension), e, 2);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE("volume " + std::to_string(t));
        expectVoxelsNear(
            corrected[t], e,
            [&](int, int y, int) { return y >= shift.firstRow && y <= shift.lastRow; },
            [&](int x, int y, int z) {
                return 200.0f + 5.0f * x + 3.0f * (y + shift.displacement) + 11.0f * z + 50.0f * t;
            },
            1e-3f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ApplyShiftTest,
    ::testing::Values(ShiftCase{"ZeroMapOnAnFmr", ProjectKind::Fmr, 0.0f, 1, 14},
                      ShiftCase{"ZeroMapOnADmr", ProjectKind::Dmr, 0.0f, 1, 14},
                      ShiftCase{"OneRowTowardsTheFirstOnAnFmr", ProjectKind::Fmr, 1.0f, 0, 13},
                      ShiftCase{"OneRowTowardsTheLastOnADmr", ProjectKind::Dmr, -1.0f, 2, 15},
                      // Between grid points only the rows far from the edges
                      // follow the ramp: the spline's border conditions fade.
                      ShiftCase{"HalfARowOnAnFmr", ProjectKind::Fmr, 0.5f, 5, 10}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

// A stretch along y: the map d(y) = a (y - c) corrects data acquired through
// it, whose intensity the distortion divided by 1 + a. Resampled only, the
// copy shows the object divided by 1 + a; with "use_jacobian" it is
// multiplied back by 1 + d' = 1 + a and the object's ramp is restored.
struct StretchCase {
    const char* name;
    std::optional<int> useJacobian;  // absent when empty
    float expectedGain;              // copy = gain * object
};
std::ostream& operator<<(std::ostream& out, const StretchCase& stretch) {
    return out << stretch.name;
}

class ApplyStretchTest : public ApplyTest, public ::testing::WithParamInterface<StretchCase> {};

constexpr float kStretch = 0.25f;
constexpr float kStretchCentre = 7.5f;

TEST_P(ApplyStretchTest, RestoresTheIntensityOfAStretchedRampOnlyWithTheJacobian) {
    ScratchDirectory dir;
    const Extents e{5, 16, 3};
    const auto object = [](int x, float y, int z) {
        return 200.0f + 5.0f * x + 3.0f * y + 11.0f * z;
    };
    ProjectContent content;
    content.extents = e;
    // The row at true position y appears at y + d(y) = y + a (y - c), its
    // intensity divided by the stretch 1 + a.
    content.volumes = {pendra_test::makeVoxels(e, [&](int x, int y, int z) {
        const float truePosition =
            (static_cast<float>(y) + kStretch * kStretchCentre) / (1.0f + kStretch);
        return object(x, truePosition, z) / (1.0f + kStretch);
    })};
    const std::string project = pendra_test::writeProject(dir, ProjectKind::Fmr, "run", content);
    const std::string map = dir.file("run_vdm.map");
    talvern::saveMapFile(map, pendra_test::makeMap(e, [](int, int y, int) {
                             return kStretch * (static_cast<float>(y) - kStretchCentre);
                         }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(map, project + "\n");
    if (GetParam().useJacobian) {
        talvern::setIntParameter("use_jacobian", *GetParam().useJacobian);
    }

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(), kCompleteRun);
    const std::vector<Voxels> corrected =
        pendra_test::readVolumes(ProjectKind::Fmr, dir.file("run_undist.stc"), e, 1);
    // Rows whose samples lie far enough from the edges for the spline.
    expectVoxelsNear(
        corrected[0], e, [](int, int y, int) { return y >= 5 && y <= 10; },
        [&](int x, int y, int z) {
            return GetParam().expectedGain * object(x, static_cast<float>(y), z);
        },
        1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Stretch, ApplyStretchTest,
    ::testing::Values(StretchCase{"WithJacobian", 1, 1.0f},
                      StretchCase{"WithoutJacobianParameter", std::nullopt,
                                  1.0f / (1.0f + kStretch)},
                      StretchCase{"WithJacobianZero", 0, 1.0f / (1.0f + kStretch)}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return info.param.name; });

TEST_F(ApplyTest, ZeroMapReproducesEveryVoxelOfIrregularData) {
    ScratchDirectory dir;
    const Extents e{3, 8, 2};
    ProjectContent content;
    content.extents = e;
    content.volumes.push_back(pendra_test::makeVoxels(
        e, [](int x, int y, int z) { return static_cast<float>((x * 7 + y * 13 + z * 5) % 17); }));
    const std::string project = pendra_test::writeProject(dir, ProjectKind::Fmr, "run", content);
    talvern::saveMapFile(dir.file("zero.map"),
                         pendra_test::makeMap(e, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("zero.map"), project);

    EXPECT_TRUE(plugin.execute("apply"));

    const Voxels corrected =
        pendra_test::readVolumes(ProjectKind::Fmr, dir.file("run_undist.stc"), e, 1)[0];
    for (int i = 0; i < e.count(); ++i) {
        EXPECT_NEAR(corrected[i], content.volumes[0][i], 1e-4f) << "voxel " << i;
    }
}

TEST_F(ApplyTest, ACopyOfAProjectWithoutAnAmrLinkHasNoneEither) {
    ScratchDirectory dir;
    const Extents e{4, 6, 2};
    ProjectContent content = rampProject(e, 1);
    content.amrLink = false;
    const std::string project = pendra_test::writeProject(dir, ProjectKind::Fmr, "run", content);
    talvern::saveMapFile(dir.file("m.map"),
                         pendra_test::makeMap(e, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), project);

    EXPECT_TRUE(plugin.execute("apply"));

    const std::string copy = pendra_test::readFile(dir.file("run_undist.fmr"));
    EXPECT_EQ(copy, pendra_test::headerText(ProjectKind::Fmr, content, "run_undist", "", false));
    EXPECT_EQ(copy.find("AMRFile"), std::string::npos);
}

// Only ".fmr" and ".dmr" by exact, case-sensitive comparison are projects;
// a path that keeps a carriage return from its line end is none either.
TEST_F(ApplyTest, SkipsPathsThatNameNoProjectByTheirExtension) {
    ScratchDirectory dir;
    const Extents e{4, 6, 2};
    const ProjectContent content = rampProject(e, 1);
    const std::string run1 = pendra_test::writeProject(dir, ProjectKind::Fmr, "run1", content);
    const std::string run2 =
        pendra_test::writeProject(dir, ProjectKind::Dmr, "run2", content, "run2.DMR");
    const std::string run3 = pendra_test::writeProject(dir, ProjectKind::Fmr, "run3", content);
    const std::string notes = dir.write("notes.txt", "not a project\n");
    talvern::saveMapFile(dir.file("m.map"),
                         pendra_test::makeMap(e, [](int, int, int) { return 0.0f; }));
    const std::set<std::string> before = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"),
                  "\n" + run1 + "\n" + notes + "\n\n" + run2 + "\n" + run3 + "\r\n");

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(), kCompleteRun);
    std::set<std::string> expected = before;
    expected.insert({"run1_undist.fmr", "run1_undist.stc"});
    EXPECT_EQ(pendra_test::fileNames(dir), expected);
}

TEST_F(ApplyTest, AnEmptyListStillLoadsTheMapAndCorrectsNothing) {
    ScratchDirectory dir;
    talvern::saveMapFile(
        dir.file("m.map"),
        pendra_test::makeMap(Extents{2, 2, 2}, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), "");

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(), kCompleteRun);
    EXPECT_EQ(pendra_test::fileNames(dir), std::set<std::string>{"m.map"});
}

// ---------------------------------------------------------------------------
// Phase encoding along x

// The map file is stored in the projects' orientation (64 x 80 x 30) and used
// with x and y exchanged; each correction moves the data along x.
TEST_F(ApplyTest, WithRllrTheMapMovesTheDataAlongXAndTheCopyKeepsItsOrientation) {
    ScratchDirectory dir;
    const Extents e{64, 80, 30};
    ProjectContent content;
    content.extents = e;
    content.volumes.push_back(pendra_test::makeVoxels(
        e, [](int x, int y, int z) { return 100.0f + 2.0f * x + 1.0f * y + 3.0f * z; }));
    const std::string project = pendra_test::writeProject(dir, ProjectKind::Dmr, "run", content);
    // Rows y < 40 move by one voxel along x, the others stay.
    talvern::saveMapFile(dir.file("m.map"), pendra_test::makeMap(e, [](int, int y, int) {
                             return y < 40 ? 1.0f : 0.0f;
                         }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), project, 1);

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(), kCompleteRun);
    EXPECT_EQ(pendra_test::readFile(dir.file("run_undist.dmr")),
              pendra_test::headerText(ProjectKind::Dmr, content, "run_undist", "", false));
    const Voxels corrected =
        pendra_test::readVolumes(ProjectKind::Dmr, dir.file("run_undist.dwi"), e, 1)[0];
    expectVoxelsNear(
        corrected, e, [](int x, int, int) { return x >= 1 && x <= 61; },
        [](int x, int y, int z) {
            const int source = y < 40 ? x + 1 : x;
            return 100.0f + 2.0f * source + 1.0f * y + 3.0f * z;
        },
        1e-4f);
}

// ---------------------------------------------------------------------------
// Errors

struct MismatchCase {
    const char* name;
    Extents map;
    Extents second;  // the second of three listed projects; the others match the map
    int rllr;
};
std::ostream& operator<<(std::ostream& out, const MismatchCase& mismatch) {
    return out << mismatch.name;
}

class ApplyMismatchTest : public ApplyTest, public ::testing::WithParamInterface<MismatchCase> {};

// The projects before the mismatch stay corrected on disk; the rest are not
// touched and "Done." is not written.
TEST_P(ApplyMismatchTest, StopsAtTheFirstProjectWhoseExtentsDifferFromTheMap) {
    const MismatchCase& mismatch = GetParam();
    ScratchDirectory dir;
    const std::string a =
        pendra_test::writeProject(dir, ProjectKind::Fmr, "a", rampProject(mismatch.map, 1));
    const std::string b =
        pendra_test::writeProject(dir, ProjectKind::Dmr, "b", rampProject(mismatch.second, 1));
    const std::string c =
        pendra_test::writeProject(dir, ProjectKind::Fmr, "c", rampProject(mismatch.map, 1));
    talvern::saveMapFile(dir.file("m.map"),
                         pendra_test::makeMap(mismatch.map, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), a + "\n" + b + "\n" + c + "\n", mismatch.rllr);

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(),
              (std::vector<Event>{
                  busyOn(), logText("Loading VDM..."), logText("Applying VDM..."), busyOff(),
                  messageBox("Error: All datasets must have the same dimensions!")}));
    EXPECT_EQ(pendra_test::fileNames(dir),
              (std::set<std::string>{"a.fmr", "a.stc", "a_undist.fmr", "a_undist.stc", "b.dmr",
                                     "b.dwi", "c.fmr", "c.stc", "m.map"}));
}

INSTANTIATE_TEST_SUITE_P(
    Extents, ApplyMismatchTest,
    ::testing::Values(MismatchCase{"X", Extents{4, 6, 2}, Extents{5, 6, 2}, 0},
                      MismatchCase{"Y", Extents{4, 6, 2}, Extents{4, 7, 2}, 0},
                      MismatchCase{"Z", Extents{4, 6, 2}, Extents{4, 6, 3}, 0},
                      // The projects are compared with the map as stored,
                      // before it is turned for "rllr".
                      MismatchCase{"TransposedWithRllr", Extents{4, 6, 2}, Extents{6, 4, 2}, 1}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

TEST_F(ApplyTest, AProjectWithoutVolumesIsRefusedByNameAfterTheProjectsBeforeIt) {
    ScratchDirectory dir;
    const Extents e{4, 6, 2};
    const std::string a = pendra_test::writeProject(dir, ProjectKind::Fmr, "a", rampProject(e, 1));
    ProjectContent emptySpec;
    emptySpec.extents = e;
    const std::string empty = pendra_test::writeProject(dir, ProjectKind::Fmr, "empty", emptySpec);
    const std::string c = pendra_test::writeProject(dir, ProjectKind::Dmr, "c", rampProject(e, 1));
    talvern::saveMapFile(dir.file("m.map"),
                         pendra_test::makeMap(e, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), a + "\n" + empty + "\n" + c);

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(talvern::timeline(),
              (std::vector<Event>{busyOn(), logText("Loading VDM..."), logText("Applying VDM..."),
                                  busyOff(),
                                  messageBox("Error: Project " + empty + " holds no volumes.")}));
    EXPECT_EQ(pendra_test::fileNames(dir),
              (std::set<std::string>{"a.fmr", "a.stc", "a_undist.fmr", "a_undist.stc", "empty.fmr",
                                     "empty.stc", "c.dmr", "c.dwi", "m.map"}));
}

// The host reports its own trouble with the file; the plug-in then finds no
// map and fails its check.
TEST_F(ApplyTest, AMapFileThatCannotBeLoadedFailsBeforeAnyProjectIsRead) {
    ScratchDirectory dir;
    const std::string a =
        pendra_test::writeProject(dir, ProjectKind::Fmr, "a", rampProject(Extents{4, 6, 2}, 1));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("missing_vdm.map"), a);

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(pendra_test::logTexts(), std::vector<std::string>{"Loading VDM..."});
    ASSERT_EQ(pendra_test::boxTexts().size(), 1u);
    EXPECT_THAT(
        pendra_test::boxTexts()[0],
        ::testing::MatchesRegex(
            "Error: assertion failure \\(plugin/src/distcor\\.cpp:[0-9]+\\): slices != nullptr"));
    EXPECT_EQ(pendra_test::fileNames(dir), (std::set<std::string>{"a.fmr", "a.stc"}));
}

TEST_F(ApplyTest, AProjectThatCannotBeReadEndsTheTaskWithItsError) {
    ScratchDirectory dir;
    const Extents e{4, 6, 2};
    const std::string a = pendra_test::writeProject(dir, ProjectKind::Fmr, "a", rampProject(e, 1));
    std::filesystem::remove(dir.file("a.stc"));
    talvern::saveMapFile(dir.file("m.map"),
                         pendra_test::makeMap(e, [](int, int, int) { return 0.0f; }));
    talvern::PluginInstance plugin = readyPlugin();
    setParameters(dir.file("m.map"), a);

    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(
        pendra_test::boxTexts(),
        std::vector<std::string>{"Error: Failed opening STC for reading: " + dir.file("a.stc")});
    EXPECT_EQ(pendra_test::fileNames(dir), (std::set<std::string>{"a.fmr", "m.map"}));
}

}  // namespace
