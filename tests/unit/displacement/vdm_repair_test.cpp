// Inversion of displacement maps, and the counting and repair of folds.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "displacement_test_support.h"
#include "vdm.h"
#include "volume.h"

namespace {

using pendra_test::caseName;

// Runs invertVDM, nrOfErrorsInVDM and smoothErrors on tiny maps whose results can be worked out by
// hand. A table case gives one column of values; mapWithColumn plants it in an otherwise zero map
// and columnOf reads a column back, which lets the inversion and repair cases also check that the
// other columns stay zero. Separate tests cover empty maps and maps with more than one filled
// column. Inverses and counts are compared exactly, while finite repaired values get a tolerance
// because they result from repeated small float steps.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// A 3 x n x 2 map that is zero except in column (1, y, 1), which holds values.
Volume<float> mapWithColumn(const std::vector<float>& values) {
    // Three columns across put a zero column on either side of the filled one, and a zero slice
    // comes before it, so a mix-up in x or z meets zeros instead of the case's values.
    Volume<float> map(3, static_cast<int>(values.size()), 2, 0.0f);
    for (int y = 0; y < map.ny(); ++y) {
        map.at(1, y, 1) = values[y];
    }
    return map;
}

std::vector<float> columnOf(const Volume<float>& map, int x, int z) {
    std::vector<float> column;
    for (int y = 0; y < map.ny(); ++y) {
        column.push_back(map.at(x, y, z));
    }
    return column;
}

// ---------------------------------------------------------------------------
// invertVDM. Rows that no pair of mapped positions brackets take the value of
// the nearest bracketed row of the same column, or 0 when there is none.

struct InversionCase {
    const char* name;
    std::vector<float> column;
    // Needs as many entries as column, since the test compares whole vectors and a different
    // length fails too.
    std::vector<float> inverse;
};

// GoogleTest finds this through the argument's namespace and prints the case name in failure
// output instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const InversionCase& c) {
    return os << c.name;
}

class MapInversion : public testing::TestWithParam<InversionCase> {};

TEST_P(MapInversion, InvertsEachColumnOnItsOwn) {
    const InversionCase& c = GetParam();
    const Volume<float> inverse = invertVDM(mapWithColumn(c.column));
    // Fatal on a mismatch, because columnOf below reads fixed x and z indices that a smaller
    // result would not have.
    ASSERT_EQ(inverse.dimensions(), glm::ivec3(3, static_cast<int>(c.column.size()), 2));
    // Exact float comparison: the thirds in the "stretch" case are written as float expressions,
    // so reordering the interpolation arithmetic may fail here through rounding alone.
    EXPECT_EQ(columnOf(inverse, 1, 1), c.inverse);
    const std::vector<float> zeros(c.column.size(), 0.0f);
    for (int z = 0; z < 2; ++z) {
        for (int x = 0; x < 3; ++x) {
            if (x != 1 || z != 1) {
                EXPECT_EQ(columnOf(inverse, x, z), zeros) << "column " << x << ", " << z;
            }
        }
    }
}

// To derive an expected inverse, add each value to its row number to get the mapped row, find the
// source row that lands on the target, and subtract the target. In the compression case source row
// 1 maps to 1 + 1.0 = 2, so target 2 gets 1 - 2 = -1; source row 3 maps to 3 + 0 = 3, so target 3
// gets 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapInversion,
    testing::Values(
        // Mapped rows 0.5 ... 3.5: row 0 has no lower neighbour and takes row 1's value.
        InversionCase{"constant one half", {0.5f, 0.5f, 0.5f, 0.5f}, {-0.5f, -0.5f, -0.5f, -0.5f}},
        // Mapped rows 0 ... 3: the last row is not bracketed and takes row 2's 0.
        InversionCase{"zeros", {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Mapped rows -0.5 ... 2.5: the last row takes row 2's 0.5.
        InversionCase{
            "constant minus one half", {-0.5f, -0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}},
        // Mapped rows 1, 2.5, 4, 5.5: source rows 1, 4/3 and 5/3 for targets 1, 2, 3.
        InversionCase{"stretch",
                      {1.0f, 1.5f, 2.0f, 2.5f},
                      {-1.0f, -1.0f, 1.0f / 1.5f - 2.0f, 2.0f / 1.5f - 3.0f}},
        // Mapped rows 1.5, 2, 2.5, 3, 3.5, 3.5: only rows 2 and 3 are bracketed;
        // rows 0 and 1 take row 2's value, rows 4 and 5 take row 3's.
        InversionCase{"compression fills from both sides",
                      {1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.5f},
                      {-1.0f, -1.0f, -1.0f, 0.0f, 0.0f, 0.0f}},
        // Mapped rows 10, 11, 12 lie beyond every target: nothing is bracketed.
        InversionCase{"a column mapped outside has zeros", {10.0f, 10.0f, 10.0f}, {0, 0, 0}},
        InversionCase{"a single row has zeros", {0.25f}, {0}}),
    caseName<InversionCase>);

// Rows 0 to 7 map to 1.25 to 8.25, so targets 2 to 7 are bracketed and rows 0 and 1 are filled
// from row 2. The fill value is the same -1.25, which is why every element can be checked. 1.25 is
// exact in binary, so no tolerance is needed.
TEST(MapInversion, UndoesAConstantShiftOnTheBracketedRows) {
    Volume<float> map(2, 8, 2, 1.25f);
    const Volume<float> inverse = invertVDM(map);
    for (int i = 0; i < inverse.size(); ++i) {
        EXPECT_EQ(inverse.data()[i], -1.25f) << "element " << i;
    }
}

TEST(MapInversion, OfAnEmptyMapIsEmpty) {
    const Volume<float> inverse = invertVDM(Volume<float>(glm::ivec3(4, 0, 3)));
    EXPECT_EQ(inverse.dimensions(), glm::ivec3(4, 0, 3));
}

// ---------------------------------------------------------------------------
// nrOfErrorsInVDM: neighbour pairs along y more than 1 apart.

struct FoldCountCase {
    const char* name;
    std::vector<float> column;
    // Counts pairs, not rows: a column of n rows has n - 1 pairs, so this can be at most n - 1.
    int folds;
};

std::ostream& operator<<(std::ostream& os, const FoldCountCase& c) {
    return os << c.name;
}

class FoldCount : public testing::TestWithParam<FoldCountCase> {};

TEST_P(FoldCount, CountsPairsAlongYThatDifferByMoreThanOne) {
    const FoldCountCase& c = GetParam();
    EXPECT_EQ(nrOfErrorsInVDM(mapWithColumn(c.column)), c.folds);
}

// In the five-row case the steps are 2, 1.5, 0 and 3.5, which makes three folds. A NaN difference
// compares false with any limit and so counts as none, whereas infinity minus a number stays
// infinite and exceeds 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldCount,
    testing::Values(FoldCountCase{"a difference of exactly one is no fold", {0.0f, 1.0f}, 0},
                    FoldCountCase{"a difference of 1.01 is a fold", {0.0f, 1.01f}, 1},
                    FoldCountCase{"a drop of 1.01 is a fold", {1.01f, 0.0f}, 1},
                    FoldCountCase{"every folded pair counts", {0.0f, 2.0f, 0.5f, 0.5f, -3.0f}, 3},
                    FoldCountCase{"a NaN is no fold", {kNaN, 5.0f}, 0},
                    FoldCountCase{"an infinity next to a number is a fold", {kInfinity, 0.0f}, 1},
                    FoldCountCase{"a single row has no pair", {7.0f}, 0}),
    caseName<FoldCountCase>);

// Neighbours differ by 5 along x and by 20 along z but are equal along y, so a pair taken along
// the wrong axis would give a nonzero count.
TEST(FoldCount, IgnoresDifferencesAlongXAndZ) {
    Volume<float> map(3, 2, 2);
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                map.at(x, y, z) = 5.0f * x + 20.0f * z;
            }
        }
    }
    EXPECT_EQ(nrOfErrorsInVDM(map), 0);
}

TEST(FoldCount, OfAMapWithoutSlicesIsZero) {
    EXPECT_EQ(nrOfErrorsInVDM(Volume<float>(glm::ivec3(3, 4, 0))), 0);
}

// ---------------------------------------------------------------------------
// smoothErrors: moves folded pairs 0.1 closer, pass after pass.

struct RepairCase {
    const char* name;
    std::vector<float> column;
    // Total number of single narrowing steps, neither the passes made nor the folds found: one
    // pair can need several.
    int adjustments;
    std::vector<float> repaired;
};

std::ostream& operator<<(std::ostream& os, const RepairCase& c) {
    return os << c.name;
}

class FoldRepair : public testing::TestWithParam<RepairCase> {};

TEST_P(FoldRepair, NarrowsFoldedPairsUntilNoneIsLeft) {
    const RepairCase& c = GetParam();
    Volume<float> map = mapWithColumn(c.column);
    // smoothErrors works in place and returns its step count, so the map read below is already the
    // repaired one.
    EXPECT_EQ(smoothErrors(map), c.adjustments);
    const std::vector<float> column = columnOf(map, 1, 1);
    ASSERT_EQ(column.size(), c.repaired.size());
    for (std::size_t y = 0; y < column.size(); ++y) {
        // Each kind of value needs its own check: NaN equals nothing, itself included, and
        // EXPECT_NEAR on two equal infinities would subtract them and get NaN.
        if (std::isnan(c.repaired[y])) {
            EXPECT_TRUE(std::isnan(column[y])) << "row " << y;
        } else if (std::isfinite(c.repaired[y])) {
            EXPECT_NEAR(column[y], c.repaired[y], 1e-5) << "row " << y;
        } else {
            EXPECT_EQ(column[y], c.repaired[y]) << "row " << y;
        }
    }
    // The filled column is blanked in a copy first, as it may hold NaN, which would make the
    // comparison of whole maps fail.
    Volume<float> others = map;
    for (int y = 0; y < map.ny(); ++y) {
        others.at(1, y, 1) = 0.0f;
    }
    EXPECT_EQ(others, Volume<float>(map.dimensions(), 0.0f)) << "other columns changed";
}

// An adjustment moves both ends by 0.05. From 0 and 1.25 the gap goes 1.15, 1.05, 0.95, so three
// steps leave 0.15 and 1.1. At 1e30 the spacing of floats is far above 0.05, so that end cannot
// move and repeating until the gap closes would never finish; such a pair is left untouched at
// both ends and adds nothing to the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldRepair,
    testing::Values(
        RepairCase{"a rise of 1.25 takes three adjustments",
                   {0.0f, 1.25f, 1.25f},
                   3,
                   {0.15f, 1.1f, 1.25f}},
        RepairCase{"a drop of 1.25 takes three adjustments", {1.25f, 0.0f}, 3, {1.1f, 0.15f}},
        RepairCase{"a map without folds is left alone",
                   {0.0f, 1.0f, 2.0f, 1.5f},
                   0,
                   {0.0f, 1.0f, 2.0f, 1.5f}},
        RepairCase{"a pair with a NaN is no fold", {kNaN, 5.0f, 5.5f}, 0, {kNaN, 5.0f, 5.5f}},
        RepairCase{"an infinite pair is skipped", {kInfinity, 0.0f}, 0, {kInfinity, 0.0f}},
        RepairCase{
            "opposite infinities are skipped", {-kInfinity, kInfinity}, 0, {-kInfinity, kInfinity}},
        RepairCase{
            "a huge value that 0.05 cannot move is skipped", {1e30f, 0.0f}, 0, {1e30f, 0.0f}},
        RepairCase{"huge values of both signs are skipped", {-1e30f, 1e30f}, 0, {-1e30f, 1e30f}},
        RepairCase{"a skipped pair does not stop the repair of the next",
                   {kInfinity, 0.0f, 1.25f},
                   3,
                   {kInfinity, 0.15f, 1.1f}},
        RepairCase{"a huge pair does not stop the repair of the next",
                   {1e30f, 0.0f, 1.25f},
                   3,
                   {1e30f, 0.15f, 1.1f}}),
    caseName<RepairCase>);

TEST(FoldRepair, LeavesAFiniteMapWithoutFoldsAndCountsOverAllColumns) {
    Volume<float> map(2, 6, 2, 0.0f);
    map.at(0, 3, 0) = 3.0f;
    map.at(1, 1, 1) = -1.25f;
    map.at(1, 2, 1) = -1.25f;
    // The lone 3 folds with the row on either side, and the two rows at -1.25 fold with the zeros
    // above and below them but not with each other: two folds in each column.
    ASSERT_EQ(nrOfErrorsInVDM(map), 4);
    const int adjustments = smoothErrors(map);
    EXPECT_GT(adjustments, 4);
    EXPECT_EQ(nrOfErrorsInVDM(map), 0);

    // Fresh maps are needed because the call above has already changed the first one. Pairs run
    // along y only, so columns cannot influence each other and the separate counts must add up to
    // the joint one.
    Volume<float> secondColumnOnly(2, 6, 2, 0.0f);
    secondColumnOnly.at(1, 1, 1) = -1.25f;
    secondColumnOnly.at(1, 2, 1) = -1.25f;
    Volume<float> firstColumnOnly(2, 6, 2, 0.0f);
    firstColumnOnly.at(0, 3, 0) = 3.0f;
    EXPECT_EQ(adjustments, smoothErrors(firstColumnOnly) + smoothErrors(secondColumnOnly));
}

}  // namespace
