// The stand-in host on its own: its parameters, file dialog and timeline, the
// maps of its current FMR document, and its .map file format, including every
// kind of damaged file, which must give no map and one host message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "scratch_directory.h"
#include "standin_host.h"
#include "talvern_exports.h"

namespace {

using talvern::Event;
using talvern::EventKind;

// The host functions are called with a writable char pointer, so a literal or a const string is
// first copied here and given its terminating zero. The vector owns the memory, so callers keep it
// in a named variable for as long as they use data().
std::vector<char> mutable_text(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

// GoogleTest builds a new fixture object for each test, so a test gets its own scratch directory
// besides the freshly reset host.
class HostTest : public ::testing::Test {
  protected:
    // The host's state is global to the process. Resetting it on both sides keeps parameters, maps
    // and the event sink of one test out of the next, whatever order the tests run in.
    void SetUp() override { talvern::resetHost(); }
    void TearDown() override { talvern::resetHost(); }

    std::string file(const std::string& name) const { return scratch_.file(name); }

    // Binary mode keeps the bytes as they are, and opening truncates an existing file, so the file
    // then holds just the given bytes.
    void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // A file that cannot be opened reads as an empty vector rather than as an error, so callers
    // compare the size or the contents.
    std::vector<unsigned char> readBytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }

    // Lists the top level only, in the order of directory_iterator, which is unspecified. The
    // tests expect at most one entry, so they need no sorting; a test with more entries would.
    std::vector<std::string> directoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    pendra_test::ScratchDirectory scratch_;
};

// A 2 x 3 x 2 map with distinct values, unusual floats among them, and
// distinct record fields.
talvern::Map sampleMap() {
    talvern::Map map;
    map.dimX = 2;
    map.dimY = 3;
    map.dimZ = 2;
    map.field4 = 1;
    map.lowerValue = 0.1f;
    // The lower value lies above the upper one, so a host that sorted or checked the pair would
    // fail the round trip.
    map.upperValue = -5.25f;
    // Four different bytes with the top bit set, so a swapped byte order or a detour through a
    // signed or floating type would show.
    map.field7 = 0xDEADBEEFu;
    map.field8 = -7;
    // Twelve values for 2 x 3 x 2 voxels, x running fastest, then y, then z. 11.0f has index 10 =
    // 1 * 6 + 4, that is element 4 of slice 1, voxel (0, 2, 1).
    map.values = {0.0f,    -0.0f,        1.5f, -2.75f, 1e-40f,
                  3.4e38f, 7.0f,         8.0f, -9.0f,  std::numeric_limits<float>::infinity(),
                  11.0f,   std::nanf("")};
    return map;
}

// Compares the representation, because == calls 0.0f and -0.0f equal and a NaN unequal to itself,
// and the sample map holds all three.
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Checks the record fields with separate expectations, so one failure does not hide the others;
// the floats go through sameBits.
void expectSameMap(const talvern::Map& actual, const talvern::Map& expected) {
    EXPECT_EQ(actual.dimX, expected.dimX);
    EXPECT_EQ(actual.dimY, expected.dimY);
    EXPECT_EQ(actual.dimZ, expected.dimZ);
    EXPECT_EQ(actual.field4, expected.field4);
    EXPECT_TRUE(sameBits(actual.lowerValue, expected.lowerValue));
    EXPECT_TRUE(sameBits(actual.upperValue, expected.upperValue));
    EXPECT_EQ(actual.field7, expected.field7);
    EXPECT_EQ(actual.field8, expected.field8);
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(actual.values.size(), expected.values.size());
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
        EXPECT_TRUE(sameBits(actual.values[i], expected.values[i])) << "value " << i;
    }
}

// ---------------------------------------------------------------------------
// Parameters, dialog, version, timeline

TEST_F(HostTest, StringParametersReachThePluginCutTo511BytesAndTerminated) {
    // 700 characters do not fit the 512-byte buffer: 511 of them and the terminating zero fill it
    // exactly.
    talvern::setStringParameter("files", std::string(700, 'p'));
    // The filler is not zero, so a terminator found later must have been written by the host.
    std::vector<char> buffer(512, '#');
    std::vector<char> name = mutable_text("files");
    ktGetStringParameter(name.data(), buffer.data());
    EXPECT_EQ(std::string(buffer.data()), std::string(511, 'p'));

    // The buffer still holds the long text from the first call, so an unknown name has to write an
    // empty string and not just leave the buffer alone.
    std::vector<char> unknown = mutable_text("nothing");
    ktGetStringParameter(unknown.data(), buffer.data());
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(HostTest, UnknownIntParametersReadAsZeroAndSetValuesAreKept) {
    std::vector<char> name = mutable_text("rllr");
    EXPECT_EQ(ktGetIntParameter(name.data()), 0);
    // Zero is also what an unset parameter reads as, so the test stores another value, a negative
    // one to show that the sign is kept. hasIntParameter is what tells a set parameter from an
    // absent one.
    ktSetIntParameter(name.data(), -1);
    EXPECT_EQ(talvern::intParameter("rllr"), -1);
    EXPECT_TRUE(talvern::hasIntParameter("rllr"));

    std::vector<char> filename = mutable_text("filename");
    std::vector<char> value = mutable_text("/d/run1_vdm.map");
    ktSetStringParameter(filename.data(), value.data());
    EXPECT_EQ(talvern::stringParameter("filename"), "/d/run1_vdm.map");
    EXPECT_FALSE(talvern::hasStringParameter("vdm"));
}

TEST_F(HostTest, TheFileDialogRecordsItsRequestAndWritesThePreparedPath) {
    // The prepared answer stands in for the user's choice. At 600 characters it is also longer
    // than the buffer and is cut to 511 like a string parameter.
    talvern::setOpenFileNameResult(std::string(600, 'f'));
    std::vector<char> title = mutable_text("Please select an VDM.");
    std::vector<char> initial = mutable_text("");
    std::vector<char> filter = mutable_text("*_vdm.map");
    std::vector<char> result(512, '#');
    ktGetOpenFileName(title.data(), initial.data(), filter.data(), result.data());

    EXPECT_EQ(std::string(result.data()), std::string(511, 'f'));
    const talvern::FileDialogRequest expected{"Please select an VDM.", "", "*_vdm.map"};
    // Comparing the whole list also proves that one call records one request.
    EXPECT_EQ(talvern::fileDialogRequests(), std::vector<talvern::FileDialogRequest>{expected});
}

TEST_F(HostTest, TheVersionQueryWritesTheSetVersion) {
    int major = 0;
    int minor = 0;
    int third = 0;
    ktGetVersionOfTalvernKT(&major, &minor, &third);
    // 2.6.0 is the version after a reset, as no test code has set one yet.
    EXPECT_EQ((std::vector<int>{major, minor, third}), (std::vector<int>{2, 6, 0}));
    // A negative third number must come back unchanged, without being clamped or refused.
    talvern::setVersion(2, 7, -5);
    ktGetVersionOfTalvernKT(&major, &minor, &third);
    EXPECT_EQ((std::vector<int>{major, minor, third}), (std::vector<int>{2, 7, -5}));
}

TEST_F(HostTest, TheTimelineKeepsEveryEventInOrderAndTheSinkSeesEachAsItArrives) {
    std::vector<Event> seen;
    // The sink holds a reference to the local vector, which is gone before TearDown runs. The
    // reset inside the test removes the sink while the vector still exists.
    talvern::setEventSink([&seen](const Event& event) { seen.push_back(event); });
    std::vector<char> done = mutable_text("Done.");
    std::vector<char> empty = mutable_text("");
    std::vector<char> problem = mutable_text("b.txt: not an FMR or DMR file\n");
    ktShowBusyCursor();
    ktLogText(done.data());
    // An empty text is still an event and must not be dropped.
    ktLogText(empty.data());
    ktStopBusyCursor();
    ktMessageBox(problem.data());

    const std::vector<Event> expected = {{EventKind::BusyCursorOn, ""},
                                         {EventKind::Log, "Done."},
                                         {EventKind::Log, ""},
                                         {EventKind::BusyCursorOff, ""},
                                         {EventKind::MessageBox, problem.data()}};
    EXPECT_EQ(talvern::timeline(), expected);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(talvern::texts(EventKind::Log), (std::vector<std::string>{"Done.", ""}));

    talvern::resetHost();
    EXPECT_TRUE(talvern::timeline().empty());
    // This event reaches the new timeline but no longer the sink, so the vector stays at the five
    // events from before the reset.
    ktLogText(done.data());
    EXPECT_EQ(seen.size(), expected.size()) << "the reset removed the sink";
}

// ---------------------------------------------------------------------------
// Maps of the current document

TEST_F(HostTest, WithoutDocumentExtentsNoMapCanBeMade) {
    EXPECT_FALSE(ktCreateMAPForCurrentFMR());
    talvern::MapRecord record{};
    EXPECT_EQ(ktGetMAPOfCurrentFMR(&record), nullptr);
    EXPECT_FALSE(talvern::currentMap().has_value());
    // One message for two failed calls: the refused creation reports itself, while asking for a
    // map that does not exist just returns null.
    EXPECT_EQ(
        talvern::texts(EventKind::HostMessage),
        std::vector<std::string>{"cannot create a map: the current FMR document has no extents"});
}

TEST_F(HostTest, ANewMapHasTheDocumentExtentsAndZeroValues) {
    talvern::setDocumentExtents(4, 3, 2);
    ASSERT_TRUE(ktCreateMAPForCurrentFMR());
    talvern::MapRecord record;
    // Fills the record with a pattern so that bytes the host leaves alone can be told from bytes
    // it sets to zero. A zeroed record would hide a write into the reserved part.
    std::memset(&record, 0xAB, sizeof record);
    float** slices = ktGetMAPOfCurrentFMR(&record);
    ASSERT_NE(slices, nullptr);
    EXPECT_EQ(record.DimX, 4);
    EXPECT_EQ(record.DimY, 3);
    EXPECT_EQ(record.DimZ, 2);
    EXPECT_EQ(record.field4, 0);
    EXPECT_EQ(record.field8, 0);
    for (unsigned char byte : record.reserved) {
        ASSERT_EQ(byte, 0xAB) << "the host wrote past field 8";
    }
    for (int z = 0; z < 2; ++z) {
        // A slice is one block of DimX * DimY = 4 * 3 = 12 values.
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(slices[z][i], 0.0f);
        }
    }
    EXPECT_EQ(talvern::mapCount(), 1u);
}

TEST_F(HostTest, SliceWritesAndRecordFieldsGoIntoTheCurrentMap) {
    talvern::setDocumentExtents(3, 2, 2);
    ASSERT_TRUE(ktCreateMAPForCurrentFMR());
    talvern::MapRecord record{};
    float** slices = ktGetMAPOfCurrentFMR(&record);
    ASSERT_NE(slices, nullptr);
    // Element y * DimX + x of slice z is voxel (x, y, z).
    slices[1][1 * 3 + 2] = 42.0f;
    record.field4 = 1;
    record.lowerValue = 1.0f;
    record.upperValue = 5.0f;
    record.field7 = 99u;
    // Zero is set explicitly although the record may already hold it, so that the expectation on
    // field 8 does not rest on what the host filled in.
    record.field8 = 0;
    record.DimX = 1000;  // not taken over
    ASSERT_TRUE(ktSetMAPParametersOfCurrentFMR(&record));

    // The voxel was written through the slice pointer, straight into the host's map, and needs no
    // call to store it. The record is the test's own copy, so its fields reach the host with the
    // set call. Index 1 * 3 + 2 = 5 of slice 1 is voxel (2, 1, 1).
    const talvern::Map map = *talvern::currentMap();
    EXPECT_EQ(map.at(2, 1, 1), 42.0f);
    EXPECT_EQ(map.dimX, 3);
    EXPECT_EQ(map.field4, 1);
    EXPECT_EQ(map.lowerValue, 1.0f);
    EXPECT_EQ(map.upperValue, 5.0f);
    EXPECT_EQ(map.field7, 99u);
    EXPECT_EQ(map.field8, 0);
}

TEST_F(HostTest, AMapSavedAndLoadedThroughTheHostComesBackBitForBit) {
    // An added map becomes the current one, which is the map the save below writes.
    talvern::addMap(sampleMap());
    std::vector<char> path = mutable_text(file("run1_vdm.map"));
    ASSERT_TRUE(ktSaveMAPsOfCurrentFMR(path.data()));
    ASSERT_TRUE(ktLoadMAPsToCurrentFMR(path.data()));

    // Loading adds a map beside the one already there and makes it current; it does not replace
    // the old one.
    EXPECT_EQ(talvern::mapCount(), 2u);
    talvern::MapRecord record{};
    float** slices = ktGetMAPOfCurrentFMR(&record);
    ASSERT_NE(slices, nullptr);
    EXPECT_EQ(record.DimZ, 2);
    EXPECT_EQ(slices[1][4], 11.0f);
    expectSameMap(*talvern::currentMap(), sampleMap());
    EXPECT_TRUE(talvern::texts(EventKind::HostMessage).empty());
    // The save must leave just its target behind, with no temporary file.
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"run1_vdm.map"});
}

TEST_F(HostTest, TheFileLayoutIsTheDocumentedOne) {
    const std::string path = file("layout.map");
    talvern::saveMapFile(path, sampleMap());
    const std::vector<unsigned char> bytes = readBytes(path);
    // A header of 48 bytes, then 4 bytes for each of the 2 * 3 * 2 = 12 values: 96 bytes in all.
    ASSERT_EQ(bytes.size(), 48u + 4u * 12u);
    const std::vector<unsigned char> header(bytes.begin(), bytes.begin() + 48);
    // Numbers are little-endian: 0.1f is 0x3DCCCCCD and is stored as CD CC CC 3D. The damaged
    // files below rely on these offsets: version at 4, the extents at 8, 12 and 16, the value
    // count at 40.
    const std::vector<unsigned char> expected = {
        'T',  'K',  'M',  'P',  1,    0,    0,    0,     // magic, version
        2,    0,    0,    0,    3,    0,    0,    0,     // DimX, DimY
        2,    0,    0,    0,    1,    0,    0,    0,     // DimZ, field 4
        0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0xA8, 0xC0,  // 0.1f, -5.25f
        0xEF, 0xBE, 0xAD, 0xDE, 0xF9, 0xFF, 0xFF, 0xFF,  // field 7, field 8 (-7)
        12,   0,    0,    0,    0,    0,    0,    0};    // value count
    EXPECT_EQ(header, expected);
    // Third value, 1.5f, little-endian.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 56, bytes.begin() + 60),
              (std::vector<unsigned char>{0x00, 0x00, 0xC0, 0x3F}));
}

// ---------------------------------------------------------------------------
// Damaged files

std::vector<unsigned char> validBytes() {
    // Starts from a file the host itself wrote, so a damaged case differs from a good file only in
    // the bytes it changes.
    talvern::Map map = sampleMap();
    // A directory of its own, because the damage functions are free functions without access to
    // the fixture's. The bytes are read into the result before the directory object is destroyed.
    const pendra_test::ScratchDirectory scratch;
    const std::string path = scratch / "valid.map";
    talvern::saveMapFile(path, map);
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Stores the lowest byte first, as the file does: 65536 becomes 00 00 01 00. The four bytes must
// already exist, since the index is not checked and the vector does not grow.
void putU32(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// One damaged file and the complaint expected for it.
struct DamagedCase {
    // Also becomes the last part of the test's name, so it must be unique among the cases and
    // consist of letters, digits or underscores.
    const char* name;
    // A function rather than the bytes, so that the file is built when its test runs and not while
    // the cases are being registered.
    std::function<std::vector<unsigned char>()> bytes;
    // The exact text after the path in the host's message.
    std::string problem;
};
// GoogleTest prints the parameter with this; without it, it would fall back to dumping the
// struct's bytes.
std::ostream& operator<<(std::ostream& out, const DamagedCase& damaged) {
    return out << damaged.name;
}

// Changes one header field and leaves the rest valid, so that the check of that field is the one
// that has to catch it.
std::vector<unsigned char> withU32(std::size_t offset, std::uint32_t value) {
    std::vector<unsigned char> bytes = validBytes();
    putU32(bytes, offset, value);
    return bytes;
}

// Keeps the first size bytes. A size above the valid 96 would append zeros instead. The data cut
// uses 48 + 44 + 2 = 94, which ends in the middle of the last value and leaves 46 of 48 data
// bytes.
std::vector<unsigned char> cutTo(std::size_t size) {
    std::vector<unsigned char> bytes = validBytes();
    bytes.resize(size);
    return bytes;
}

// Adds a parameter to HostTest, so the damaged files are tested with the same reset host and
// scratch directory.
class DamagedMapFileTest : public HostTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedMapFileTest, GivesNoMapAndOneHostMessageNamingTheFile) {
    // A map that was current before must not survive a failed load.
    talvern::addMap(sampleMap());
    const std::string path = file("damaged.map");
    writeBytes(path, GetParam().bytes());
    std::vector<char> path_copy = mutable_text(path);

    EXPECT_FALSE(ktLoadMAPsToCurrentFMR(path_copy.data()));
    talvern::MapRecord record{};
    // After the failed load there is no current map, not even the earlier one, so a caller that
    // ignores the false result cannot take old values for the loaded ones.
    EXPECT_EQ(ktGetMAPOfCurrentFMR(&record), nullptr);
    EXPECT_FALSE(talvern::currentMap().has_value());
    // The earlier map still belongs to the document; it has only stopped being current.
    EXPECT_EQ(talvern::mapCount(), 1u);
    // Compares the whole timeline, so a second message, a log line or a message box would fail the
    // test as well.
    EXPECT_EQ(talvern::timeline(),
              (std::vector<Event>{{EventKind::HostMessage, "cannot load map file \"" + path +
                                                               "\": " + GetParam().problem}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedMapFileTest,
    ::testing::Values(
        DamagedCase{"Empty", [] { return std::vector<unsigned char>{}; },
                    "truncated header (0 of 48 bytes)"},
        DamagedCase{"ShorterThanTheMagic", [] { return cutTo(3); },
                    "truncated header (3 of 48 bytes)"},
        DamagedCase{"WrongMagic", [] { return withU32(0, 0x50414D4Bu); },
                    "wrong magic number (not a Talvern KT map file)"},
        DamagedCase{"TextFile",
                    [] {
                        // The text has 30 bytes, fewer than a header, yet the magic number is what
                        // must be reported: it is judged as soon as its four bytes are there. The
                        // file cut to 20 bytes has the right magic and is therefore called
                        // truncated.
                        const std::string text = "FileVersion: 5\nNrOfVolumes: 2\n";
                        return std::vector<unsigned char>(text.begin(), text.end());
                    },
                    "wrong magic number (not a Talvern KT map file)"},
        DamagedCase{"UnknownVersion", [] { return withU32(4, 2); },
                    "unknown format version 2 (this host reads version 1)"},
        DamagedCase{"HeaderCutShort", [] { return cutTo(20); },
                    "truncated header (20 of 48 bytes)"},
        DamagedCase{"ZeroExtent", [] { return withU32(12, 0); },
                    "absurd dimensions 2 x 0 x 2 (each must be positive, at most 268435456 "
                    "voxels in all)"},
        DamagedCase{"NegativeExtent", [] { return withU32(8, static_cast<std::uint32_t>(-2)); },
                    "absurd dimensions -2 x 3 x 2 (each must be positive, at most 268435456 "
                    "voxels in all)"},
        DamagedCase{"HugeExtents",
                    [] {
                        // The product is 2^48, far above the limit of 2^28 voxels, but it would
                        // wrap to zero in 32 bits and then look small.
                        std::vector<unsigned char> bytes = validBytes();
                        putU32(bytes, 8, 65536);
                        putU32(bytes, 12, 65536);
                        putU32(bytes, 16, 65536);
                        return bytes;
                    },
                    "absurd dimensions 65536 x 65536 x 65536 (each must be positive, at most "
                    "268435456 voxels in all)"},
        // Found by fuzzing: the product of three large extents overflowed.
        DamagedCase{"ExtentsWhoseProductOverflows",
                    [] {
                        // Two of these extents multiply to just under 2^62, which still fits in 64
                        // bits; the third takes the product to about 2^93. The limit therefore has
                        // to be applied before the full product is formed.
                        std::vector<unsigned char> bytes = validBytes();
                        putU32(bytes, 8, 0x7FFFFFFFu);
                        putU32(bytes, 12, 0x7FFFFFFFu);
                        putU32(bytes, 16, 0x7FFFFFFFu);
                        return bytes;
                    },
                    "absurd dimensions 2147483647 x 2147483647 x 2147483647 (each must be "
                    "positive, at most 268435456 voxels in all)"},
        DamagedCase{"ExtentsDisagreeWithTheValueCount", [] { return withU32(16, 3); },
                    "dimensions 2 x 3 x 3 need 18 values but the file announces 12"},
        DamagedCase{"LargeMapClaimedByASmallFile",
                    [] {
                        // 512 * 512 * 512 = 2^27 voxels is within the limit, and the value count
                        // is changed to match, so only the comparison with the real file size is
                        // left to refuse it. The message counts 4 * 2^27 = 536870912 bytes needed
                        // against 48 present.
                        std::vector<unsigned char> bytes = validBytes();
                        putU32(bytes, 8, 512);
                        putU32(bytes, 12, 512);
                        putU32(bytes, 16, 512);
                        putU32(bytes, 40, 512u * 512u * 512u);
                        return bytes;
                    },
                    "truncated data (48 of 536870912 bytes)"},
        DamagedCase{"DataCutShort", [] { return cutTo(48 + 4 * 11 + 2); },
                    "truncated data (46 of 48 bytes)"},
        DamagedCase{"BytesAfterTheData",
                    [] {
                        // One byte too many, 97 instead of 96, is refused and not ignored.
                        std::vector<unsigned char> bytes = validBytes();
                        bytes.push_back(0);
                        return bytes;
                    },
                    "1 unexpected bytes after the data"}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST_F(HostTest, LoadingAMissingFileGivesNoMapAndAHostMessage) {
    const std::string path = file("missing.map");
    std::vector<char> path_copy = mutable_text(path);
    // The message ends in the system's own text for a missing file, so the expectation depends on
    // the platform's wording.
    EXPECT_FALSE(ktLoadMAPsToCurrentFMR(path_copy.data()));
    EXPECT_FALSE(talvern::currentMap().has_value());
    EXPECT_EQ(talvern::texts(EventKind::HostMessage),
              std::vector<std::string>{"cannot load map file \"" + path +
                                       "\": cannot open the file (No such file or directory)"});
}

TEST_F(HostTest, LoadingADirectoryGivesNoMapAndAHostMessage) {
    // POSIX systems let a directory be opened for reading, so a successful open does not prove
    // that there is a file to read; the host names this case separately.
    std::vector<char> path_copy = mutable_text(scratch_.path().string());
    EXPECT_FALSE(ktLoadMAPsToCurrentFMR(path_copy.data()));
    EXPECT_EQ(talvern::texts(EventKind::HostMessage),
              std::vector<std::string>{"cannot load map file \"" + scratch_.path().string() +
                                       "\": not a regular file"});
}

// ---------------------------------------------------------------------------
// Failed saves

TEST_F(HostTest, SavingWithoutACurrentMapWritesNothing) {
    const std::string path = file("none.map");
    std::vector<char> path_copy = mutable_text(path);
    EXPECT_FALSE(ktSaveMAPsOfCurrentFMR(path_copy.data()));
    // The refusal must come before anything is created, be it an empty target or a temporary file.
    EXPECT_TRUE(directoryEntries().empty());
    EXPECT_EQ(talvern::texts(EventKind::HostMessage),
              std::vector<std::string>{"cannot save map file \"" + path +
                                       "\": the current FMR document has no current map"});
}

TEST_F(HostTest, SavingIntoAMissingDirectoryFailsWithAHostMessage) {
    talvern::addMap(sampleMap());
    // The save first writes a temporary file in the target's directory, so a missing directory
    // already shows at that step, and the message says so.
    const std::string path = file("no/such/dir/run1_vdm.map");
    std::vector<char> path_copy = mutable_text(path);
    EXPECT_FALSE(ktSaveMAPsOfCurrentFMR(path_copy.data()));
    EXPECT_EQ(talvern::texts(EventKind::HostMessage),
              std::vector<std::string>{"cannot save map file \"" + path +
                                       "\": cannot create a temporary file beside it (No such "
                                       "file or directory)"});
}

TEST_F(HostTest, AFailedReplaceLeavesNoTemporaryFileAndTheTargetUntouched) {
    // A non-empty directory under the target name cannot be replaced by a file.
    const std::string path = file("occupied.map");
    std::filesystem::create_directory(path);
    // Makes the directory non-empty and gives the test contents to compare after the failed save.
    writeBytes(path + "/keep", {1, 2, 3});
    talvern::addMap(sampleMap());
    std::vector<char> path_copy = mutable_text(path);

    EXPECT_FALSE(ktSaveMAPsOfCurrentFMR(path_copy.data()));
    // The temporary file was created beside the target before the replacement failed, so the host
    // has to remove it again; a leftover would appear as a second entry.
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"occupied.map"});
    EXPECT_EQ(readBytes(path + "/keep"), (std::vector<unsigned char>{1, 2, 3}));
    const std::vector<std::string> messages = talvern::texts(EventKind::HostMessage);
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 tests for a prefix. The system's reason after the bracket is left
    // open.
    EXPECT_EQ(
        messages[0].rfind("cannot save map file \"" + path + "\": cannot replace the file (", 0),
        0u)
        << messages[0];
}

TEST_F(HostTest, ASaveReplacesAnExistingMapFileWhole) {
    const std::string path = file("run1_vdm.map");
    // 1000 bytes are more than the 96 of the new map. Writing over the old file without shortening
    // it would leave 904 bytes behind the data, and loadMapFile below would not read back a whole,
    // valid map.
    writeBytes(path, std::vector<unsigned char>(1000, 0x55));
    talvern::addMap(sampleMap());
    std::vector<char> path_copy = mutable_text(path);
    ASSERT_TRUE(ktSaveMAPsOfCurrentFMR(path_copy.data()));
    expectSameMap(talvern::loadMapFile(path), sampleMap());
    // Readable like any other file, not private like a temporary one.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);
}

}  // namespace
