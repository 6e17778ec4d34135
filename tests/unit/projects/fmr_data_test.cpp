// FMR data: the STC element order and types, the 16-bit conversions, saving
// under a new name, and every file error of the project.
#include "myfmr.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "project_test_files.h"

namespace {

using pendra_test::runWithFileSizeLimit;

// Two volumes of 3 x 2 pixels and 2 slices.
std::string header(const std::string& dataTypeLine,
                   const std::string& prefixLine = "Prefix: \"run\"\n") {
    // The order of lines and the leading empty line match what the writer produces, so saved
    // headers can be compared with this text. dataTypeLine may carry several lines or none, and an
    // empty prefixLine leaves the Prefix line out. The sizes give 24 elements.
    return "\nNrOfVolumes: 2\nNrOfSlices: 2\n" + prefixLine + dataTypeLine +
           "ResolutionX: 3\nResolutionY: 2\n";
}

// Each element equals its index in the file, so a wrong element order shows up as a wrong value.
std::vector<float> counting(int count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

// Turns a thrown std::exception into its text for comparison. An exception of another kind passes
// through and fails the test.
template <typename Call>
std::string messageOf(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

// The slice is the slowest axis here, then the volume, so the volumes are interleaved slice by
// slice. For t=1, z=0, y=1, x=2 the index is ((0*2+1)*2+1)*3+2 = 11. Volume 1 begins at index 6,
// right after the six pixels of volume 0's first slice.
TEST(FMRData, FloatElementsAreStoredSliceThenVolumeThenRowThenColumn) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    ASSERT_EQ(project.volumes.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(project.volumes[t].dimensions(), glm::ivec3(3, 2, 2));
        for (int z = 0; z < 2; ++z) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 3; ++x) {
                    EXPECT_EQ(project.volumes[t].at(x, y, z), ((z * 2 + t) * 2 + y) * 3 + x)
                        << "voxel " << x << "," << y << "," << z << " of volume " << t;
                }
            }
        }
    }
}

// The values include a negative zero, a subnormal number (1e-40) and one close to the float
// maximum. Comparing bytes matters: as floats, -0.0 and 0.0 are equal, so a lost sign would go
// unnoticed.
TEST(FMRData, SavedDataHasTheBytesThatWereRead) {
    ScratchDirectory dir;
    const std::string data = floatBytes({0.5f,  -1.25f, 3e38f, -0.0f, 1e-40f, 7.0f,  8.0f,  9.0f,
                                         10.0f, 11.0f,  12.0f, 13.0f, 14.0f,  15.0f, 16.0f, 17.0f,
                                         18.0f, 19.0f,  20.0f, 21.0f, 22.0f,  23.0f, 24.0f, 25.0f});
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", data);
    FMR project(dir / "run.fmr", true);
    project.Save();
    EXPECT_EQ(readFile(dir / "run.stc"), data);
}

// The header has no DataType line, and the elements are read as 16-bit. Patterns from 0x8000 up
// stand for the value minus 65536, so 0x8000 gives -32768 and 0xFFFF gives -1.
TEST(FMRData, SixteenBitElementsAreSignedTwosComplement) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: 1\nNrOfSlices: 1\nPrefix: run\nResolutionX: 6\n"
              "ResolutionY: 1\n");
    writeFile(dir / "run.stc", int16Bytes({0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x1234}));
    FMR project(dir / "run.fmr", true);
    const Volume<float>& volume = project.volumes[0];
    EXPECT_EQ(volume.at(0, 0, 0), 0.0f);
    EXPECT_EQ(volume.at(1, 0, 0), 1.0f);
    EXPECT_EQ(volume.at(2, 0, 0), 32767.0f);
    EXPECT_EQ(volume.at(3, 0, 0), -32768.0f);
    EXPECT_EQ(volume.at(4, 0, 0), -1.0f);
    EXPECT_EQ(volume.at(5, 0, 0), 4660.0f);
}

// An explicit DataType 1 behaves like a missing line. The four bytes of this file would hold a
// single float, too few for the two pixels.
TEST(FMRData, DataTypeOtherThanTwoMeansSixteenBitElements) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: 1\nNrOfSlices: 1\nPrefix: run\nDataType: 1\n"
              "ResolutionX: 2\nResolutionY: 1\n");
    writeFile(dir / "run.stc", int16Bytes({0xFFFF, 2}));
    FMR project(dir / "run.fmr", true);
    EXPECT_EQ(project.volumes[0].at(0, 0, 0), -1.0f);
    EXPECT_EQ(project.volumes[0].at(1, 0, 0), 2.0f);
}

// Shows the conversion through a whole load and save, while SixteenBitWriting checks the function
// alone.
TEST(FMRData, SixteenBitWritingTruncatesAndKeepsTheLowBits) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: 1\nNrOfSlices: 1\nPrefix: run\nResolutionX: 8\n"
              "ResolutionY: 1\n");
    writeFile(dir / "run.stc", int16Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    FMR project(dir / "run.fmr", true);
    // Fractions are cut toward zero, then the low 16 bits are kept: -65536.5 becomes -65536 and
    // leaves 0, -32769 leaves 0x7FFF. NaN, infinity and 3e9, which is beyond a signed 32-bit
    // integer, are expected as 0. The low bits of 3e9 would be 0x5E00, so that case tells the two
    // rules apart.
    const float values[8] = {1.9f, -1.9f,     65541.0f,  std::nanf(""),
                             3e9f, -65536.5f, -32769.0f, -std::numeric_limits<float>::infinity()};
    for (int x = 0; x < 8; ++x) {
        project.volumes[0].at(x, 0, 0) = values[x];
    }
    project.Save();
    EXPECT_EQ(readFile(dir / "run.stc"), int16Bytes({1, 0xFFFF, 5, 0, 0, 0, 0x7FFF, 0}));
}

// The pattern is held as a non-negative int from 0 to 0xFFFF. A conversion that returned a signed
// -1 would not compare equal to 0xFFFF.
struct ConversionCase {
    float value;
    int pattern;
};

// Used by googletest to name the failing value; the pattern is shown in hex so it can be compared
// with the table of cases.
std::ostream& operator<<(std::ostream& out, const ConversionCase& c) {
    return out << c.value << " -> 0x" << std::hex << c.pattern;
}

class SixteenBitWriting : public testing::TestWithParam<ConversionCase> {};

TEST_P(SixteenBitWriting, StoresTheExpectedPattern) {
    EXPECT_EQ(project_data::float_to_int16(GetParam().value), GetParam().pattern);
}

// 2147483520 is the largest float below 2^31; it is 0x7FFFFF80, so 0xFF80 remains. One float step
// higher, at 2^31, the value no longer fits a signed 32-bit integer and 0 is expected. A plain C++
// cast is undefined for such values and for NaN, so these cases pin down a result the language
// does not promise.
INSTANTIATE_TEST_SUITE_P(
    Cases, SixteenBitWriting,
    testing::Values(ConversionCase{0.0f, 0}, ConversionCase{1.9f, 1}, ConversionCase{-1.9f, 0xFFFF},
                    ConversionCase{-0.9f, 0}, ConversionCase{65541.0f, 5},
                    ConversionCase{32768.0f, 0x8000}, ConversionCase{-32768.0f, 0x8000},
                    ConversionCase{2147483520.0f, 0xFF80}, ConversionCase{-2147483648.0f, 0},
                    ConversionCase{2147483648.0f, 0},
                    ConversionCase{std::numeric_limits<float>::quiet_NaN(), 0},
                    ConversionCase{std::numeric_limits<float>::infinity(), 0}));

// Checks both sides of the sign change: 0x7FFF is the largest positive value, and the next pattern
// is already the lowest negative one.
TEST(SixteenBitReading, EveryPatternFromHalfWayUpIsNegative) {
    EXPECT_EQ(project_data::int16_to_float(0x7FFF), 32767.0f);
    EXPECT_EQ(project_data::int16_to_float(0x8000), -32768.0f);
    EXPECT_EQ(project_data::int16_to_float(0xFFFF), -1.0f);
    EXPECT_EQ(project_data::int16_to_float(0xFFFE), -2.0f);
}

// The file holds 30 floats where the header needs 24. The last voxel must be ((1*2+1)*2+1)*3+2 =
// 23, so the six extra values shift nothing. A file that is too short is an error instead.
TEST(FMRData, BytesBeyondTheExpectedEndAreIgnored) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(30)));
    FMR project(dir / "run.fmr", true);
    EXPECT_EQ(project.volumes[1].at(2, 1, 1), 23.0f);
}

// Opened without data, so SaveAs has to read run.stc under the old prefix before it switches to
// the new one. The source header must stay as it was.
TEST(FMRData, SaveAsRenamesThePrefixAndTheDataFile) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", false);
    project.SaveAs(dir / "run_undist.fmr");
    EXPECT_EQ(project.fileName, dir / "run_undist.fmr");
    EXPECT_EQ(project.Prefix.value(), "run_undist");
    EXPECT_EQ(readFile(dir / "run_undist.fmr"),
              "\nNrOfVolumes: 2\nNrOfSlices: 2\nPrefix: \"run_undist\"\nDataType: 2\n"
              "ResolutionX: 3\nResolutionY: 2\n");
    EXPECT_EQ(readFile(dir / "run_undist.stc"), floatBytes(counting(24)));
    EXPECT_EQ(readFile(dir / "run.fmr"), header("DataType: 2\n"));
}

// NrOfVolumes in the saved header comes from the volumes held, not from the number that was read.
TEST(FMRData, SaveWritesTheNumberOfVolumesHeld) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    project.volumes.push_back(Volume<float>(3, 2, 2, 100.0f));
    project.SaveAs(dir / "more.fmr");
    EXPECT_EQ(readFile(dir / "more.fmr"),
              "\nNrOfVolumes: 3\nNrOfSlices: 2\nPrefix: \"more\"\nDataType: 2\n"
              "ResolutionX: 3\nResolutionY: 2\n");
    // Slice-major: slice 0 of volumes 0, 1, 2, then slice 1 of each.
    std::vector<float> expected = counting(24);
    // Values 0 to 11 are slice 0 of the two old volumes and 12 to 23 are slice 1. The new volume's
    // six pixels per slice therefore go in at position 12 and at the end, not in one block of 12.
    expected.insert(expected.begin() + 12, 6, 100.0f);
    expected.insert(expected.end(), 6, 100.0f);
    EXPECT_EQ(readFile(dir / "more.stc"), floatBytes(expected));
}

// Without the line the count is zero, so an empty data file is long enough. Saving updates a
// NrOfVolumes line that exists but does not create one; the added volume still reaches the data
// file as one 16-bit element.
TEST(FMRData, NrOfVolumesIsNotAddedWhenTheHeaderLacksIt) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", "NrOfSlices: 1\nPrefix: run\nResolutionX: 1\nResolutionY: 1\n");
    writeFile(dir / "run.stc", "");
    FMR project(dir / "run.fmr", true);
    EXPECT_TRUE(project.volumes.empty());
    project.volumes.push_back(Volume<float>(1, 1, 1, 4.0f));
    project.Save();
    EXPECT_EQ(readFile(dir / "run.fmr"),
              "\nNrOfSlices: 1\nPrefix: run\nResolutionX: 1\nResolutionY: 1\n");
    EXPECT_EQ(readFile(dir / "run.stc"), int16Bytes({4}));
}

// With no Prefix line the data file's name is the extension alone. SaveAs names the new data file
// after the new header, yet does not add the missing line.
TEST(FMRData, HeaderWithoutPrefixUsesTheBareExtensionAndKeepsLackingThePrefixLine) {
    ScratchDirectory dir;
    const std::string text = header("DataType: 2\n", "");
    writeFile(dir / "run.fmr", text);
    writeFile(dir / ".stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    // The value 1 shows that .stc was really found and read.
    EXPECT_EQ(project.volumes[0].at(1, 0, 0), 1.0f);
    project.SaveAs(dir / "copy.fmr");
    EXPECT_EQ(readFile(dir / "copy.fmr"), text);
    EXPECT_EQ(readFile(dir / "copy.stc"), floatBytes(counting(24)));
}

// A quoted empty prefix leads to the same bare .stc as a missing line. Volume 1 starts at index
// (0*2+1)*2*3 = 6.
TEST(FMRData, EmptyQuotedPrefixStaysAllowed) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n", "Prefix: \"\"\n"));
    writeFile(dir / ".stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    EXPECT_EQ(project.volumes[1].at(0, 0, 0), 6.0f);
}

// With no volumes in memory, Save leaves the data file alone and also keeps NrOfVolumes at 2
// instead of writing the held count of zero. The nine bytes in run.stc could not pass as data, so
// a load attempt would show up as an error.
TEST(FMRData, SaveWithoutDataWritesOnlyTheHeader) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\nTR: 2000\n"));
    writeFile(dir / "run.stc", "untouched");
    FMR project(dir / "run.fmr", false);
    project.TR = 1000;
    project.Save();
    EXPECT_EQ(readFile(dir / "run.fmr"), header("DataType: 2\nTR: 1000\n"));
    EXPECT_EQ(readFile(dir / "run.stc"), "untouched");
}

// LoadSTC builds the path from the current Prefix and the header's directory, so changing Prefix
// is enough to point it at a missing file. The volumes from the earlier load must survive the
// failed one.
TEST(FMRErrors, MissingDataFileIsAnOpenFileErrorAndKeepsTheVolumes) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    project.Prefix = "absent";
    EXPECT_EQ(messageOf([&] { project.LoadSTC(); }),
              "Failed opening STC for reading: " + (dir / "absent.stc"));
    EXPECT_THROW(project.LoadSTC(), OpenFileError);
    EXPECT_EQ(project.volumes.size(), 2u);
}

// No data file is written here, so construction with true must fail, not yield a project without
// volumes.
TEST(FMRErrors, ConstructorPassesOnTheDataFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    EXPECT_EQ(messageOf([&] { FMR(dir / "run.fmr", true); }),
              "Failed opening STC for reading: " + (dir / "run.stc"));
}

// The data is loaded before the name and prefix change, so a failed load leaves both as they were
// and creates no header.
TEST(FMRErrors, SaveAsWithoutReadableDataLeavesTheProjectUnchanged) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    FMR project(dir / "run.fmr", false);
    EXPECT_THROW(project.SaveAs(dir / "copy.fmr"), OpenFileError);
    EXPECT_EQ(project.fileName, dir / "run.fmr");
    EXPECT_EQ(project.Prefix.value(), "run");
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.fmr"));
}

// Here the data is already loaded and the failure comes later, when the new data file is opened.
// By then fileName and Prefix hold the new names, and they keep them after the exception; a caller
// who goes on using the project must expect that.
TEST(FMRErrors, DataFileThatCannotBeCreatedIsAWriteFileErrorAndLeavesNoHeader) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    std::filesystem::create_directory(dir / "copy.stc");
    FMR project(dir / "run.fmr", true);
    EXPECT_EQ(messageOf([&] { project.SaveAs(dir / "copy.fmr"); }),
              "Failed opening STC for writing: " + (dir / "copy.stc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.fmr"));
    EXPECT_EQ(project.fileName, dir / "copy.fmr");
    EXPECT_EQ(project.Prefix.value(), "copy");
}

// Opening the link to /dev/full succeeds and the writing fails, so the error has to be noticed
// after the open. An exception of a type other than WriteFileError would escape the catch and fail
// the test.
TEST(FMRErrors, DataWriteThatFailsAfterOpeningIsAWriteFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    std::filesystem::create_symlink("/dev/full", dir / "full.stc");
    try {
        project.SaveAs(dir / "full.fmr");
        FAIL() << "no exception";
    } catch (const WriteFileError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed writing " + (dir / "full.stc") + ": No space left on device");
    }
}

// Eight slices of 32 x 32 floats make 32768 bytes, four times the limit, so the write breaks off
// partway. The older run_undist.stc must still be intact, which rules out writing straight over
// it.
TEST(FMRErrors, ADataFileThatOutgrowsTheSpaceLeftLeavesNothingOfItself) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: 1\nNrOfSlices: 8\nPrefix: run\nDataType: 2\nResolutionX: 32\n"
              "ResolutionY: 32\n");
    writeFile(dir / "run.stc", floatBytes(counting(8192)));
    writeFile(dir / "run_undist.stc", "older copy");
    FMR project(dir / "run.fmr", true);
    // The header fits; only 8192 of the 32768 bytes of data would.
    const std::string message = runWithFileSizeLimit(8192, [&] {
        try {
            project.SaveAs(dir / "run_undist.fmr");
        } catch (const WriteFileError& error) {
            return std::string(error.what());
        }
        // Wrapped in std::string because both returns of the lambda must have the same type for
        // its return type to be deduced.
        return std::string("no exception");
    });
    EXPECT_EQ(message, "Failed writing " + (dir / "run_undist.stc") + ": File too large");
    EXPECT_EQ(readFile(dir / "run_undist.stc"), "older copy");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before comparing. The exact
    // list also proves that neither a partial file nor a new header is left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.fmr", "run.stc", "run_undist.stc"}));
}

// One float is missing: 23 * 4 = 92 bytes against 24 * 4 = 96.
TEST(FMRErrors, DataFileShorterThanTheHeaderSaysIsAReadFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(23)));
    EXPECT_EQ(messageOf([&] { FMR(dir / "run.fmr", true); }),
              "Data file is shorter than its header says: " + (dir / "run.stc") +
                  " holds 92 bytes, expected 96");
    EXPECT_THROW(FMR(dir / "run.fmr", true), ReadFileError);
}

// Without a DataType line each of the 24 elements takes two bytes. The odd size of 47 shows that
// the check counts bytes, so half an element is not rounded up.
TEST(FMRErrors, ShortSixteenBitDataFileCountsTwoBytesPerElement) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header(""));
    writeFile(dir / "run.stc", std::string(47, '\0'));
    EXPECT_EQ(messageOf([&] { FMR(dir / "run.fmr", true); }),
              "Data file is shorter than its header says: " + (dir / "run.stc") +
                  " holds 47 bytes, expected 48");
}

// The negative count is reported by name along with the other dimensions, instead of as a mismatch
// with the size of the empty file.
TEST(FMRErrors, NegativeNumberOfVolumesIsAReadFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: -1\nNrOfSlices: 2\nPrefix: run\nResolutionX: 3\nResolutionY: 4\n");
    writeFile(dir / "run.stc", "");
    EXPECT_EQ(messageOf([&] { FMR(dir / "run.fmr", true); }),
              "Negative data dimensions in " + (dir / "run.fmr") +
                  ": NrOfVolumes -1, NrOfSlices 2, ResolutionY 4, ResolutionX 3");
}

// Each size is the largest signed 32-bit value, so every line is valid by itself, but the product
// is near 2^124. The expected size cannot be held in 64 bits, so the message gives the 64-bit
// maximum with "more than" and lists the dimensions. A product that wrapped around would report a
// wrong size.
TEST(FMRErrors, DimensionsBeyondSixtyFourBitsAreAReadFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr",
              "NrOfVolumes: 2147483647\nNrOfSlices: 2147483647\nPrefix: run\n"
              "ResolutionX: 2147483647\nResolutionY: 2147483647\n");
    writeFile(dir / "run.stc", "");
    EXPECT_EQ(messageOf([&] { FMR(dir / "run.fmr", true); }),
              "Data file is shorter than its header says: " + (dir / "run.stc") +
                  " holds 0 bytes, expected more than 18446744073709551615 (NrOfVolumes "
                  "2147483647, NrOfSlices 2147483647, ResolutionY 2147483647, ResolutionX "
                  "2147483647)");
}

// The file that ../run points to exists and has the right size, so loading would succeed if the
// prefix were not refused.
TEST(FMRErrors, PrefixReachingOutOfTheHeadersDirectoryIsRefusedBeforeReading) {
    ScratchDirectory dir;
    std::filesystem::create_directory(dir / "sub");
    writeFile(dir / "sub/run.fmr", header("DataType: 2\n", "Prefix: \"../run\"\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    EXPECT_EQ(messageOf([&] { FMR(dir / "sub/run.fmr", true); }),
              "Invalid prefix in " + (dir / "sub/run.fmr") +
                  ": ../run (a prefix names a file in the header's own directory)");
    EXPECT_THROW(FMR(dir / "sub/run.fmr", true), ReadFileError);
}

// On Linux a backslash is an ordinary character in a file name, but it is refused like a slash.
TEST(FMRErrors, PrefixWithABackslashIsRefusedBeforeAnythingIsWritten) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    project.Prefix = "sub\\run";
    // Changes the header in memory, so the unchanged text at the end shows that Save stopped
    // before writing it.
    project.TR.set("TR", 5, 4);
    EXPECT_EQ(messageOf([&] { project.Save(); }),
              "Invalid prefix in " + (dir / "run.fmr") +
                  ": sub\\run (a prefix names a file in the header's own directory)");
    EXPECT_EQ(readFile(dir / "run.fmr"), header("DataType: 2\n"));
}

// The header still says 3 x 2 x 2 while volume 1 is now 2 x 2 x 2. The mismatch arises in memory
// and not in a file, and std::logic_error is expected here.
TEST(FMRErrors, SaveRefusesVolumesOfOtherDimensions) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", header("DataType: 2\n"));
    writeFile(dir / "run.stc", floatBytes(counting(24)));
    FMR project(dir / "run.fmr", true);
    project.volumes[1] = Volume<float>(2, 2, 2);
    EXPECT_THROW(project.Save(), std::logic_error);
}

}  // namespace
