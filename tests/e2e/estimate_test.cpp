// The estimate task through the built plug-in: the refusals before any work,
// the maps saved for an AP/PA pair with a known shift (fast and full
// algorithm, phase encoding along y and along x), the negated second map, the
// derivative maps, the files that each flag writes, and the corrected copies;
// the same bytes for any number of threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin_fixture.h"
#include "task_fixture.h"

namespace {

using pendra_test::busyOff;
using pendra_test::busyOn;
using pendra_test::Extents;
using pendra_test::messageBox;
using pendra_test::PluginTest;
using pendra_test::ProjectContent;
using pendra_test::ProjectKind;
using pendra_test::ScratchDirectory;
using pendra_test::Voxels;
using talvern::Event;

// One call's worth of task parameters. The defaults pick volume 0 of both projects, the fast
// algorithm and SSD, with no optional output, so a test states only what it changes.
// "use_jacobian" is not a member: tests that need it set it on the host directly.
struct EstimateParameters {
    std::string file0;
    std::string file1;
    int volume0 = 0;
    int volume1 = 0;
    int rllr = 0;
    int useIc = 0;
    int useSsd = 1;
    int applyToInput = 0;
    int saveDerivative = 0;
    int fastAlgorithm = 1;

    // Pushes every member to the host, defaults included, so a second run in the same test cannot
    // inherit a value from the first. Parameters outside this struct ("use_jacobian", "vdm",
    // "files") are left as they are.
    void set() const {
        talvern::setStringParameter("file0", file0);
        talvern::setStringParameter("file1", file1);
        talvern::setIntParameter("volume0", volume0);
        talvern::setIntParameter("volume1", volume1);
        talvern::setIntParameter("rllr", rllr);
        talvern::setIntParameter("use_ic", useIc);
        talvern::setIntParameter("use_ssd", useSsd);
        talvern::setIntParameter("apply_to_input", applyToInput);
        talvern::setIntParameter("save_derivative", saveDerivative);
        talvern::setIntParameter("fast_algorithm", fastAlgorithm);
    }
};

// A smooth bright blob T and the pair acquired through a constant
// displacement s along the phase-encoding axis: AP shows T moved by +s, PA by
// -s, so the map that corrects AP forwards (and PA in reverse) is s.
constexpr float kShift = 1.0f;

// A Gaussian with peak 1000 centred at (n - 1) / 2 on each axis, with widths of 4, 4 and 3 voxels.
// For even extents the centre falls between two voxels: with nx = 12 it is 5.5, so x = 5 and x = 6
// are equally bright. The coordinates are floats so that a shifted position need not be a voxel.
float blob(float x, float y, float z, const Extents& e) {
    const float dx = (x - 0.5f * (e.nx - 1)) / 4.0f;
    const float dy = (y - 0.5f * (e.ny - 1)) / 4.0f;
    const float dz = (z - 0.5f * (e.nz - 1)) / 3.0f;
    return 1000.0f * std::exp(-0.5f * (dx * dx + dy * dy + dz * dz));
}

// alongX: the phase-encoding axis is x ("rllr").
Voxels shiftedBlob(const Extents& e, float shift, bool alongX) {
    return pendra_test::makeVoxels(e, [&](int x, int y, int z) {
        // Subtracting the shift moves the blob towards higher indices: with shift 1, voxel y shows
        // what the true object has at y - 1, so a centre at y = 11.5 appears at 12.5. The other
        // two axes are sampled unshifted.
        return alongX ? blob(x - shift, y, z, e) : blob(x, y - shift, z, e);
    });
}

// The header paths of the two projects, as the task takes them in "file0" and "file1". The refusal
// tests reuse it for their projects "a" and "b".
struct Pair {
    std::string ap;
    std::string pa;
};

// Both projects hold two volumes; the pair is volume 1 of the first and
// volume 0 of the second, so that the indices are honoured.
Pair writePair(const ScratchDirectory& dir, const Extents& e, bool alongX, ProjectKind secondKind,
               const ProjectContent& voxelSize = ProjectContent{}) {
    // Only the resolution fields of voxelSize survive; its extents and volumes are overwritten
    // here, so a caller need not fill them.
    ProjectContent ap = voxelSize;
    ap.extents = e;
    // The zero volume is a decoy: a task that ignored volume0 = 1 would read an empty image and
    // find no shift. The second project has its decoy at index 1, so one index applied to both
    // projects would fail as well.
    ap.volumes = {Voxels(e.count(), 0.0f), shiftedBlob(e, kShift, alongX)};
    ProjectContent pa;
    pa.extents = e;
    // Fixed at 3 mm whatever voxelSize says, so that smoothing widths derived from the second
    // project would differ from those the tests expect from the first.
    pa.inplaneResolutionX = pa.inplaneResolutionY = pa.sliceThickness = 3.0f;
    pa.volumes = {shiftedBlob(e, -kShift, alongX), Voxels(e.count(), 0.0f)};
    return Pair{pendra_test::writeProject(dir, ProjectKind::Fmr, "ap", ap),
                pendra_test::writeProject(dir, secondKind, "pa", pa)};
}

class EstimateTest : public PluginTest {
  protected:
    // Runs the task with the host's document in the projects' extents.
    static void run(talvern::PluginInstance& plugin, const EstimateParameters& parameters,
                    const Extents& e) {
        // The document extents must be in place before the task runs, because saving a map checks
        // the map's dimensions against the host's. Passing other extents on purpose is how a test
        // provokes a failing save.
        talvern::setDocumentExtents(e.nx, e.ny, e.nz);
        parameters.set();
        // execute is expected to return true even when the task refuses its input: the error
        // reaches the user as a message box. A test therefore has to look at the boxes or the
        // timeline to tell success from failure.
        EXPECT_TRUE(plugin.execute("estimate"));
    }
};

// Checks the map's header values, not its voxels. The limits are compared exactly: displacement
// maps are expected with 1 to 5, derivative maps with 0.1 to 1.
void expectMapRecord(const talvern::Map& map, const Extents& e, float lower, float upper) {
    EXPECT_EQ(map.dimX, e.nx);
    EXPECT_EQ(map.dimY, e.ny);
    EXPECT_EQ(map.dimZ, e.nz);
    EXPECT_EQ(map.field4, 1);
    EXPECT_EQ(map.lowerValue, lower);
    EXPECT_EQ(map.upperValue, upper);
    EXPECT_EQ(map.field8, 0);
}

// The negation must be exact, with no tolerance. Zeros pass, because 0 and -0 compare equal, while
// a NaN in either map fails. The size check comes first because the loop indexes both vectors by
// the first one's size.
void expectNegation(const talvern::Map& first, const talvern::Map& second) {
    ASSERT_EQ(first.values.size(), second.values.size());
    for (std::size_t i = 0; i < first.values.size(); ++i) {
        ASSERT_EQ(second.values[i], -first.values[i]) << "voxel " << i;
    }
}

// The map is close to the known shift over the core of the blob, where both
// images are bright.
void expectShiftInCore(const talvern::Map& map, const Extents& e, float tolerance) {
    // The core is 6 x 6 x 2 = 72 voxels placed symmetrically about the blob's centre. For extents
    // 12 x 24 x 8 it covers x 3 to 8, y 9 to 14 and z 3 to 4, around the centre (5.5, 11.5, 3.5).
    // Outside it the blob fades and the images say less about the displacement, so nothing is
    // asserted there.
    int compared = 0;
    for (int z = e.nz / 2 - 1; z <= e.nz / 2; ++z) {
        for (int y = e.ny / 2 - 3; y <= e.ny / 2 + 2; ++y) {
            for (int x = e.nx / 2 - 3; x <= e.nx / 2 + 2; ++x) {
                EXPECT_NEAR(map.at(x, y, z), kShift, tolerance)
                    << "at (" << x << ", " << y << ", " << z << ")";
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// The index of the first log text that starts with prefix, if any.
std::optional<std::size_t> findLog(const std::vector<std::string>& log, const std::string& prefix,
                                   std::size_t from = 0) {
    // Starting at from lets a caller continue after an earlier match and so check the order of
    // lines. A start at or past the end of the log finds nothing.
    for (std::size_t i = from; i < log.size(); ++i) {
        // rfind with position 0 can match only at the start of the text, so a line that merely
        // contains the prefix further on is passed over.
        if (log[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    // An empty optional rather than an index such as 0, which would be a valid match.
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Refusals: nothing is logged and nothing is written.

struct RefusalCase {
    const char* name;
    Extents second;    // extents of the second project
    int firstVolumes;  // volumes of the first project (3 x 4 x 2 voxels)
    int secondVolumes;
    int volume0;
    int volume1;
    bool removeSecond;     // the second header is missing
    const char* expected;  // after "Error: "; <a> and <b> stand for the two paths
};
// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const RefusalCase& refusal) {
    return out << refusal.name;
}

// Joins the plug-in fixture, which provides run and readyPlugin, with the parameter interface that
// TEST_P needs for GetParam.
class EstimateRefusalTest : public EstimateTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Turns a case's message into the one expected in this run, since the scratch paths are known only
// once the projects have been written. A mark that does not occur in the text is skipped, as in
// the messages about dimensions.
std::string substitutePaths(std::string text, const Pair& paths) {
    for (const auto& [mark, path] : {std::pair{"<a>", paths.ap}, std::pair{"<b>", paths.pa}}) {
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) {
            // Both marks are three characters long, hence the fixed 3. Only the first occurrence
            // of each is replaced, which is enough because the messages name a path once.
            text.replace(at, 3, path);
        }
    }
    return text;
}

// All optional outputs are switched on, so an unchanged directory shows that the refusal comes
// before the maps, the derivatives and the corrected copies alike.
TEST_P(EstimateRefusalTest, FailsBeforeAnyWorkWithOneErrorBox) {
    const RefusalCase& refusal = GetParam();
    ScratchDirectory dir;
    const Extents first{3, 4, 2};
    ProjectContent a;
    a.extents = first;
    // A count of 0 leaves the list empty and writes a project without volumes, which the "holds no
    // volumes" cases need.
    a.volumes.assign(refusal.firstVolumes, Voxels(first.count(), 500.0f));
    ProjectContent b;
    b.extents = refusal.second;
    b.volumes.assign(refusal.secondVolumes, Voxels(refusal.second.count(), 500.0f));
    const Pair paths{pendra_test::writeProject(dir, ProjectKind::Fmr, "a", a),
                     pendra_test::writeProject(dir, ProjectKind::Dmr, "b", b)};
    if (refusal.removeSecond) {
        // Only the header goes; the project is first written in full so that the other cases share
        // the same setup.
        std::filesystem::remove(paths.pa);
    }
    // Taken after the removal, so that the missing header is part of the starting state and does
    // not count as a change.
    const std::set<std::string> before = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = paths.ap;
    parameters.file1 = paths.pa;
    parameters.volume0 = refusal.volume0;
    parameters.volume1 = refusal.volume1;
    parameters.applyToInput = 1;
    parameters.saveDerivative = 1;

    run(plugin, parameters, first);

    // The whole timeline is compared, not just the box: no log line may appear, and the busy state
    // must have ended before the message box is shown.
    EXPECT_EQ(
        talvern::timeline(),
        (std::vector<Event>{busyOn(), busyOff(),
                            messageBox("Error: " + substitutePaths(refusal.expected, paths))}));
    EXPECT_EQ(pendra_test::fileNames(dir), before);
    EXPECT_EQ(talvern::mapCount(), 0u);
}

// The cases also pin the order of the checks: missing volumes are reported before differing
// dimensions (9 x 9 x 9 against 3 x 4 x 2), dimensions before indices, and the first index before
// the second. Valid indices run from 0 to count - 1, so 3 of 3 is refused. An index of -1 read as
// a 32-bit unsigned number is 4294967295. In SecondIndexBeyondItsOwnCount, 2 would be valid for
// the first project's 5 volumes but not for the second's 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateRefusalTest,
    ::testing::Values(
        RefusalCase{"FirstIndexEqualToTheVolumeCount", Extents{3, 4, 2}, 3, 3, 3, 0, false,
                    "Cannot use volume 3 of file <a>, which has only 3 volumes."},
        RefusalCase{"NegativeSecondIndexReadAsUnsigned", Extents{3, 4, 2}, 3, 3, 0, -1, false,
                    "Cannot use volume 4294967295 of file <b>, which has only 3 volumes."},
        RefusalCase{"FirstIndexBeforeTheSecond", Extents{3, 4, 2}, 2, 1, 7, 9, false,
                    "Cannot use volume 7 of file <a>, which has only 2 volumes."},
        RefusalCase{"SecondIndexBeyondItsOwnCount", Extents{3, 4, 2}, 5, 2, 4, 2, false,
                    "Cannot use volume 2 of file <b>, which has only 2 volumes."},
        RefusalCase{"DimensionsDifferingInX", Extents{4, 4, 2}, 3, 3, 0, 0, false,
                    "All datasets must have the same dimensions!"},
        RefusalCase{"DimensionsDifferingInY", Extents{3, 5, 2}, 3, 3, 0, 0, false,
                    "All datasets must have the same dimensions!"},
        RefusalCase{"DimensionsDifferingInZ", Extents{3, 4, 1}, 3, 3, 0, 0, false,
                    "All datasets must have the same dimensions!"},
        RefusalCase{"DimensionsBeforeIndices", Extents{3, 4, 3}, 1, 1, 5, -1, false,
                    "All datasets must have the same dimensions!"},
        RefusalCase{"FirstProjectWithoutVolumes", Extents{9, 9, 9}, 0, 1, 0, 0, false,
                    "Project <a> holds no volumes."},
        RefusalCase{"SecondProjectWithoutVolumes", Extents{9, 9, 9}, 1, 0, 0, 0, false,
                    "Project <b> holds no volumes."},
        RefusalCase{"SecondProjectMissing", Extents{3, 4, 2}, 1, 1, 0, 0, true,
                    "Failed opening for reading: <b>"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A header without its resolution lines reads as voxel size 0; the widths
// derived from it would be infinite and the map silently zero.
TEST_F(EstimateTest, AFirstProjectWithoutAPositiveVoxelSizeIsRefused) {
    ScratchDirectory dir;
    const Extents extents{3, 4, 2};
    ProjectContent a;
    a.extents = extents;
    a.volumes.assign(1, Voxels(extents.count(), 500.0f));
    // Only this one component is zero. The other two keep their default of 2, which is why the
    // message lists 0, 2 and 2.
    a.inplaneResolutionX = 0.0f;
    ProjectContent b = a;
    // The copy gets a positive size again, so that the first project alone is the cause of the
    // refusal.
    b.inplaneResolutionX = 2.0f;
    const Pair paths{pendra_test::writeProject(dir, ProjectKind::Fmr, "a", a),
                     pendra_test::writeProject(dir, ProjectKind::Fmr, "b", b)};
    const std::set<std::string> before = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = paths.ap;
    parameters.file1 = paths.pa;

    run(plugin, parameters, extents);

    EXPECT_EQ(talvern::timeline(),
              (std::vector<Event>{
                  busyOn(), busyOff(),
                  messageBox("Error: Cannot estimate with the voxel size of " + paths.ap +
                             ": InplaneResolutionX 0, InplaneResolutionY 2, SliceThickness + "
                             "SliceGap 2 (each must be a positive number).")}));
    EXPECT_EQ(pendra_test::fileNames(dir), before);
}

// ---------------------------------------------------------------------------
// Fast algorithm

const Extents kPairExtents{12, 24, 8};

// The expected derivative is computed from the displacement map read back from disk, not from the
// known shift, so the test holds whatever values the estimate gives at the edges of the blob.
TEST_F(EstimateTest, DerivativeMapsAreTheCentralDifferencesAlongYAndTheirNegation) {
    ScratchDirectory dir;
    const Pair pair = writePair(dir, kPairExtents, false, ProjectKind::Fmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.saveDerivative = 1;

    run(plugin, parameters, kPairExtents);

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    const talvern::Map map = talvern::loadMapFile(dir.file("ap_vdm.map"));
    const talvern::Map first = talvern::loadMapFile(dir.file("ap_vdmderiv.map"));
    const talvern::Map second = talvern::loadMapFile(dir.file("pa_vdmderiv.map"));
    expectMapRecord(first, kPairExtents, 0.1f, 1.0f);
    expectMapRecord(second, kPairExtents, 0.1f, 1.0f);
    expectNegation(first, second);
    const Extents& e = kPairExtents;
    for (int z = 0; z < e.nz; ++z) {
        for (int y = 0; y < e.ny; ++y) {
            for (int x = 0; x < e.nx; ++x) {
                // The first and last rows have a neighbour on one side only and are expected to be
                // 0. Elsewhere, neighbours of 1.5 above and 1.0 below give (1.5 - 1.0) * 0.5 =
                // 0.25.
                const float expected = (y == 0 || y == e.ny - 1)
                                           ? 0.0f
                                           : (map.at(x, y + 1, z) - map.at(x, y - 1, z)) * 0.5f;
                // Compared without tolerance, so the expression above has to round as the
                // plug-in's does; rearranging it, for example by halving each term first, is not a
                // neutral change in general.
                ASSERT_EQ(first.at(x, y, z), expected)
                    << "at (" << x << ", " << y << ", " << z << ")";
            }
        }
    }
}

// One combination of the two output flags, together with the files that must appear in addition to
// the input projects.
struct FlagCase {
    const char* name;
    int applyToInput;
    int saveDerivative;
    std::set<std::string> written;
};
std::ostream& operator<<(std::ostream& out, const FlagCase& flags) {
    return out << flags.name;
}

class EstimateFlagTest : public EstimateTest, public ::testing::WithParamInterface<FlagCase> {};

// Runs the same estimate for each flag combination and compares the directory before and after.
// The input is also read back, since corrected copies must go to new files and leave the original
// project untouched.
TEST_P(EstimateFlagTest, WritesTheMapsAndOnlyWhatTheFlagsAskFor) {
    const FlagCase& flags = GetParam();
    ScratchDirectory dir;
    const Pair pair = writePair(dir, kPairExtents, false, ProjectKind::Dmr);
    const std::set<std::string> before = pendra_test::fileNames(dir);
    // Header and data are read before the run, to be compared byte for byte afterwards.
    const std::string apHeader = pendra_test::readFile(pair.ap);
    const std::string apData = pendra_test::readFile(dir.file("ap.stc"));
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.applyToInput = flags.applyToInput;
    parameters.saveDerivative = flags.saveDerivative;

    run(plugin, parameters, kPairExtents);

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    std::set<std::string> expected = before;
    expected.insert(flags.written.begin(), flags.written.end());
    EXPECT_EQ(pendra_test::fileNames(dir), expected);
    EXPECT_EQ(pendra_test::readFile(pair.ap), apHeader);
    EXPECT_EQ(pendra_test::readFile(dir.file("ap.stc")), apData);

    const std::vector<std::string> log = pendra_test::logTexts();
    // Derived from the log and then checked against the flag, so the line must be present when
    // copies were asked for and absent when they were not.
    const bool applying =
        std::find(log.begin(), log.end(), "Applying voxel displacement maps...") != log.end();
    EXPECT_EQ(applying, flags.applyToInput != 0);
    ASSERT_GE(log.size(), 2u);
    // The "Applying" line, when there is one, stands between "Saving" and "Done.", which moves
    // "Saving" from second to third place from the end.
    EXPECT_EQ(log[log.size() - (applying ? 3 : 2)],
              "Saving voxel displacement maps to .map files...");
    EXPECT_EQ(log.back(), "Done.");
}

// The corrected copies keep the kind of their project: the first, an FMR, gives .fmr and .stc, and
// the second, a DMR, gives .dmr and .dwi.
INSTANTIATE_TEST_SUITE_P(
    Flags, EstimateFlagTest,
    ::testing::Values(FlagCase{"MapsOnly", 0, 0, {"ap_vdm.map", "pa_vdm.map"}},
                      FlagCase{"WithDerivatives",
                               0,
                               1,
                               {"ap_vdm.map", "pa_vdm.map", "ap_vdmderiv.map", "pa_vdmderiv.map"}},
                      FlagCase{"WithCorrectedCopies",
                               1,
                               0,
                               {"ap_vdm.map", "pa_vdm.map", "ap_undist.fmr", "ap_undist.stc",
                                "pa_undist.dmr", "pa_undist.dwi"}},
                      FlagCase{
                          "WithEverything",
                          1,
                          1,
                          {"ap_vdm.map", "pa_vdm.map", "ap_vdmderiv.map", "pa_vdmderiv.map",
                           "ap_undist.fmr", "ap_undist.stc", "pa_undist.dmr", "pa_undist.dwi"}}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// Each project is corrected by its own map, forwards: both copies then show
// the blob where it truly lies, in every volume.
TEST_F(EstimateTest, CorrectedCopiesOfBothProjectsAgreeWithTheTrueObject) {
    // Works on the image data rather than the maps: the blob without any shift serves as the
    // reference for both copies.
    ScratchDirectory dir;
    const Pair pair = writePair(dir, kPairExtents, false, ProjectKind::Dmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.applyToInput = 1;

    run(plugin, parameters, kPairExtents);

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    const Extents& e = kPairExtents;
    // Index 1 for the first project and 0 for the second are the volumes into which writePair put
    // the blob; the others are zero.
    const Voxels ap =
        pendra_test::readVolumes(ProjectKind::Fmr, dir.file("ap_undist.stc"), e, 2)[1];
    const Voxels pa =
        pendra_test::readVolumes(ProjectKind::Dmr, dir.file("pa_undist.dwi"), e, 2)[0];
    for (int z = e.nz / 2 - 1; z <= e.nz / 2; ++z) {
        for (int y = e.ny / 2 - 3; y <= e.ny / 2 + 2; ++y) {
            for (int x = e.nx / 2 - 3; x <= e.nx / 2 + 2; ++x) {
                const float truth = blob(x, y, z, e);
                // A relative tolerance of 5 percent, tight enough to notice a missing correction
                // at the rim of the core. At y = 14, 2.5 voxels from the centre, the uncorrected
                // AP image shows the blob at distance 1.5, which is brighter by a factor of
                // exp((6.25 - 2.25) / 32), about 1.13.
                EXPECT_NEAR(ap[e.index(x, y, z)], truth, 0.05f * truth)
                    << x << ", " << y << ", " << z;
                EXPECT_NEAR(pa[e.index(x, y, z)], truth, 0.05f * truth)
                    << x << ", " << y << ", " << z;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Full algorithm

// The "Smoothed (" lines give the x component of each level's smoothing
// width: 12, 6 and 2 over the square root of the voxel size along x.
void expectLevelWidths(const std::vector<std::string>& log,
                       const std::vector<std::string>& widths) {
    // Moves past each match, so the widths must appear in the given order and a width listed twice
    // would need two lines.
    std::size_t from = 0;
    for (const std::string& width : widths) {
        // The closing parenthesis belongs to the prefix, so the width must match in full: "1.4"
        // would not accept a line with "1.41421".
        const std::optional<std::size_t> at =
            findLog(log, "Smoothed (" + width + ") and needed ", from);
        ASSERT_TRUE(at.has_value()) << "no level smoothed with " << width;
        from = *at + 1;
    }
    // No smoothing line may follow the last expected one, so a schedule with further levels at its
    // end fails.
    EXPECT_FALSE(findLog(log, "Smoothed (", from).has_value());
}

// A pair with a known shift, by the fast and the full estimate: both maps
// saved, the second the negation of the first, the shift found over the core
// of the blob, the levels' smoothing widths and measures in the log, and the
// derivative maps along the phase-encoding axis when asked for.
struct ShiftCase {
    const char* name;
    Extents extents;
    bool alongX;  // "rllr": the shift lies along x
    ProjectKind secondKind;
    ProjectContent voxelSize;  // of the first project
    int fastAlgorithm;
    int useSsd;
    std::optional<int> useJacobian;  // "use_jacobian", unset when empty
    int saveDerivative;
    std::vector<std::string> levelWidths;  // none for the fast estimate
    const char* measure;                   // steering the full estimate, in its log
    const char* otherMeasure;
    float tolerance;
};
std::ostream& operator<<(std::ostream& out, const ShiftCase& c) {
    return out << c.name;
}

class EstimateShiftTest : public EstimateTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(EstimateShiftTest, FindsTheShiftAndSavesItsNegationForTheSecondProject) {
    const ShiftCase& c = GetParam();
    ScratchDirectory dir;
    const Extents& e = c.extents;
    const Pair pair = writePair(dir, e, c.alongX, c.secondKind, c.voxelSize);
    const std::set<std::string> before = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.rllr = c.alongX ? 1 : 0;
    parameters.useSsd = c.useSsd;
    parameters.saveDerivative = c.saveDerivative;
    parameters.fastAlgorithm = c.fastAlgorithm;
    if (c.useJacobian) {
        talvern::setIntParameter("use_jacobian", *c.useJacobian);
    }

    run(plugin, parameters, e);

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    const std::vector<std::string> log = pendra_test::logTexts();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "Estimating voxel displacement maps...");
    EXPECT_EQ(log[log.size() - 2], "Saving voxel displacement maps to .map files...");
    EXPECT_EQ(log.back(), "Done.");
    if (c.fastAlgorithm == 0) {
        expectLevelWidths(log, c.levelWidths);
        EXPECT_TRUE(findLog(log, "Inverse consistency check VDM: PASSED").has_value());
        EXPECT_TRUE(
            findLog(log, std::string("Finished iteration with ") + c.measure + ": ").has_value());
        EXPECT_TRUE(findLog(log, std::string("Other distance measure ") + c.otherMeasure + ": ")
                        .has_value());
    }

    std::set<std::string> expected = before;
    expected.insert({"ap_vdm.map", "pa_vdm.map"});
    if (c.saveDerivative != 0) {
        expected.insert({"ap_vdmderiv.map", "pa_vdmderiv.map"});
    }
    EXPECT_EQ(pendra_test::fileNames(dir), expected);
    const talvern::Map first = talvern::loadMapFile(dir.file("ap_vdm.map"));
    const talvern::Map second = talvern::loadMapFile(dir.file("pa_vdm.map"));
    expectMapRecord(first, e, 1.0f, 5.0f);
    expectMapRecord(second, e, 1.0f, 5.0f);
    expectNegation(first, second);
    expectShiftInCore(first, e, c.tolerance);
    if (c.saveDerivative == 0) {
        return;
    }

    // The derivative is taken along the phase-encoding axis.
    const talvern::Map derivative = talvern::loadMapFile(dir.file("ap_vdmderiv.map"));
    expectMapRecord(derivative, e, 0.1f, 1.0f);
    expectNegation(derivative, talvern::loadMapFile(dir.file("pa_vdmderiv.map")));
    const int dx = c.alongX ? 1 : 0;
    const int dy = 1 - dx;
    const int last = c.alongX ? e.nx - 1 : e.ny - 1;
    for (int z = 0; z < e.nz; ++z) {
        for (int y = 0; y < e.ny; ++y) {
            for (int x = 0; x < e.nx; ++x) {
                const int along = c.alongX ? x : y;
                const float expected =
                    (along == 0 || along == last)
                        ? 0.0f
                        : (first.at(x + dx, y + dy, z) - first.at(x - dx, y - dy, z)) * 0.5f;
                ASSERT_EQ(derivative.at(x, y, z), expected) << x << ", " << y << ", " << z;
            }
        }
    }
}

// The rllr case's first project: 2 x 3 mm in plane, 2 mm slices and a gap.
ProjectContent rllrVoxelSize() {
    ProjectContent voxelSize;
    voxelSize.inplaneResolutionX = 2.0f;
    voxelSize.inplaneResolutionY = 3.0f;
    voxelSize.sliceThickness = 2.0f;
    voxelSize.sliceGap = 0.5f;
    return voxelSize;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateShiftTest,
    ::testing::Values(ShiftCase{"Fast",
                                kPairExtents,
                                false,
                                ProjectKind::Dmr,
                                ProjectContent{},
                                1,
                                1,
                                std::nullopt,
                                0,
                                {},
                                nullptr,
                                nullptr,
                                0.1f},
                      // The voxel size comes from the first project (2 x 2 x 2 mm), not from
                      // the second one (3 x 3 x 3 mm), which is a DMR.
                      ShiftCase{"FullWithTheScheduleOfTheFirstProjectsVoxels",
                                kPairExtents,
                                false,
                                ProjectKind::Dmr,
                                ProjectContent{},
                                0,
                                1,
                                std::nullopt,
                                0,
                                {"8.48528", "4.24264", "1.41421"},
                                "SSD",
                                "NCC",
                                0.2f},
                      // With "use_jacobian" the task runs the schedule of the
                      // Jacobian-modulated estimate: five levels, smoothing with 12, 8.4, 4,
                      // 2.5 and 2 over the square root of the voxel size.
                      ShiftCase{"FullWithJacobianRunsItsFiveLevelSchedule",
                                kPairExtents,
                                false,
                                ProjectKind::Fmr,
                                ProjectContent{},
                                0,
                                1,
                                1,
                                0,
                                {"8.48528", "5.9397", "2.82843", "1.76777", "1.41421"},
                                "SSD",
                                "NCC",
                                0.2f},
                      // With "rllr" the displacement lies along x: the estimate runs with x
                      // and y exchanged (so the voxel sizes along x and y are exchanged too:
                      // the widths follow the 3 mm of "InplaneResolutionY:"), and the maps
                      // are saved in the projects' own orientation. "use_ssd" 0 steers by NCC.
                      ShiftCase{"FullWithRllrAlongXSavedInTheProjectsOrientation",
                                Extents{24, 12, 8},
                                true,
                                ProjectKind::Fmr,
                                rllrVoxelSize(),
                                0,
                                0,
                                std::nullopt,
                                1,
                                {"6.9282", "3.4641", "1.1547"},
                                "NCC",
                                "SSD",
                                0.2f}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

// The maps go through the host's map files without loss: applying the saved
// map with the apply task reproduces the estimate's own corrected copy, byte
// for byte, also with x and y exchanged.
TEST_F(EstimateTest, ApplyingTheSavedMapReproducesTheEstimatesCorrectedCopy) {
    ScratchDirectory dir;
    const Extents e{24, 12, 8};
    const Pair pair = writePair(dir, e, true, ProjectKind::Dmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.rllr = 1;
    parameters.applyToInput = 1;
    run(plugin, parameters, e);
    ASSERT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    // The copies are kept in memory and their files deleted, so that the comparison at the end can
    // only see what the apply task wrote.
    const std::string estimatedHeader = pendra_test::readFile(dir.file("pa_undist.dmr"));
    const std::string estimatedData = pendra_test::readFile(dir.file("pa_undist.dwi"));
    std::filesystem::remove(dir.file("pa_undist.dmr"));
    std::filesystem::remove(dir.file("pa_undist.dwi"));

    // The second project gets its own map, the negated one, just as the estimate corrects it
    // forwards. No other parameter is set between the two tasks, so "rllr" still holds the 1
    // written by run.
    talvern::setStringParameter("vdm", dir.file("pa_vdm.map"));
    talvern::setStringParameter("files", pair.pa);
    EXPECT_TRUE(plugin.execute("apply"));

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    EXPECT_EQ(pendra_test::readFile(dir.file("pa_undist.dmr")), estimatedHeader);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print the binary
    // contents, as EXPECT_EQ would.
    EXPECT_TRUE(pendra_test::readFile(dir.file("pa_undist.dwi")) == estimatedData);
}

// With "use_jacobian" the estimate's copies are multiplied by 1 + m' (AP) and
// 1 - m' (PA, whose saved map is -m): the apply task with "use_jacobian" and
// the saved maps makes the same copies, byte for byte, also with x and y
// exchanged; without it the copies differ.
TEST_F(EstimateTest, WithJacobianTheSavedMapsAppliedWithJacobianReproduceTheEstimatesCopies) {
    ScratchDirectory dir;
    const Extents e{24, 12, 8};
    const Pair pair = writePair(dir, e, true, ProjectKind::Dmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.rllr = 1;
    parameters.applyToInput = 1;
    talvern::setIntParameter("use_jacobian", 1);
    run(plugin, parameters, e);
    ASSERT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    // Read before the loop, because the apply task writes to the same file names.
    const std::string apData = pendra_test::readFile(dir.file("ap_undist.stc"));
    const std::string paData = pendra_test::readFile(dir.file("pa_undist.dwi"));

    // Applies both saved maps twice, first with the Jacobian factors and then without. The second
    // pass is the counter-check: it shows that the factors do change the copies, so that the
    // equality in the first pass means something.
    for (const int useJacobian : {1, 0}) {
        SCOPED_TRACE("use_jacobian " + std::to_string(useJacobian));
        talvern::setIntParameter("use_jacobian", useJacobian);
        talvern::setStringParameter("vdm", dir.file("ap_vdm.map"));
        talvern::setStringParameter("files", pair.ap);
        EXPECT_TRUE(plugin.execute("apply"));
        talvern::setStringParameter("vdm", dir.file("pa_vdm.map"));
        talvern::setStringParameter("files", pair.pa);
        EXPECT_TRUE(plugin.execute("apply"));
        EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
        // One expectation for both passes: the bytes must be equal when the flag is 1 and must
        // differ when it is 0.
        EXPECT_EQ(pendra_test::readFile(dir.file("ap_undist.stc")) == apData, useJacobian == 1);
        EXPECT_EQ(pendra_test::readFile(dir.file("pa_undist.dwi")) == paData, useJacobian == 1);
    }
}

// With "use_jacobian" the full estimate ignores "use_ic": the Jacobian
// factors model the intensity change that the intensity correction
// approximates, and both together would correct it twice.
TEST_F(EstimateTest, WithJacobianTheIntensityCorrectionFlagChangesNothing) {
    ScratchDirectory dir;
    const Pair pair = writePair(dir, kPairExtents, false, ProjectKind::Fmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.fastAlgorithm = 0;
    // Steers by NCC, the measure that the recorded runs with intensity correction use too.
    parameters.useSsd = 0;
    talvern::setIntParameter("use_jacobian", 1);
    std::vector<std::vector<std::string>> logs;
    std::vector<std::string> maps;
    for (const int useIc : {0, 1}) {
        parameters.useIc = useIc;
        // Each run must be judged by its own log; without clearing, the second log would also
        // contain the first one and the two could not be equal.
        talvern::clearTimeline();
        run(plugin, parameters, kPairExtents);
        std::vector<std::string> log;
        for (const std::string& line : pendra_test::logTexts()) {
            // The processor time differs between runs even when the results are identical, so this
            // line is left out of the comparison.
            if (line.rfind("\nTime taken: ", 0) != 0) {
                log.push_back(line);
            }
        }
        logs.push_back(log);
        // Read inside the loop, because the second run writes its map to the same path.
        maps.push_back(pendra_test::readFile(dir.file("ap_vdm.map")));
    }
    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_TRUE(maps[0] == maps[1]);
    EXPECT_TRUE(findLog(logs[0], "Finished iteration with NCC: ").has_value());
}

// A path whose file name has no extension is a DMR project, and its map is
// named after the last '.' of the whole path, here in the directory name.
TEST_F(EstimateTest, APathWithoutExtensionNamesItsMapAfterTheLastDotOfThePath) {
    ScratchDirectory dir;
    const Extents e{3, 4, 2};
    // The dot in the directory name is the point of the test. For "a.b/run" the last dot of the
    // path is the one in "a.b", so the stem is "a" and the map becomes "a_vdm.map" beside the
    // directory, not inside it.
    std::filesystem::create_directory(dir.path() / "a.b");
    ProjectContent content;
    content.extents = e;
    // A constant image is enough, as only the names of the written files are checked. Each project
    // has a single volume, which the default indices 0 and 0 select.
    content.volumes = {Voxels(e.count(), 500.0f)};
    const std::string first =
        pendra_test::writeProject(dir.path() / "a.b", ProjectKind::Dmr, "run", content, "run");
    const std::string second =
        pendra_test::writeProject(dir.path() / "a.b", ProjectKind::Fmr, "other", content);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = first;
    parameters.file1 = second;

    run(plugin, parameters, e);

    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(dir.file("a_vdm.map")));
    // The control: "a.b/other.fmr" has its last dot in the file name, so its map stays next to the
    // project.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.b" / "other_vdm.map"));
}

// The host's document in the estimation frame instead of the projects'
// orientation: the first save fails its extent check before anything is
// written.
TEST_F(EstimateTest, AHostMapOfOtherExtentsFailsTheSaveBeforeAnyMapFileIsWritten) {
    // Checks that a failing save is reported in one box and leaves the directory as it was, even
    // though the estimate itself has already run.
    ScratchDirectory dir;
    const Extents e{24, 12, 8};
    const Pair pair = writePair(dir, e, true, ProjectKind::Fmr);
    const std::set<std::string> before = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.rllr = 1;

    // The x and y extents are passed exchanged, 12 x 24 x 8, while the maps to be saved are 24 x
    // 12 x 8.
    run(plugin, parameters, Extents{e.ny, e.nx, e.nz});

    // Ends the test if there is not exactly one box, since the next check reads element 0.
    ASSERT_EQ(pendra_test::boxTexts().size(), 1u);
    // The message contains a source position; the pattern leaves its number open so that edits to
    // that source do not break the test. MatchesRegex has to match the whole text, so nothing may
    // follow the condition.
    EXPECT_THAT(
        pendra_test::boxTexts()[0],
        ::testing::MatchesRegex("Error: assertion failure \\(plugin/src/distcor\\.cpp:[0-9]+\\): "
                                "dim\\.y == header\\.DimY"));
    // The last log line shows where the task stopped: the estimate had finished and neither
    // "Applying" nor "Done." was reached.
    EXPECT_EQ(pendra_test::logTexts().back(), "Saving voxel displacement maps to .map files...");
    EXPECT_EQ(pendra_test::fileNames(dir), before);
}

// ---------------------------------------------------------------------------
// Without "use_jacobian" (absent or 0) the task is the one it always was: the
// maps, the corrected copies and every log line (but the processor time) are
// those recorded from the estimate before the parameter existed.

// FNV-1a of a file's bytes.
std::uint64_t fileHash(const std::string& path) {
    // Binary mode, so that the hash covers the bytes exactly as stored. A file that cannot be
    // opened yields no bytes and therefore the starting value as its hash.
    std::ifstream in(path, std::ios::binary);
    std::uint64_t hash = 14695981039346656037ull;
    for (std::istreambuf_iterator<char> at(in), end; at != end; ++at) {
        // FNV-1a combines the byte first and multiplies afterwards; the product wraps modulo 2^64,
        // as unsigned arithmetic guarantees. The cast to unsigned char matters: a negative char
        // would be sign-extended and alter the upper bits of the hash too.
        hash = (hash ^ static_cast<unsigned char>(*at)) * 1099511628211ull;
    }
    return hash;
}

struct RecordedRun {
    const char* name;
    int useSsd;
    int useIc;
    // Kept apart from 0 because a parameter that was never set and one set to 0 are two different
    // states of the host, and both must give the recorded result.
    std::optional<int> useJacobian;  // absent when empty
    std::vector<std::string> log;    // without the "\nTime taken: " line
    // name and FNV-1a hash of every map and data file written
    std::vector<std::pair<std::string, std::uint64_t>> files;
};
std::ostream& operator<<(std::ostream& out, const RecordedRun& run) {
    return out << run.name;
}

class EstimateRecordedTest : public EstimateTest,
                             public ::testing::WithParamInterface<RecordedRun> {};

// Runs the full estimate with all outputs on and compares it exactly with the recording: log lines
// as text, maps and data files by hash. A numerical change that alters a printed digit or a stored
// bit fails here, even if the tests with tolerances still pass.
TEST_P(EstimateRecordedTest, GivesTheRecordedMapsCopiesAndLogLines) {
    const RecordedRun& recorded = GetParam();
    ScratchDirectory dir;
    const Pair pair = writePair(dir, kPairExtents, false, ProjectKind::Dmr);
    // The names present before the run, used below to keep the input projects out of the hashed
    // files.
    const std::set<std::string> inputs = pendra_test::fileNames(dir);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.fastAlgorithm = 0;
    parameters.useSsd = recorded.useSsd;
    parameters.useIc = recorded.useIc;
    parameters.applyToInput = 1;
    parameters.saveDerivative = 1;
    if (recorded.useJacobian) {
        // Reached only when the case holds a value; otherwise the parameter is not touched at all.
        talvern::setIntParameter("use_jacobian", *recorded.useJacobian);
    }

    run(plugin, parameters, kPairExtents);

    std::vector<std::string> log;
    for (const std::string& line : pendra_test::logTexts()) {
        if (line.rfind("\nTime taken: ", 0) != 0) {
            log.push_back(line);
        }
    }
    EXPECT_EQ(log, recorded.log);
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const std::string& name : pendra_test::fileNames(dir)) {
        // Recognises the project headers by their last four characters. They are not hashed; the
        // recording covers only maps and image data.
        const bool header = name.size() > 4 && (name.compare(name.size() - 4, 4, ".fmr") == 0 ||
                                                name.compare(name.size() - 4, 4, ".dmr") == 0);
        if (inputs.count(name) == 0 && !header) {
            files.emplace_back(name, fileHash(dir.file(name)));
        }
    }
    // Order counts in this comparison. The names come from a std::set and are therefore sorted, so
    // the recorded lists must be sorted by name as well.
    EXPECT_EQ(files, recorded.files);
}

// The log of an SSD run without intensity correction. The values are compared as printed text, so
// a change in the last digit or in the number formatting counts as a difference.
const std::vector<std::string> kRecordedSsdLog = {
    "Estimating voxel displacement maps...",
    "SSD of original AP and PA volumes: 12812.5",
    "SSD after applying column wise VDM: 7.76355",
    "SSD after applying smoothed VDM: 7.76354",
    "\nStarting local optimizations",
    "Smoothed (8.48528) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with SSD: 7.76355",
    "Smoothed (4.24264) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with SSD: 7.76353",
    "Smoothed (1.41421) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with SSD: 7.76357",
    "Other distance measure NCC: 0.999922",
    "Inverse consistency check VDM: PASSED",
    "Saving voxel displacement maps to .map files...",
    "Applying voxel displacement maps...",
    "Done.",
};
// A hash tells which file changed but not where; to find the voxels, the maps themselves have to
// be compared. The entries are sorted by name, as the test collects them.
const std::vector<std::pair<std::string, std::uint64_t>> kRecordedSsdFiles = {
    {"ap_undist.stc", 15013025780830074000ull},   {"ap_vdm.map", 12129941780284185358ull},
    {"ap_vdmderiv.map", 17172246129329986368ull}, {"pa_undist.dwi", 12010127732405842938ull},
    {"pa_vdm.map", 7409235656206240526ull},       {"pa_vdmderiv.map", 640364217297788480ull},
};
// The log of an NCC run with intensity correction. It agrees with the SSD log through the
// column-wise step, which reports SSD in both, and departs from it at the line for the smoothed
// map, where NCC takes over.
const std::vector<std::string> kRecordedNccLog = {
    "Estimating voxel displacement maps...",
    "SSD of original AP and PA volumes: 12812.5",
    "SSD after applying column wise VDM: 7.76355",
    "NCC after applying smoothed VDM: 0.999631",
    "\nStarting local optimizations",
    "Smoothed (8.48528) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.999677",
    "Smoothed (4.24264) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.999711",
    "Smoothed (1.41421) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.99951",
    "Other distance measure SSD: 52.9043",
    "Inverse consistency check VDM: PASSED",
    "Saving voxel displacement maps to .map files...",
    "Applying voxel displacement maps...",
    "Done.",
};
const std::vector<std::pair<std::string, std::uint64_t>> kRecordedNccFiles = {
    {"ap_undist.stc", 11240283529407244908ull},   {"ap_vdm.map", 6513343402426771365ull},
    {"ap_vdmderiv.map", 12750314229745081035ull}, {"pa_undist.dwi", 5542762418336426418ull},
    {"pa_vdm.map", 1371353874102516133ull},       {"pa_vdmderiv.map", 14934342609040163019ull},
};

// Each recording serves two cases, one with "use_jacobian" absent and one with it at 0, so the two
// states are held to the same bytes and the same log.
INSTANTIATE_TEST_SUITE_P(
    WithoutJacobian, EstimateRecordedTest,
    ::testing::Values(
        RecordedRun{"SsdAbsent", 1, 0, std::nullopt, kRecordedSsdLog, kRecordedSsdFiles},
        RecordedRun{"SsdZero", 1, 0, 0, kRecordedSsdLog, kRecordedSsdFiles},
        RecordedRun{"NccWithIntensityCorrectionAbsent", 0, 1, std::nullopt, kRecordedNccLog,
                    kRecordedNccFiles},
        RecordedRun{"NccWithIntensityCorrectionZero", 0, 1, 0, kRecordedNccLog, kRecordedNccFiles}),
    [](const ::testing::TestParamInfo<RecordedRun>& info) { return info.param.name; });

}  // namespace

// ---------------------------------------------------------------------------
// Threads

// What an estimate leaves: the bytes of every map and corrected copy it
// wrote, by name, and its log without the processor time, which differs
// from run to run.
struct EstimateOutcome {
    // Sorted by name, because the names come from a std::set; two outcomes can therefore be
    // compared index by index.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> log;
};

class ThreadsTest : public EstimateTest {
  protected:
    // Phase encoding along x, the corrected copies of both projects written, the
    // measure and the intensity correction as given; threads through the host
    // parameter "threads", nullptr leaving it unset.
    static EstimateOutcome fullEstimateWithThreads(const char* threads, int useSsd, int useIc,
                                                   int useJacobian) {
        ScratchDirectory dir;
        const Extents e{24, 12, 8};
        const Pair pair = writePair(dir, e, true, ProjectKind::Dmr);
        talvern::PluginInstance plugin = readyPlugin();
        EstimateParameters parameters;
        parameters.file0 = pair.ap;
        parameters.file1 = pair.pa;
        parameters.volume0 = 1;
        parameters.rllr = 1;
        parameters.useSsd = useSsd;
        parameters.useIc = useIc;
        parameters.applyToInput = 1;
        parameters.fastAlgorithm = 0;
        talvern::setDocumentExtents(e.nx, e.ny, e.nz);
        parameters.set();
        talvern::setIntParameter("use_jacobian", useJacobian);
        if (threads != nullptr) {
            talvern::setIntParameter("threads", std::stoi(threads));
        }
        EXPECT_TRUE(plugin.execute("estimate"));
        EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});

        EstimateOutcome outcome;
        for (const std::string& name : pendra_test::fileNames(dir)) {
            if (name.find("_vdm") != std::string::npos ||
                name.find("_undist") != std::string::npos) {
                outcome.files.emplace_back(name, pendra_test::readFile(dir.file(name)));
            }
        }
        for (const std::string& text : pendra_test::logTexts()) {
            if (text.rfind("\nTime taken: ", 0) != 0) {
                outcome.log.push_back(text);
            }
        }
        talvern::resetHost();
        return outcome;
    }
};

TEST_F(ThreadsTest, FullEstimateWritesTheSameFilesAndLogWhateverTheNumberOfThreads) {
    struct Options {
        int useSsd, useIc, useJacobian;
    };
    // SSD alone, NCC with intensity correction, and SSD with the Jacobian factors. Each
    // combination gets its own reference run with one thread.
    for (const auto& [useSsd, useIc, useJacobian] :
         {Options{1, 0, 0}, Options{0, 1, 0}, Options{1, 0, 1}}) {
        SCOPED_TRACE("use_ssd " + std::to_string(useSsd) + ", use_ic " + std::to_string(useIc) +
                     ", use_jacobian " + std::to_string(useJacobian));
        const EstimateOutcome reference = fullEstimateWithThreads("1", useSsd, useIc, useJacobian);
        // Two maps, two headers and two data files.
        ASSERT_EQ(reference.files.size(), 6u);
        // The cast is required: the list must have a single element type, and a bare nullptr would
        // not deduce to const char* beside the string literals.
        for (const char* threads : {"2", "3", static_cast<const char*>(nullptr)}) {
            const EstimateOutcome outcome =
                fullEstimateWithThreads(threads, useSsd, useIc, useJacobian);
            // A std::string must not be constructed from a null pointer, so that case needs a text
            // of its own.
            const std::string with = threads ? threads : "all";
            EXPECT_EQ(outcome.log, reference.log) << with << " threads, use_ssd " << useSsd;
            // Checked before the loop, which indexes both lists by the reference's size.
            ASSERT_EQ(outcome.files.size(), reference.files.size());
            for (std::size_t i = 0; i < reference.files.size(); ++i) {
                EXPECT_EQ(outcome.files[i].first, reference.files[i].first);
                EXPECT_TRUE(outcome.files[i].second == reference.files[i].second)
                    << reference.files[i].first << " differs with " << with << " threads, use_ssd "
                    << useSsd;
            }
        }
    }
}

// The threads of the process, from /proc/self/task.
int threadsOfThisProcess() {
    // Linux lists one directory per thread under /proc/self/task, so the number of entries is the
    // number of threads, the calling one included.
    int threads = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++threads;
    }
    return threads;
}

// The plug-in's workers exit before execute returns: nothing of it runs, or
// can run, between calls, and the host may unload it at once.
TEST_F(ThreadsTest, NoThreadOfThePlugInOutlivesTheCall) {
    // Counted before the plug-in is instantiated, so threads started while it loads would be
    // noticed as well.
    const int before = threadsOfThisProcess();
    ScratchDirectory dir;
    const Extents e{24, 12, 8};
    const Pair pair = writePair(dir, e, false, ProjectKind::Fmr);
    talvern::PluginInstance plugin = readyPlugin();
    EstimateParameters parameters;
    parameters.file0 = pair.ap;
    parameters.file1 = pair.pa;
    parameters.volume0 = 1;
    parameters.applyToInput = 1;
    parameters.fastAlgorithm = 0;
    run(plugin, parameters, e);
    EXPECT_EQ(pendra_test::boxTexts(), std::vector<std::string>{});
    // Counted while the plugin instance still exists: the workers must have ended with the call
    // itself, not merely when the instance is destroyed.
    EXPECT_EQ(threadsOfThisProcess(), before);
}
