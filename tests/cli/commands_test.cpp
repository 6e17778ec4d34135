// pendra's commands end to end on small phantoms: the files they write, what
// they print, and their exit status when the plug-in reports a problem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "mydmr.h"
#include "myfmr.h"
#include "pendra_process.h"
#include "project_fixture.h"
#include "similarity.h"
#include "standin_host.h"

namespace {

using pendra_test::linesOf;
using pendra_test::projectVolume;
using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;
using testing::HasSubstr;

namespace fs = std::filesystem;

// 32 x 32 x 16 voxels with displacements of at most 2. The tests below state these numbers again
// as extents, file sizes and the largest map value, so a change here has to be carried through to
// them.
const std::vector<std::string> kSmallPhantom = {"--size", "32", "32", "16", "--max-displacement",
                                                "2"};

// Runs "phantom" for the directory with the small extents and then the caller's options. Without
// options the projects are FMRs of float data with a single volume. The result is returned
// unchecked, so callers assert status 0 before they use the files.
RunResult makePhantom(const std::string& directory, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"phantom", directory};
    arguments.insert(arguments.end(), kSmallPhantom.begin(), kSmallPhantom.end());
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runPendra(arguments);
}

// Binary mode keeps line ends as given. The temporary stream is closed at the end of the
// statement, so the file is complete when the function returns, and an existing file is replaced.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every log line carries the elapsed time: "[    0.12 s] Done."
void expectTimedLogLines(const std::string& out) {
    // The padding after the bracket may be empty, so times that fill the column match as well;
    // exactly two decimals and some text after the bracket are required.
    const std::regex timed(R"(\[ *[0-9]+\.[0-9]{2} s\] .+)");
    for (const std::string& line : linesOf(out)) {
        // The lines that name written files carry no time, so they are passed over.
        if (line.rfind("Wrote ", 0) == 0) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
    }
}

// ---------------------------------------------------------------------------
// phantom

struct PhantomFormatCase {
    std::string format, data, extension, dataExtension;
    // The codes expected in the header: DataType 2 for float and 1 for int16, DataStorageFormat 1
    // for FMR and 3 for DMR.
    int dataType, storageFormat;
    // Bytes for one voxel in the data file, from which the test works out the file's exact size.
    std::size_t sampleSize;
    // GoogleTest prints a failing parameter through this operator, for example as "dmr int16".
    friend std::ostream& operator<<(std::ostream& out, const PhantomFormatCase& c) {
        return out << c.format << " " << c.data;
    }
};

class PendraPhantom : public testing::TestWithParam<PhantomFormatCase> {};

// The header of one phantom project of kSmallPhantom with two volumes, as the
// projects layer reads it.
template <typename Project>
void expectPhantomHeader(const Project& header, const std::string& name,
                         const PhantomFormatCase& c) {
    // The prefix is the bare name, "ap" or "pa", with neither directory nor extension, and has to
    // be in quotes in the file.
    EXPECT_EQ(header.Prefix.value(), name);
    EXPECT_TRUE(header.Prefix.quoted());
    // Set by "--volumes 2" in the one test that calls this; kSmallPhantom itself does not ask for
    // two.
    EXPECT_EQ(header.NrOfVolumes.value(), 2);
    EXPECT_EQ(header.DataType.value(), c.dataType);
    EXPECT_EQ(header.DataStorageFormat.value(), c.storageFormat);
    // 2.5 has an exact float representation, so the sizes can be compared for equality without a
    // tolerance.
    EXPECT_EQ(header.InplaneResolutionX.value(), 2.5f);
    EXPECT_EQ(header.InplaneResolutionY.value(), 2.5f);
    EXPECT_EQ(header.SliceThickness.value(), 2.5f);
    // A gap of 0 still has to be written as a line of its own, so its presence is checked apart
    // from its value.
    EXPECT_TRUE(header.SliceGap.isSet());
    EXPECT_EQ(header.SliceGap.value(), 0.0f);
    EXPECT_EQ(header.ResolutionX.value(), 32);
    EXPECT_EQ(header.ResolutionY.value(), 32);
    EXPECT_EQ(header.NrOfSlices.value(), 16);
}

// Reads the output in three ways: the header through the projects layer, the same header as plain
// text, and the maps through the Talvern loader. The parsed values alone would not show how the
// numbers are written.
TEST_P(PendraPhantom, WritesBothProjectsTheTrueMapsAndTheMask) {
    const PhantomFormatCase& c = GetParam();
    ScratchDirectory directory;
    // The folder "pair" does not exist yet; phantom has to create it.
    const auto result =
        makePhantom(directory / "pair", {"--format", c.format, "--data", c.data, "--volumes", "2"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    const std::string pair = directory / "pair";
    for (const std::string name : {"ap", "pa"}) {
        const std::string header = pair + "/" + name + c.extension;
        EXPECT_THAT(result.out, HasSubstr("Wrote " + header + "\n"));
        // FMR and DMR are separate types that share these member names, which is why the helper is
        // a template and the choice is made here.
        if (c.format == "fmr") {
            expectPhantomHeader(FMR(header, false), name, c);
        } else {
            expectPhantomHeader(DMR(header, false), name, c);
        }
        const std::string text = readFile(header);
        // The line break at each end pins the whole line, including its column and the short form
        // of the number: "2.50" or "0.0" would fail.
        for (const char* line :
             {"\nInplaneResolutionX:    2.5\n", "\nInplaneResolutionY:    2.5\n",
              "\nSliceThickness:        2.5\n", "\nSliceGap:              0\n"}) {
            EXPECT_THAT(text, HasSubstr(line));
        }
        // The data file holds samples and nothing else: 2 x 32 x 32 x 16 is 32768 samples, so
        // 131072 bytes as float and 65536 as int16.
        EXPECT_EQ(fs::file_size(pair + "/" + name + c.dataExtension),
                  2u * 32u * 32u * 16u * c.sampleSize);
    }
    const talvern::Map apMap = talvern::loadMapFile(pair + "/ap_true_vdm.map");
    const talvern::Map paMap = talvern::loadMapFile(pair + "/pa_true_vdm.map");
    const talvern::Map mask = talvern::loadMapFile(pair + "/object_mask.map");
    EXPECT_EQ(apMap.dimX, 32);
    EXPECT_EQ(apMap.dimY, 32);
    EXPECT_EQ(apMap.dimZ, 16);
    // Asserted before the loop, which indexes both maps with one counter.
    ASSERT_EQ(paMap.values.size(), apMap.values.size());
    float largest = 0.0f;
    for (std::size_t i = 0; i < apMap.values.size(); ++i) {
        // The PA map is the exact negative of the AP map, so no tolerance is needed; where the
        // displacement is 0 the comparison of 0 with -0 holds too.
        ASSERT_EQ(paMap.values[i], -apMap.values[i]);
        largest = std::max(largest, std::abs(apMap.values[i]));
    }
    // The field is scaled so that its largest magnitude meets the requested --max-displacement of
    // 2, not merely stays below it.
    EXPECT_NEAR(largest, 2.0f, 1e-5f);
    std::size_t inside = 0;
    for (float value : mask.values) {
        // The mask holds only 0 and 1, which lets the next line count the object's voxels by
        // adding up a comparison.
        ASSERT_TRUE(value == 0.0f || value == 1.0f);
        inside += value == 1.0f;
    }
    // More than 4096 of the 16384 voxels must belong to the object, so a mask that is empty or
    // nearly so fails.
    EXPECT_GT(inside, mask.values.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Formats, PendraPhantom,
                         testing::Values(PhantomFormatCase{"fmr", "float", ".fmr", ".stc", 2, 1, 4},
                                         PhantomFormatCase{"fmr", "int16", ".fmr", ".stc", 1, 1, 2},
                                         PhantomFormatCase{"dmr", "float", ".dmr", ".dwi", 2, 3, 4},
                                         PhantomFormatCase{"dmr", "int16", ".dmr", ".dwi", 1, 3,
                                                           2}));

// The two phantoms differ in sample type and in project format, and so in storage order too. They
// can agree voxel by voxel only if projectVolume returns both in one order and if phantom makes
// the same image in each run.
TEST(PendraPhantomFiles, HoldTheSameImageAsFloatAndAsSixteenBitData) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory / "float").status, 0);
    ASSERT_EQ(makePhantom(directory / "int16", {"--data", "int16", "--format", "dmr"}).status, 0);
    const auto exact = projectVolume(directory / "float/ap.fmr");
    const auto rounded = projectVolume(directory / "int16/ap.dmr");
    ASSERT_EQ(exact.size(), rounded.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        // The 16-bit samples are the float samples rounded to the nearest whole number, halves
        // away from zero as std::round does; truncation would fail.
        ASSERT_EQ(rounded[i], std::round(exact[i])) << i;
    }
}

// ---------------------------------------------------------------------------
// check

TEST(PendraCheck, ReportsOkForReadableProjects) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"check", directory / "ap.fmr", directory / "pa.fmr"});
    EXPECT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    const auto lines = linesOf(result.out);
    // Two projects give one line in all: check reports on the whole list, not on each good file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith("] Check: OK"));
    expectTimedLogLines(result.out);
}

// The problems come in the order of the arguments, followed by a count. One bad file does not end
// the check, since missing.dmr is still reported after notes.txt.
TEST(PendraCheck, ListsEveryProblemOnStandardErrorAndFails) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    // notes.txt is never created, yet it is reported as the wrong kind of file and not as missing:
    // the kind is judged before the file is opened.
    const auto result = runPendra(
        {"check", directory / "ap.fmr", directory / "notes.txt", directory / "missing.dmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, (directory / "notes.txt") +
                              ": not an FMR or DMR project or a NIfTI image\n" +
                              (directory / "missing.dmr") +
                              ": cannot be read (No such file or directory)\n"
                              "pendra check: 2 of 3 files cannot be used\n");
}

// The whole header of a phantom project, byte for byte: the lines a scanner
// export carries, values from the column the host uses.
std::string phantomHeader(bool fmr) {
    // The numbers follow from the call in the test below, --size 8 16 9 with two volumes. The
    // fields of view are 16 x 2.5 = 40 and 8 x 2.5 = 20, the slice centres span 8 steps of 2.5
    // from -10 to 10, and InterSliceTime is 2000 / 9 cut to 222. The two formats differ in the
    // file version, the storage format, one line in the middle and the end.
    std::string text = std::string("\nFileVersion:           ") + (fmr ? "7" : "3") +
                       "\n"
                       "NrOfVolumes:           2\n"
                       "NrOfSlices:            9\n"
                       "NrOfSkippedVolumes:    0\n"
                       "Prefix:                \"ap\"\n"
                       "DataStorageFormat:     " +
                       (fmr ? "1" : "3") +
                       "\n"
                       "DataType:              2\n"
                       "TR:                    2000\n"
                       "InterSliceTime:        222\n"
                       "TimeResolutionVerified: 1\n"
                       "TE:                    30\n"
                       "SliceAcquisitionOrder: 0\n"
                       "SliceAcquisitionOrderVerified: 1\n"
                       "ResolutionX:           8\n"
                       "ResolutionY:           16\n"
                       "LoadAMRFile:           \"\"\n"
                       "ShowAMRFile:           0\n"
                       "ImageIndex:            0\n"
                       "LayoutNColumns:        8\n"
                       "LayoutNRows:           2\n"
                       "LayoutZoomLevel:       1\n"
                       "SegmentSize:           10\n"
                       "SegmentOffset:         0\n" +
                       (fmr ? "NrOfLinkedProtocols:   0\n" : "DisplayVolume:         0\n") +
                       "ProtocolFile:          \"\"\n"
                       "InplaneResolutionX:    2.5\n"
                       "InplaneResolutionY:    2.5\n"
                       "SliceThickness:        2.5\n"
                       "SliceGap:              0\n"
                       "VoxelResolutionVerified: 1\n\n"
                       "\nPositionInformationFromImageHeaders\n\n"
                       "PosInfosVerified:      1\n"
                       "CoordinateSystem:      1\n"
                       "Slice1CenterX:         0\n"
                       "Slice1CenterY:         0\n"
                       "Slice1CenterZ:         -10\n"
                       "SliceNCenterX:         0\n"
                       "SliceNCenterY:         0\n"
                       "SliceNCenterZ:         10\n"
                       "RowDirX:               1\n"
                       "RowDirY:               0\n"
                       "RowDirZ:               0\n"
                       "ColDirX:               0\n"
                       "ColDirY:               1\n"
                       "ColDirZ:               0\n"
                       "NRows:                 16\n"
                       "NCols:                 8\n"
                       "FoVRows:               40\n"
                       "FoVCols:               20\n"
                       "SliceThickness:        2.5\n"
                       "GapThickness:          0\n\n\n"
                       "NrOfPastSpatialTransformations: 0\n\n\n"
                       "LeftRightConvention:   1\n\n\n"
                       "FirstDataSourceFile:   \"\"\n\n";
    // The times are multiples of the whole number 222, so rounding does not vary between slices.
    // Slices 0, 2, 4, 6 and 8 get 0 to 888; slice 1 comes sixth and gets 5 x 222 = 1110, and slice
    // 7 comes last with 8 x 222 = 1776. The table lists them in slice order.
    if (fmr) {
        // Interleaved: even slices first, 2000 / 9 ms apart.
        text +=
            "MultibandSequence:     0\n\n"
            "SliceTimingTableSize:  9\n"
            "0\n1110\n222\n1332\n444\n1554\n666\n1776\n888\n"
            "AcqTime:               12:00:00.000000\n";
    } else {
        // The gradient table has a row for each volume, hence two rows of zeros for the two
        // volumes.
        text +=
            "GradientDirectionsVerified: NO\n"
            "GradientXDirInterpretation: 2\n"
            "GradientYDirInterpretation: 3\n"
            "GradientZDirInterpretation: 4\n"
            "GradientInformationAvailable: YES\n"
            "0 0 0 0\n0 0 0 0\n";
    }
    return text;
}

TEST(PendraPhantomFiles, HeadersHoldTheLinesOfAScannerExport) {
    ScratchDirectory directory;
    for (const bool fmr : {true, false}) {
        // A directory each: phantom refuses to replace the other's maps.
        const std::string pair = directory / (fmr ? "fmr" : "dmr");
        // The three extents differ from each other, so exchanging rows, columns or slices anywhere
        // in the header changes the text.
        const auto result =
            runPendra({"phantom", pair, "--size", "8", "16", "9", "--max-displacement", "1",
                       "--volumes", "2", "--format", fmr ? "fmr" : "dmr"});
        ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
        EXPECT_EQ(readFile(pair + (fmr ? "/ap.fmr" : "/ap.dmr")), phantomHeader(fmr));
    }
}

// ---------------------------------------------------------------------------
// estimate

TEST(PendraEstimate, FastEstimateWritesBothMapsAndPrintsTheTaskLog) {
    // Covers the plain case: both maps are written next to their projects, the log goes to
    // standard output and standard error stays empty.
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result =
        runPendra({"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("] Estimating voxel displacement maps...\n"));
    EXPECT_THAT(result.out, HasSubstr("] Saving voxel displacement maps to .map files...\n"));
    // One string for three lines, which also pins their order: the files are listed after "Done.",
    // AP first, with nothing in between.
    EXPECT_THAT(result.out, HasSubstr("] Done.\nWrote " + (directory / "ap_vdm.map") + "\nWrote " +
                                      (directory / "pa_vdm.map") + "\n"));
    expectTimedLogLines(result.out);
    const talvern::Map ap = talvern::loadMapFile(directory / "ap_vdm.map");
    const talvern::Map pa = talvern::loadMapFile(directory / "pa_vdm.map");
    EXPECT_EQ(ap.dimX, 32);
    EXPECT_EQ(ap.dimY, 32);
    EXPECT_EQ(ap.dimZ, 16);
    ASSERT_EQ(ap.values.size(), pa.values.size());
    // One estimate serves both directions: the PA map is the AP map with its sign changed, exactly
    // and in every voxel.
    for (std::size_t i = 0; i < ap.values.size(); ++i) {
        ASSERT_EQ(pa.values[i], -ap.values[i]);
    }
    // Corrected copies and derivative maps are written only on request, with --apply and
    // --derivative.
    EXPECT_FALSE(fs::exists(directory / "ap_undist.fmr"));
    EXPECT_FALSE(fs::exists(directory / "ap_vdmderiv.map"));
}

// A PA project of noise against the AP head: the maps are written, and the
// command warns and ends with status 3.
TEST(PendraEstimate, AnUnreliableMapIsWrittenWithAWarningAndStatusThree) {
    // Both phantoms write files of the same names, so each needs a directory of its own. Each map
    // is expected beside its own project: the AP map in head and the PA map in noise.
    ScratchDirectory head;
    ScratchDirectory noise;
    ASSERT_EQ(makePhantom(head.path().string()).status, 0);
    ASSERT_EQ(makePhantom(noise.path().string(), {"--noise", "1"}).status, 0);
    const auto result = runPendra({"estimate", head / "ap.fmr", noise / "pa.fmr"});
    EXPECT_EQ(result.status, 3) << testing::PrintToString(result);
    // Only the start of the warning is fixed; the reason that follows the colon may vary.
    EXPECT_THAT(result.err, testing::StartsWith("pendra estimate: warning: The voxel displacement "
                                                "map is unreliable: "));
    EXPECT_THAT(result.out, HasSubstr("] Agreement of the corrected pair: NCC "));
    EXPECT_TRUE(fs::exists(head / "ap_vdm.map"));
    EXPECT_TRUE(fs::exists(noise / "pa_vdm.map"));
}

// Uses DMR projects, so that the corrected copies are covered for this format and its .dwi data
// file as well.
TEST(PendraEstimate, WithApplyAndDerivativeAlsoWritesCorrectedCopiesAndDerivatives) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string(), {"--format", "dmr"}).status, 0);
    const auto result = runPendra({"estimate", directory / "ap.dmr", directory / "pa.dmr", "--fast",
                                   "--apply", "--derivative"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_THAT(result.out, HasSubstr("] Applying voxel displacement maps...\n"));
    for (const std::string name : {"ap_vdm.map", "pa_vdm.map", "ap_vdmderiv.map", "pa_vdmderiv.map",
                                   "ap_undist.dmr", "pa_undist.dmr"}) {
        EXPECT_TRUE(fs::exists(directory / name)) << name;
        EXPECT_THAT(result.out, HasSubstr("Wrote " + (directory / name) + "\n"));
    }
    // The header of a copy is of no use without its data, so the data file is checked too; the
    // command's output is checked only for the header's name.
    EXPECT_TRUE(fs::exists(directory / "ap_undist.dwi"));
}

// --threads sets the plug-in's threads for the command; the maps are the
// same bytes for any number, with the full estimate and with the default
// transport estimate.
TEST(PendraEstimate, EstimatesWriteTheSameMapsWithOneThreadAndWithThree) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    // The empty string stands for no option at all, which selects the default estimate.
    for (const std::string algorithm : {"--full", ""}) {
        SCOPED_TRACE(algorithm);
        std::vector<std::string> maps;
        // The second run writes to the same paths and replaces the maps of the first, so each
        // run's bytes are read inside the loop.
        for (const std::string threads : {"1", "3"}) {
            std::vector<std::string> arguments = {"--threads", threads, "estimate",
                                                  directory / "ap.fmr", directory / "pa.fmr"};
            // An empty string passed on would still count as an argument of the command, so it is
            // left out.
            if (!algorithm.empty()) {
                arguments.push_back(algorithm);
            }
            const auto result = runPendra(arguments);
            ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
            // Each algorithm has a log line of its own. Checking it shows that the intended one
            // ran; otherwise both rounds could compare the same estimate.
            EXPECT_THAT(result.out, algorithm.empty()
                                        ? HasSubstr("] SSD after applying transport VDM: ")
                                        : HasSubstr("] Time taken: "));
            maps.push_back(readFile(directory / "ap_vdm.map") + readFile(directory / "pa_vdm.map"));
        }
        // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both binary maps in full
        // when they differ.
        EXPECT_TRUE(maps[0] == maps[1]);
    }
}

// A wrong option ends with status 2, apart from the 1 of a command that fails. none.fmr does not
// exist, so a command that got as far as checking it would not end with 2.
TEST(PendraUsage, ThreadsMustBeAWholeNumberFromOne) {
    for (const std::string threads : {"0", "-2", "two"}) {
        const auto result = runPendra({"--threads", threads, "check", "none.fmr"});
        EXPECT_EQ(result.status, 2) << threads << ": " << testing::PrintToString(result);
        EXPECT_THAT(result.err, HasSubstr("--threads")) << threads;
    }
}

// The maps of a pair whose phase encoding runs along x are estimated in the
// exchanged orientation and saved in the projects' own: the host document
// takes the projects' extents.
TEST(PendraEstimate, WithPhaseEncodingAlongXSavesMapsInTheProjectsOrientation) {
    ScratchDirectory directory;
    // 40 and 32 differ, so a map left in the exchanged orientation would show up as 32 x 40 x 16;
    // with the square small phantom the two could not be told apart.
    ASSERT_EQ(runPendra({"phantom", directory.path().string(), "--size", "40", "32", "16",
                         "--max-displacement", "2"})
                  .status,
              0);
    const auto result =
        runPendra({"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast", "--pe-x"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    const talvern::Map map = talvern::loadMapFile(directory / "ap_vdm.map");
    EXPECT_EQ(map.dimX, 40);
    EXPECT_EQ(map.dimY, 32);
    EXPECT_EQ(map.dimZ, 16);
}

// ---------------------------------------------------------------------------
// apply

TEST(PendraApply, WithTheTrueMapsBringsApAndPaIntoAgreement) {
    // Corrects each project with the map that phantom saved for it, so the result depends on apply
    // alone and not on the quality of an estimate.
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto ap = runPendra({"apply", directory / "ap_true_vdm.map", directory / "ap.fmr"});
    const auto pa = runPendra({"apply", directory / "pa_true_vdm.map", directory / "pa.fmr"});
    ASSERT_EQ(ap.status, 0) << testing::PrintToString(ap);
    ASSERT_EQ(pa.status, 0) << testing::PrintToString(pa);
    EXPECT_THAT(ap.out, HasSubstr("] Loading VDM...\n"));
    EXPECT_THAT(ap.out, HasSubstr("] Applying VDM...\n"));
    EXPECT_THAT(ap.out, HasSubstr("] Done.\nWrote " + (directory / "ap_undist.fmr") + "\n"));
    expectTimedLogLines(ap.out);

    // The comparison is limited to the object, so that the background does not weigh on the
    // difference.
    const talvern::Map mask = talvern::loadMapFile(directory / "object_mask.map");
    std::vector<std::uint8_t> inside;
    for (float value : mask.values) {
        // The mask's floats become one byte per voxel, 1 inside and 0 outside, in the same order
        // as the volumes they are used with.
        inside.push_back(value > 0.5f);
    }
    // Measured on the uncorrected projects; apply writes its result to separate _undist files and
    // leaves these in place.
    const auto before = pendra::rmsDifference(projectVolume(directory / "ap.fmr"),
                                              projectVolume(directory / "pa.fmr"), inside);
    const auto after = pendra::rmsDifference(projectVolume(directory / "ap_undist.fmr"),
                                             projectVolume(directory / "pa_undist.fmr"), inside);
    // The noise and the resampling keep the agreement from being perfect.
    EXPECT_LT(after, 0.9 * before);
}

// By default apply multiplies the copies by the Jacobian of the map, which
// also undoes the stretch's intensity change: with the true maps AP and PA
// then agree much better than resampled only (--no-jacobian).
TEST(PendraApply, WithTheJacobianByDefaultTheTrueMapsAlsoUndoTheIntensityChange) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const talvern::Map mask = talvern::loadMapFile(directory / "object_mask.map");
    std::vector<std::uint8_t> inside;
    for (float value : mask.values) {
        inside.push_back(value > 0.5f);
    }
    // Holds the result with the Jacobian at index 0 and without it at index 1, in the order of the
    // options below.
    std::vector<double> differences;
    // Both rounds write the same _undist files, so the difference is taken at the end of each
    // round, before the next one replaces them.
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-jacobian"}}) {
        for (const std::string name : {"ap", "pa"}) {
            std::vector<std::string> arguments = {"apply", directory / (name + "_true_vdm.map"),
                                                  directory / (name + ".fmr")};
            arguments.insert(arguments.end(), option.begin(), option.end());
            const auto result = runPendra(arguments);
            ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
        }
        differences.push_back(pendra::rmsDifference(projectVolume(directory / "ap_undist.fmr"),
                                                    projectVolume(directory / "pa_undist.fmr"),
                                                    inside));
    }
    // The bound is relative to the resampled copies, not to the uncorrected projects: the
    // intensity correction alone has to more than halve what remains.
    EXPECT_LT(differences[0], 0.5 * differences[1])
        << "RMS difference of the copies: with the Jacobian " << differences[0] << ", without "
        << differences[1];
}

TEST(PendraApply, CorrectsListsLongerThanTheHostPassesAtOnce) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    // Headers that share ap.stc, with names long enough that the list of all
    // of them exceeds the host's 511 bytes.
    const std::string header = readFile(directory / "ap.fmr");
    std::vector<std::string> arguments = {"apply", directory / "ap_true_vdm.map"};
    // The file names alone come to 10 x 40 + 2 x 41 = 482 characters, and the scratch directory's
    // path in front of each takes the list past the limit.
    for (int i = 0; i < 12; ++i) {
        const std::string path =
            directory / ("run_with_a_rather_long_name_number_" + std::to_string(i) + ".fmr");
        writeText(path, header);
        arguments.push_back(path);
    }
    const auto result = runPendra(arguments);
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    // Each copy is named after its header file and not after the Prefix, which is "ap" in all
    // twelve. Checking every one shows that no project is lost where the list is divided.
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(fs::exists(directory / ("run_with_a_rather_long_name_number_" +
                                            std::to_string(i) + "_undist.fmr")))
            << i;
    }
}

// ---------------------------------------------------------------------------
// Failing commands: the exit status, the message on standard error, and the
// files that the failure leaves behind or never writes, for the command as
// it runs and, where the host's message differs, through the built plug-in.

// How a message is compared; "@" in the text stands for the directory.
enum class Match { Whole, FirstLineStartsWith, Contains };

// What standard error must hold, and how strictly it is compared.
struct ExpectedError {
    Match match;
    std::string text;
};

// The table fills this struct by position, so a new member must be added at the end or in every
// case.
struct CommandFailure {
    // Also serves as the name of the test, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Phantoms in @/small (32 x 32 x 16) and @/large (32 x 40 x 16) instead
    // of one in the directory itself.
    bool twoSizes;
    // Called after the phantoms are made and before the command runs; nullptr where a case needs
    // no further files.
    std::function<void(const ScratchDirectory&)> prepare;
    std::vector<std::string> arguments;  // "@" stands for the directory
    int status;
    ExpectedError err;
    // With std::nullopt the case runs only in process and the round through the plug-in is
    // skipped.
    std::optional<ExpectedError> pluginErr;  // with --plugin, when checked
    // These names and those in "absent" are relative to the scratch directory and carry no "@".
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

std::ostream& operator<<(std::ostream& out, const CommandFailure& c) {
    return out << c.name;
}

// Replaces every "@", so one message can name several files. The scratch path is known only when
// the test runs, which is why the table holds the placeholder.
std::string withDirectory(const std::string& text, const std::string& directory) {
    return std::regex_replace(text, std::regex("@"), directory);
}

void expectError(const std::string& err, const ExpectedError& expected,
                 const std::string& directory) {
    const std::string text = withDirectory(expected.text, directory);
    switch (expected.match) {
        // Nothing may come before or after the text, so a second complaint about the same fault
        // fails the case.
        case Match::Whole:
            EXPECT_EQ(err, text);
            break;
        case Match::FirstLineStartsWith: {
            const auto lines = linesOf(err);
            // Needed before lines[0] is read. It ends only this helper; the caller goes on to
            // check the files.
            ASSERT_GE(lines.size(), 1u);
            EXPECT_THAT(lines[0], testing::StartsWith(text));
            break;
        }
        case Match::Contains:
            EXPECT_THAT(err, HasSubstr(text));
            break;
    }
}

class PendraFailure : public testing::TestWithParam<CommandFailure> {};

// Runs the case up to twice, in process and then through the built plug-in, with the same
// arguments and the same expected files; only the expected message may differ.
TEST_P(PendraFailure, ExitsWithItsMessageAndWritesOnlyWhatWasDone) {
    const CommandFailure& c = GetParam();
    for (const bool plugin : {false, true}) {
        if (plugin && !c.pluginErr) {
            continue;
        }
        SCOPED_TRACE(plugin ? "through the plug-in" : "in process");
        // Made anew for each route, so files written in the first round cannot satisfy or upset
        // the checks of the second.
        ScratchDirectory dir;
        const std::string directory = dir.path().string();
        if (c.twoSizes) {
            ASSERT_EQ(makePhantom(dir / "small").status, 0);
            ASSERT_EQ(runPendra({"phantom", dir / "large", "--size", "32", "40", "16",
                                 "--max-displacement", "2"})
                          .status,
                      0);
        } else {
            ASSERT_EQ(makePhantom(directory).status, 0);
        }
        // A std::function built from nullptr is empty and would throw when called, so it is tested
        // first.
        if (c.prepare) {
            c.prepare(dir);
        }
        std::vector<std::string> arguments;
        // The option goes in front of the command's own words, which stay the same on both routes.
        if (plugin) {
            arguments = {"--plugin", PENDRA_PLUGIN_PATH};
        }
        for (const std::string& word : c.arguments) {
            arguments.push_back(withDirectory(word, directory));
        }
        const RunResult result = runPendra(arguments);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(result);
        // pluginErr has a value on this route, because the loop has already skipped the cases
        // without one.
        expectError(result.err, plugin ? *c.pluginErr : c.err, directory);
        for (const std::string& name : c.present) {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
        }
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(fs::exists(dir / name)) << name;
        }
    }
}

// Each case expects status 1 and compares the whole message. The one about a missing volume relies
// on two things: a phantom made without --volumes has a single volume, and volumes count from 0,
// so 1 is already past the end. The cases on unequal sizes need the second set of phantoms, 40
// rows against 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendraFailure,
    testing::Values(
        CommandFailure{
            "EstimateGivesThePluginsMessageForAMissingProject",
            false,
            nullptr,
            {"estimate", "@/nothing.fmr", "@/pa.fmr"},
            1,
            {Match::Whole, "pendra estimate: Failed opening for reading: @/nothing.fmr\n"},
            ExpectedError{Match::Whole,
                          "pendra estimate: Failed opening for reading: "
                          "@/nothing.fmr\n"},
            {},
            {"nothing_vdm.map"}},
        CommandFailure{"EstimateGivesThePluginsMessageForAVolumeThatDoesNotExist",
                       false,
                       nullptr,
                       {"estimate", "@/ap.fmr", "@/pa.fmr", "--fast", "--volume-pa", "1"},
                       1,
                       {Match::Whole,
                        "pendra estimate: Cannot use volume 1 of file @/pa.fmr, which has "
                        "only 1 volumes.\n"},
                       std::nullopt,
                       {},
                       {}},
        CommandFailure{"EstimateOfProjectsThatDifferInSize",
                       true,
                       nullptr,
                       {"estimate", "@/small/ap.fmr", "@/large/pa.fmr", "--fast"},
                       1,
                       // Each fault once, in the command's words, on both routes.
                       {Match::Whole,
                        "pendra estimate: AP @/small/ap.fmr is 32 x 32 x 16, PA "
                        "@/large/pa.fmr is 32 x 40 x 16 (ResolutionX x "
                        "ResolutionY x NrOfSlices)\n"},
                       ExpectedError{Match::Whole,
                                     "pendra estimate: AP @/small/ap.fmr is 32 x 32 x 16, PA "
                                     "@/large/pa.fmr is 32 x 40 x 16 (ResolutionX x "
                                     "ResolutionY x NrOfSlices)\n"},
                       {},
                       {}},
        // Through the plug-in the host complains first.
        CommandFailure{"ApplyOfAFileThatIsNotAMap",
                       false,
                       [](const ScratchDirectory& dir) {
                           // Plain text under a .map name: the file exists and can be opened, so
                           // loading fails on its content and not on a missing file.
                           writeText(dir / "bad_vdm.map", "this is not a map");
                       },
                       {"apply", "@/bad_vdm.map", "@/ap.fmr"},
                       1,
                       // The plain reason alone on both routes: the map is
                       // loaded before the task, whose own texts would put an
                       // internal assertion after the host's complaint.
                       {Match::Whole,
                        "pendra apply: the map file @/bad_vdm.map could not be loaded: wrong "
                        "magic number (not a Talvern KT map file)\n"},
                       ExpectedError{Match::Whole,
                                     "pendra apply: the map file @/bad_vdm.map could not be "
                                     "loaded: wrong magic number (not a Talvern KT map file)\n"},
                       {},
                       {"ap_undist.fmr"}},
        CommandFailure{
            "ApplyOfAMissingMap",
            false,
            nullptr,
            {"apply", "@/none_vdm.map", "@/ap.fmr"},
            1,
            {Match::Whole,
             "pendra apply: the map file @/none_vdm.map could not be loaded: cannot open the file "
             "(No such file or directory)\n"},
            ExpectedError{Match::Whole,
                          "pendra apply: the map file @/none_vdm.map could not be loaded: cannot "
                          "open the file (No such file or directory)\n"},
            {},
            {}},
        CommandFailure{"ApplyToAProjectOfOtherExtentsThanTheMap",
                       true,
                       nullptr,
                       {"apply", "@/small/ap_true_vdm.map", "@/large/ap.fmr"},
                       1,
                       {Match::Whole,
                        "pendra apply: @/large/ap.fmr is 32 x 40 x 16, the map "
                        "@/small/ap_true_vdm.map 32 x 32 x 16 (ResolutionX x "
                        "ResolutionY x NrOfSlices)\n"},
                       ExpectedError{Match::Whole,
                                     "pendra apply: @/large/ap.fmr is 32 x 40 x 16, the map "
                                     "@/small/ap_true_vdm.map 32 x 32 x 16 (ResolutionX x "
                                     "ResolutionY x NrOfSlices)\n"},
                       {},
                       {}},
        // The projects before the missing one are corrected, those after it not.
        CommandFailure{"ApplyToAMissingProjectAfterCorrectingTheOnesBeforeIt",
                       false,
                       nullptr,
                       {"apply", "@/ap_true_vdm.map", "@/ap.fmr", "@/gone.fmr", "@/pa.fmr"},
                       1,
                       {Match::Whole, "pendra apply: Failed opening for reading: @/gone.fmr\n"},
                       std::nullopt,
                       {"ap_undist.fmr"},
                       {"pa_undist.fmr"}}),
    [](const testing::TestParamInfo<CommandFailure>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// paths and the plug-in

TEST(PendraPaths, WithSpacesAndNonAsciiCharactersWorkInEveryCommand) {
    ScratchDirectory directory;
    // Two nested folders, neither of which exists, one with spaces and one with accented and
    // Japanese letters. phantom has to create both.
    const std::string pair = directory / "a folder with spaces/Überprüfung ünïcödé 検査";
    ASSERT_EQ(makePhantom(pair).status, 0);
    const std::string ap = pair + "/ap.fmr", pa = pair + "/pa.fmr";
    const auto check = runPendra({"check", ap, pa});
    EXPECT_EQ(check.status, 0) << testing::PrintToString(check);
    const auto estimate = runPendra({"estimate", ap, pa, "--fast"});
    EXPECT_EQ(estimate.status, 0) << testing::PrintToString(estimate);
    // Uses the map that estimate has just written, so the three commands depend on one another in
    // this order.
    const auto apply = runPendra({"apply", pair + "/ap_vdm.map", ap});
    EXPECT_EQ(apply.status, 0) << testing::PrintToString(apply);
    EXPECT_TRUE(fs::exists(pair + "/ap_undist.fmr"));
    // The data file is checked apart from the header, because its path is handled as a file of its
    // own.
    EXPECT_TRUE(fs::exists(pair + "/ap_undist.stc"));
}

// The option is accepted both before the command and after its arguments.
TEST(PendraPlugin, GivenWithPluginIsTheOneUsed) {
    ScratchDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"--plugin", PENDRA_PLUGIN_PATH, "check", directory / "ap.fmr"});
    EXPECT_EQ(result.status, 0) << testing::PrintToString(result);
    const auto after = runPendra({"check", directory / "ap.fmr", "--plugin", PENDRA_PLUGIN_PATH});
    EXPECT_EQ(after.status, 0) << testing::PrintToString(after);
}

}  // namespace
