// DMR projects: the header with its gradient lines and table, the DWI element
// order, the storage-format check and the file errors.
#include "mydmr.h"

#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_test_files.h"

namespace {

// Runs DMR against real files in a scratch directory. The constructor parses the header, and its
// flag decides whether the volumes are loaded too; the prefix in the header names the .dwi file
// beside it. Save writes to the current fileName, while SaveAs also renames the prefix and needs
// the volumes. The error tests compare complete messages through messageOf and, where the type
// matters, repeat the call with EXPECT_THROW.
const char* const kHeader =
    "\n"
    "FileVersion:          3\n"
    "NrOfVolumes:          2\n"
    "NrOfSlices:           2\n"
    "NrOfSkippedVolumes:   0\n"
    "Prefix:               \"dwi run\"\n"
    "DataStorageFormat:    3\n"
    "DataType:             1\n"
    "TR:                   9000\n"
    "TE:                   80\n"
    "ResolutionX:          3\n"
    "ResolutionY:          2\n"
    "LoadAMRFile:          \n"
    "ShowAMRFile:          0\n"
    "DisplayVolume:        1\n"
    "NrOfLinkedProtocols:  1\n"
    "ProtocolFile:         \"\"\n"
    "InplaneResolutionX:   2.00\n"
    "InplaneResolutionY:   2\n"
    "SliceThickness:       2.5\n"
    "SliceGap:             0\n"
    "VoxelResolutionVerified: 1\n"
    "\n"
    "NrOfPastSpatialTransformations: 0\n"
    "\n"
    "\n"
    "LeftRightConvention:  1\n"
    "\n"
    "\n"
    "FirstDataSourceFile:  /d/raw.dcm\n"
    "\n"
    "SliceTimingTableSize: 1\n"
    "GradientDirectionsVerified:  yes\n"
    "GradientXDirInterpretation:  2\n"
    "GradientYDirInterpretation:  3\n"
    "GradientZDirInterpretation:  1\n"
    "GradientInformationAvailable:\tYES\n"
    "0 0 0 0\n"
    "0.5   -0.5 0.707107 1000.00\n"
    "EndOfTable\n"
    "TE: 99\n";

// What kHeader becomes after one read and write. NrOfLinkedProtocols, SliceTimingTableSize and the
// EndOfTable line are not written back, 2.00 becomes 2, yes becomes YES, and the tab after
// GradientInformationAvailable and the spacing in the table become single spaces. Blank lines and
// column widths are otherwise kept.
const char* const kWrittenBack =
    "\n"
    "FileVersion:          3\n"
    "NrOfVolumes:          2\n"
    "NrOfSlices:           2\n"
    "NrOfSkippedVolumes:   0\n"
    "Prefix:               \"dwi run\"\n"
    "DataStorageFormat:    3\n"
    "DataType:             1\n"
    "TR:                   9000\n"
    "TE: 99\n"  // a second line replaces the first, width included
    "ResolutionX:          3\n"
    "ResolutionY:          2\n"
    "LoadAMRFile:          \n"
    "ShowAMRFile:          0\n"
    "DisplayVolume:        1\n"
    "ProtocolFile:         \"\"\n"
    "InplaneResolutionX:   2\n"
    "InplaneResolutionY:   2\n"
    "SliceThickness:       2.5\n"
    "SliceGap:             0\n"
    "VoxelResolutionVerified: 1\n"
    "\n"
    "NrOfPastSpatialTransformations: 0\n"
    "\n"
    "\n"
    "LeftRightConvention:  1\n"
    "\n"
    "\n"
    "FirstDataSourceFile:  /d/raw.dcm\n"
    "\n"
    "GradientDirectionsVerified:  YES\n"
    "GradientXDirInterpretation:  2\n"
    "GradientYDirInterpretation:  3\n"
    "GradientZDirInterpretation:  1\n"
    "GradientInformationAvailable: YES\n"
    "0 0 0 0\n"
    "0.5 -0.5 0.707107 1000\n";

// Returning a fixed text when nothing is thrown turns a missing exception into an ordinary
// mismatch with the expected message. The exception type is lost here, and anything not derived
// from std::exception passes through.
template <typename Call>
std::string messageOf(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

// Each value equals its own position, so a value read back tells which element of the file it came
// from.
std::vector<float> counting(int count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

TEST(DMRHeader, IsWrittenBackByteForByteWithItsGradientTable) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", kHeader);
    DMR project(dir / "dwi.dmr", false);
    // There is no .dwi file in this directory, so saving must work from the header alone when no
    // volumes were loaded.
    project.fileName = dir / "copy.dmr";
    project.Save();
    EXPECT_EQ(readFile(dir / "copy.dmr"), kWrittenBack);
}

TEST(DMRHeader, ExposesItsValuesAndTheGradientTable) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", kHeader);
    DMR project(dir / "dwi.dmr", false);
    EXPECT_EQ(project.DisplayVolume.value(), 1);
    EXPECT_EQ(project.NrOfVolumes.value(), 2);
    // The header spells this one in lower case, so the parser has to accept yes as well as YES.
    EXPECT_TRUE(project.GradientDirectionsVerified.value());
    EXPECT_EQ(project.FileVersion.value(), 3);
    // The table has one line per volume: three direction components, then the gradient value. The
    // EndOfTable line must not add a third entry.
    ASSERT_EQ(project.gradientDirections.size(), 2u);
    ASSERT_EQ(project.gradientValues.size(), 2u);
    EXPECT_EQ(project.gradientDirections[1], glm::vec3(0.5f, -0.5f, 0.707107f));
    EXPECT_EQ(project.gradientValues[1], 1000.0f);
    EXPECT_TRUE(project.volumes.empty());
}

TEST(DMRHeader, GradientTableIsWrittenOnlyWhenInformationIsAvailable) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", "NrOfVolumes: 1\nGradientInformationAvailable: YES\n1 0 0 1000\n");
    DMR project(dir / "dwi.dmr", false);
    // The table stays in memory; the flag alone decides whether it is printed.
    project.GradientInformationAvailable = false;
    std::ostringstream out;
    project.PrintTo(out);
    // The output starts with an empty line even though the file that was read had none.
    EXPECT_EQ(out.str(), "\nNrOfVolumes: 1\nGradientInformationAvailable: NO\n");
}

// Two volumes of 3 x 2 pixels and 2 slices, 16-bit or float.
std::string dataHeader(const std::string& extraLines) {
    // The data amounts to 2 * 2 * 2 * 3 = 24 elements: 48 bytes as 16-bit values, 96 as floats.
    // extraLines must bring its own line breaks. The leading empty line matches what the writer
    // emits, so the same text can be compared with a saved header.
    return "\nNrOfVolumes: 2\nNrOfSlices: 2\nPrefix: \"dwi\"\n" + extraLines +
           "ResolutionX: 3\nResolutionY: 2\n";
}

TEST(DMRData, ElementsAreStoredVolumeThenSliceThenRowThenColumn) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", dataHeader("DataStorageFormat: 3\nDataType: 2\n"));
    writeFile(dir / "dwi.dwi", floatBytes(counting(24)));
    DMR project(dir / "dwi.dmr", true);
    ASSERT_EQ(project.volumes.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(project.volumes[t].dimensions(), glm::ivec3(3, 2, 2));
        for (int z = 0; z < 2; ++z) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 3; ++x) {
                    // x runs fastest and the volume slowest. For t = 1, z = 0, y = 1, x = 2 the
                    // index is ((2 + 0) * 2 + 1) * 3 + 2 = 17.
                    EXPECT_EQ(project.volumes[t].at(x, y, z), ((t * 2 + z) * 2 + y) * 3 + x);
                }
            }
        }
    }
}

TEST(DMRData, SixteenBitDataIsReadAndWrittenWithTheFMRConversions) {
    ScratchDirectory dir;
    // No DataType line is given, and the data is then treated as 16-bit.
    writeFile(dir / "dwi.dmr",
              "NrOfVolumes: 2\nNrOfSlices: 1\nPrefix: dwi\nDataStorageFormat: 3\n"
              "ResolutionX: 2\nResolutionY: 1\n");
    writeFile(dir / "dwi.dwi", int16Bytes({0xFFFF, 7, 0x8000, 2}));
    DMR project(dir / "dwi.dmr", true);
    EXPECT_EQ(project.volumes[0].at(0, 0, 0), -1.0f);
    EXPECT_EQ(project.volumes[0].at(1, 0, 0), 7.0f);
    EXPECT_EQ(project.volumes[1].at(0, 0, 0), -32768.0f);
    // Writing cuts the fraction off towards zero, so -1.9 is stored as -1, which is 0xFFFF.
    project.volumes[1].at(1, 0, 0) = -1.9f;
    // Values beyond 16 bits wrap instead of being clamped: 65541 - 65536 = 5.
    project.volumes[0].at(1, 0, 0) = 65541.0f;
    project.Save();
    EXPECT_EQ(readFile(dir / "dwi.dwi"), int16Bytes({0xFFFF, 5, 0x8000, 0xFFFF}));
}

TEST(DMRData, SaveAsRenamesThePrefixAndKeepsTheTableAsRead) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr",
              dataHeader("DataStorageFormat: 3\nDataType: 2\n") +
                  "GradientInformationAvailable: YES\n1 0 0 1000\n0 1 0 1000\nEnd\n");
    writeFile(dir / "dwi.dwi", floatBytes(counting(24)));
    // Only the header is loaded here, yet the 24 original values appear in the new data file, so
    // SaveAs has to fetch the volumes itself.
    DMR project(dir / "dwi.dmr", false);
    project.SaveAs(dir / "dwi_undist.dmr");
    // One extra volume of 3 * 2 * 2 = 12 elements. Saving takes NrOfVolumes from the list, which
    // gives 3, but the gradient table keeps its two lines.
    project.volumes.push_back(Volume<float>(3, 2, 2, 50.0f));
    project.Save();
    EXPECT_EQ(project.Prefix.value(), "dwi_undist");
    EXPECT_EQ(readFile(dir / "dwi_undist.dmr"),
              "\nNrOfVolumes: 3\nNrOfSlices: 2\nPrefix: \"dwi_undist\"\nDataStorageFormat: 3\n"
              "DataType: 2\nResolutionX: 3\nResolutionY: 2\nGradientInformationAvailable: YES\n"
              "1 0 0 1000\n0 1 0 1000\n");
    std::vector<float> expected = counting(24);
    expected.insert(expected.end(), 12, 50.0f);
    EXPECT_EQ(readFile(dir / "dwi_undist.dwi"), floatBytes(expected));
}

TEST(DMRErrors, OnlyStorageFormatThreeCanBeLoaded) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", dataHeader("DataStorageFormat: 2\n"));
    writeFile(dir / "dwi.dwi", std::string(48, '\0'));
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Can only read DataStorageFormat 3, Not 2");
    EXPECT_THROW(DMR(dir / "dwi.dmr", true), ReadFileError);

    // The format is checked only when data is needed: the same header can be read and saved
    // unchanged without its volumes.
    DMR project(dir / "dwi.dmr", false);
    project.fileName = dir / "copy.dmr";
    project.Save();
    EXPECT_EQ(readFile(dir / "copy.dmr"), dataHeader("DataStorageFormat: 2\n"));
    project.fileName = dir / "dwi.dmr";
    EXPECT_EQ(messageOf([&] { project.SaveAs(dir / "other.dmr"); }),
              "Can only read DataStorageFormat 3, Not 2");
    // SaveAs meets the format check while loading the volumes, before it creates the new header,
    // so a refused call leaves no half-made project.
    EXPECT_FALSE(std::filesystem::exists(dir / "other.dmr"));
}

// A missing DataStorageFormat line counts as 0, so it is refused with the same message instead of
// being assumed to be 3.
TEST(DMRErrors, HeaderWithoutStorageFormatCannotBeLoaded) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", dataHeader(""));
    writeFile(dir / "dwi.dwi", std::string(48, '\0'));
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Can only read DataStorageFormat 3, Not 0");
}

TEST(DMRErrors, MissingHeaderOrDataFileIsAnOpenFileError) {
    ScratchDirectory dir;
    EXPECT_EQ(messageOf([&] { DMR(dir / "absent.dmr", false); }),
              "Failed opening for reading: " + (dir / "absent.dmr"));
    // Format 2 is deliberate: the message is still about the missing file, which shows that the
    // data file is opened before the format is checked.
    writeFile(dir / "dwi.dmr", dataHeader("DataStorageFormat: 2\n"));
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Failed opening for reading: " + (dir / "dwi.dwi"));
    EXPECT_THROW(DMR(dir / "dwi.dmr", true), OpenFileError);
}

TEST(DMRErrors, FilesThatCannotBeCreatedAreWriteFileErrors) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", dataHeader("DataStorageFormat: 3\n"));
    writeFile(dir / "dwi.dwi", std::string(48, '\0'));
    DMR project(dir / "dwi.dmr", true);
    EXPECT_EQ(messageOf([&] { project.SaveAs(dir / "missing/copy.dmr"); }),
              "Cannot Create file: " + (dir / "missing/copy.dmr"));
    // A directory with the data file's name makes opening it for writing fail, while the header
    // beside it can still be created.
    std::filesystem::create_directory(dir / "copy.dwi");
    EXPECT_EQ(messageOf([&] { project.SaveAs(dir / "copy.dmr"); }),
              "Failed opening for writing: " + (dir / "copy.dwi"));
    // On Linux /dev/full opens normally, but writes to it fail for lack of space, so this reaches
    // the write error and not the open error.
    std::filesystem::create_symlink("/dev/full", dir / "full.dwi");
    EXPECT_EQ(messageOf([&] { project.SaveAs(dir / "full.dmr"); }),
              "Failed writing " + (dir / "full.dwi") + ": No space left on device");
    // A header this short fits in a stream buffer, so the error may appear only when the buffer is
    // flushed. Saving has to check the stream after that point.
    project.fileName = "/dev/full";
    EXPECT_EQ(messageOf([&] { project.Save(); }),
              "Failed writing /dev/full: No space left on device");
}

TEST(DMRErrors, DataFileShorterThanTheHeaderSaysIsAReadFileError) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr", dataHeader("DataStorageFormat: 3\n"));
    // 46 bytes is a single 16-bit element short of the 48 the header asks for, so the smallest
    // possible shortfall is caught.
    writeFile(dir / "dwi.dwi", std::string(46, '\0'));
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Data file is shorter than its header says: " + (dir / "dwi.dwi") +
                  " holds 46 bytes, expected 48");
    EXPECT_THROW(DMR(dir / "dwi.dmr", true), ReadFileError);
}

TEST(DMRErrors, PrefixWithASeparatorIsRefused) {
    ScratchDirectory dir;
    // No data file exists here, and the message is still about the prefix, so the prefix is
    // checked before anything is opened.
    writeFile(dir / "dwi.dmr", "NrOfVolumes: 1\nPrefix: /tmp/dwi\nDataStorageFormat: 3\n");
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Invalid prefix in " + (dir / "dwi.dmr") +
                  ": /tmp/dwi (a prefix names a file in the header's own directory)");
    EXPECT_THROW(DMR(dir / "dwi.dmr", true), ReadFileError);
}

// Two negative lengths multiply to a positive 16, and 16 elements of 2 bytes match the 32-byte
// file exactly. Comparing sizes would accept this header, so the sign of the single dimensions has
// to be tested.
TEST(DMRErrors, NegativeResolutionIsAReadFileError) {
    ScratchDirectory dir;
    writeFile(dir / "dwi.dmr",
              "NrOfVolumes: 1\nNrOfSlices: 1\nPrefix: dwi\nDataStorageFormat: 3\n"
              "ResolutionX: -4\nResolutionY: -4\n");
    writeFile(dir / "dwi.dwi", std::string(32, '\0'));
    EXPECT_EQ(messageOf([&] { DMR(dir / "dwi.dmr", true); }),
              "Negative data dimensions in " + (dir / "dwi.dmr") +
                  ": NrOfVolumes 1, NrOfSlices 1, ResolutionY -4, ResolutionX -4");
}

}  // namespace
