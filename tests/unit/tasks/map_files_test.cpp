// Map files through the host's current FMR document: saveMap and loadMap
// against the stand-in host linked into this program, their four checks with
// the exact assertion texts, and the map file names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "assertion_text.h"
#include "mapfiles.h"
#include "outputnames.h"
#include "scratch_directory.h"
#include "standin_host.h"

namespace {

// The host keeps its current document between calls, so it is reset around each test. GoogleTest
// builds a new fixture object for every test, which gives each one a scratch directory of its own
// and lets the tests reuse file names.
class MapFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        talvern::resetHost();
        ASSERT_TRUE(InitKTAccess());
    }
    void TearDown() override { talvern::resetHost(); }
    std::string file(const std::string& name) const { return scratch_.file(name); }

    pendra_test::ScratchDirectory scratch_;
};

// Voxel (x, y, z) holds a value that names its position.
Volume<float> numbered(int nx, int ny, int nz) {
    Volume<float> volume(nx, ny, nz);
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                // Values stay distinct while x and y are below 100, and they are small enough for
                // a float to hold them exactly, quarter included. Voxel (4, 3, 2) gets 20304.25,
                // so a misplaced voxel can be read off its value.
                volume.at(x, y, z) = 10000.0f * z + 100.0f * y + x + 0.25f;
            }
        }
    }
    return volume;
}

using pendra_test::logicErrorText;

TEST_F(MapFilesTest, AMapSavedWithoutTransposeLoadsBackExactly) {
    const Volume<float> vdm = numbered(5, 4, 3);
    // saveMap writes through the host's current document and checks its extents, so they have to
    // be set to the map's before saving.
    talvern::setDocumentExtents(5, 4, 3);
    const std::string path = file("run1_vdm.map");
    saveMap(vdm, false, 1.0f, 5.0f, path);

    // A copy is taken, so the checks do not depend on the host keeping its map.
    const talvern::Map saved = *talvern::currentMap();
    EXPECT_EQ(saved.field4, 1);
    EXPECT_EQ(saved.lowerValue, 1.0f);
    EXPECT_EQ(saved.upperValue, 5.0f);
    EXPECT_EQ(saved.field8, 0);
    EXPECT_EQ(saved.at(4, 3, 2), vdm.at(4, 3, 2));

    // Dropping the host's document makes sure that the values compared below come from the file
    // and not from the map still held in memory.
    talvern::resetHost();
    const Volume<float> loaded = loadMap(path);
    ASSERT_EQ(loaded.dimensions(), vdm.dimensions());
    for (int i = 0; i < vdm.size(); ++i) {
        ASSERT_EQ(loaded.data()[i], vdm.data()[i]) << "element " << i;
    }
    EXPECT_TRUE(talvern::texts(talvern::EventKind::HostMessage).empty());
}

// The extents differ from each other, so a save that failed to exchange rows and columns could not
// pass by chance.
TEST_F(MapFilesTest, ATransposedSaveNeedsAMapOfExchangedExtents) {
    const Volume<float> vdm = numbered(64, 80, 30);
    talvern::setDocumentExtents(80, 64, 30);
    saveMap(vdm, true, 0.1f, 1.0f, file("run1_vdmderiv.map"));

    const talvern::Map saved = *talvern::currentMap();
    for (int z : {0, 29}) {
        for (int y : {0, 17, 79}) {
            for (int x : {0, 33, 63}) {
                // Voxel (x, y, z) of the input is element x * 80 + y of slice z.
                EXPECT_EQ(saved.values[(z * 64 + x) * 80 + y], vdm.at(x, y, z));
            }
        }
    }
    EXPECT_EQ(saved.lowerValue, 0.1f);
    EXPECT_EQ(saved.upperValue, 1.0f);
}

TEST_F(MapFilesTest, SaveMapLeavesField7AsTheHostHadIt) {
    talvern::setDocumentExtents(2, 2, 1);
    saveMap(numbered(2, 2, 1), false, 1.0f, 5.0f, file("a.map"));
    EXPECT_EQ(talvern::currentMap()->field7, 0u);
}

struct SaveCheckCase {
    const char* name;
    int nx, ny, nz;         // document extents; 0 for none
    std::string condition;  // the assertion's text after the file and line
};
std::ostream& operator<<(std::ostream& out, const SaveCheckCase& c) {
    return out << c.name;
}

class SaveMapCheckTest : public MapFilesTest,
                         public ::testing::WithParamInterface<SaveCheckCase> {};

TEST_P(SaveMapCheckTest, FailsBeforeWritingAnything) {
    // Extents of 0 leave the host without a map, which is the first condition checked.
    talvern::setDocumentExtents(GetParam().nx, GetParam().ny, GetParam().nz);
    const std::string path = file("never.map");
    std::string escaped;
    // The condition is used inside a regular expression, where a bare dot would match any
    // character: "dim.z" becomes "dim\.z". A new condition containing other special characters
    // would need them escaped as well.
    for (char c : GetParam().condition) {
        escaped += (c == '.' ? std::string("\\.") : std::string(1, c));
    }
    // The line number in the assertion is matched by a pattern, so moving code does not break the
    // test, while the file name and condition must be exact.
    EXPECT_THAT(logicErrorText([&] { saveMap(numbered(5, 4, 3), false, 1.0f, 5.0f, path); }),
                ::testing::MatchesRegex(
                    R"(assertion failure \(plugin/src/distcor\.cpp:[0-9]+\): )" + escaped));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The map is 5 x 4 x 3, and each row after the first changes one extent only, so exactly one of
// the checks can fail.
INSTANTIATE_TEST_SUITE_P(
    Checks, SaveMapCheckTest,
    ::testing::Values(SaveCheckCase{"NoMap", 0, 0, 0, "slices != nullptr"},
                      SaveCheckCase{"OtherSliceCount", 5, 4, 2, "dim.z == header.DimZ"},
                      SaveCheckCase{"OtherRowCount", 5, 3, 3, "dim.y == header.DimY"},
                      SaveCheckCase{"OtherRowLength", 4, 4, 3, "dim.x == header.DimX"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MapFilesTest, LoadingADamagedFileIsAnAssertionFailureOnTheSliceArray) {
    const std::string path = file("damaged.map");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("not a map", out);
    std::fclose(out);

    const std::string text = logicErrorText([&] { loadMap(path); });
    EXPECT_THAT(text,
                ::testing::MatchesRegex(
                    R"(assertion failure \(plugin/src/distcor\.cpp:[0-9]+\): slices != nullptr)"));
    // The host reports the damaged file itself, once, in addition to the assertion failure.
    EXPECT_EQ(talvern::texts(talvern::EventKind::HostMessage).size(), 1u);
}

struct NameCase {
    std::string path;
    std::string vdm;
    std::string derivative;
};
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << c.path;
}

class MapFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MapFileNameTest, ReplacesTheExtensionAndInsertsTheSuffix) {
    EXPECT_EQ(vdm_filename(GetParam().path), GetParam().vdm);
    EXPECT_EQ(vdmderiv_filename(GetParam().path), GetParam().derivative);
}

// A path without any dot, such as "run", simply gets the suffix and the new extension at its end.
INSTANTIATE_TEST_SUITE_P(
    Paths, MapFileNameTest,
    ::testing::Values(NameCase{"dir/run1.fmr", "dir/run1_vdm.map", "dir/run1_vdmderiv.map"},
                      NameCase{"/d/dwi.dmr", "/d/dwi_vdm.map", "/d/dwi_vdmderiv.map"},
                      NameCase{"/data/a.b/run", "/data/a_vdm.map", "/data/a_vdmderiv.map"},
                      NameCase{"run", "run_vdm.map", "run_vdmderiv.map"}));

TEST(CorrectedCopyName, InsertsTheSuffixBeforeTheLastDot) {
    EXPECT_EQ(undist_filename("dir/run1.fmr"), "dir/run1_undist.fmr");
    EXPECT_EQ(undist_filename("/data/a.b/dwi.DMR"), "/data/a.b/dwi_undist.DMR");
    EXPECT_EQ(undist_filename("/data/a.b/run"), "/data/a_undist.b/run");
    // The suffix goes in before a dot, so a name without one is refused by an exception, unlike in
    // the map file names, which accept it.
    EXPECT_THROW(undist_filename("run"), std::out_of_range);
}

}  // namespace
