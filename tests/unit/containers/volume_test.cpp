// Volume<T>: storage order, the readers that define the outside of the grid,
// centred resizing, transposition, value semantics, arithmetic and text form.
#include "volume.h"

#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assertion_text.h"

namespace {

using testing::AllOf;

// A volume whose voxel (x, y, z) holds its own storage index.
Volume<float> indexed(glm::ivec3 dims) {
    Volume<float> volume(dims);
    // The storage index is x + dims.x * (y + dims.y * z): in a 3 x 4 x 5 volume voxel (2, 1, 3)
    // holds 2 + 3 * (1 + 4 * 3) = 41. A float holds such integers exactly up to 2^24, so the tests
    // may compare with EXPECT_EQ.
    for (int i = 0; i < volume.size(); ++i) {
        volume.data()[i] = static_cast<float>(i);
    }
    return volume;
}

template <typename T>
std::string text(const Volume<T>& volume) {
    // A new stream for each call starts with the default precision of six digits, so formatting
    // set on another stream cannot change the expected texts.
    std::ostringstream out;
    out << volume;
    return out.str();
}

// Called with the text of a condition, this gives a matcher for a callable that has to fail that
// assertion. The tests are thus tied to the wording of the conditions as well as to the path.
const pendra_test::SourceAssertions assertionFailure{"plugin/src/volume.cpp"};

// Returns the stream so that callers can chain on it: the first IndexCase prints as "(2, 1, 3) in
// (3, 4, 5)" in a failure message.
std::ostream& print(std::ostream& out, glm::ivec3 p) {
    return out << "(" << p.x << ", " << p.y << ", " << p.z << ")";
}

struct IndexCase {
    glm::ivec3 dims;
    glm::ivec3 position;
    int index;
};

std::ostream& operator<<(std::ostream& out, const IndexCase& c) {
    print(out, c.position) << " in ";
    return print(out, c.dims);
}

class VolumeIndex : public testing::TestWithParam<IndexCase> {};

TEST_P(VolumeIndex, StoresVoxelsWithXFastestThenYThenZ) {
    const IndexCase& c = GetParam();
    Volume<float> volume = indexed(c.dims);
    EXPECT_EQ(volume.index(c.position), c.index);
    EXPECT_EQ(volume.index(c.position.x, c.position.y, c.position.z), c.index);
    // Comparing addresses rather than values shows that element access yields a reference into the
    // buffer at the right offset; a returned copy would not do.
    EXPECT_EQ(&volume[c.position], volume.data() + c.index);
    EXPECT_EQ(&volume.at(c.position.x, c.position.y, c.position.z), volume.data() + c.index);
    // get returns a value, so it is checked through the content: indexed() stored the index itself
    // in each voxel.
    EXPECT_EQ(volume.get(c.position), static_cast<float>(c.index));
}

// With dimensions 3 x 4 x 5 a step in y is worth 3 elements and a step in z 3 * 4 = 12; the last
// voxel (2, 3, 4) is 2 + 9 + 48 = 59, one less than the size of 60. In the 1 x 1 x 7 case the z
// step shrinks to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeIndex,
    testing::Values(IndexCase{{3, 4, 5}, {2, 1, 3}, 41}, IndexCase{{3, 4, 5}, {0, 0, 0}, 0},
                    IndexCase{{3, 4, 5}, {2, 3, 4}, 59}, IndexCase{{3, 4, 5}, {0, 1, 0}, 3},
                    IndexCase{{3, 4, 5}, {0, 0, 1}, 12}, IndexCase{{1, 1, 7}, {0, 0, 6}, 6}));

class VolumeGetOutside : public testing::TestWithParam<glm::ivec3> {};

TEST_P(VolumeGetOutside, ReturnsZero) {
    // The fill of 9 makes a stray read visible: whichever element a wrong lookup hits, the result
    // would be 9 and not 0.
    const Volume<float> volume({3, 4, 5}, 9.0f);
    EXPECT_EQ(volume.get(GetParam()), 0.0f);
    EXPECT_EQ(volume.get(GetParam().x, GetParam().y, GetParam().z), 0.0f);
}

// One position just below and one just past each axis. (3, 0, 0) would have storage index 3, which
// is the existing voxel (0, 1, 0), so the range has to be checked per axis and not on the index.
// With INT_MIN and INT_MAX the index arithmetic itself would overflow if it ran before that check.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeGetOutside,
                         testing::Values(glm::ivec3(-1, 0, 0), glm::ivec3(3, 0, 0),
                                         glm::ivec3(0, -1, 0), glm::ivec3(0, 4, 0),
                                         glm::ivec3(0, 0, -1), glm::ivec3(0, 0, 5),
                                         glm::ivec3(INT_MIN, INT_MAX, 0), glm::ivec3(-1, -1, -1)));

TEST(VolumeLinear, ReturnsTheVoxelExactlyAtGridPositions) {
    Volume<float> volume = indexed({3, 4, 5});
    for (int i = 0; i < volume.size(); ++i) {
        // Square roots have no short binary form, so an interpolation that loses even the last bit
        // at a grid position breaks the exact comparisons below.
        volume.data()[i] = std::sqrt(static_cast<float>(i) + 0.3f);
    }
    EXPECT_EQ(volume.linear(1.0f, 2.0f, 3.0f), volume.at(1, 2, 3));
    // At the last voxel the upper neighbour on every axis lies outside the grid; it has weight 0
    // and must not dim the result.
    EXPECT_EQ(volume.linear(glm::vec3(2.0f, 3.0f, 4.0f)), volume.at(2, 3, 4));
    EXPECT_EQ(volume.linear(0.0f, 0.0f, 0.0f), volume.at(0, 0, 0));
}

// Trilinear interpolation reproduces x + 10 y + 100 z without error, and the different factors
// reveal swapped axes: 1.5 + 22.5 + 50 = 74 and 0.125 + 0 + 275 = 275.125.
TEST(VolumeLinear, ReproducesAnAffineFunctionBetweenGridPositions) {
    Volume<float> volume(4, 4, 4);
    for (int z = 0; z < 4; ++z) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                volume.at(x, y, z) = static_cast<float>(x + 10 * y + 100 * z);
            }
        }
    }
    EXPECT_FLOAT_EQ(volume.linear(1.5f, 2.25f, 0.5f), 74.0f);
    EXPECT_FLOAT_EQ(volume.linear(0.125f, 0.0f, 2.75f), 275.125f);
}

struct FadeCase {
    glm::vec3 position;
    float expected;
};

std::ostream& operator<<(std::ostream& out, const FadeCase& c) {
    return out << "linear(" << c.position.x << ", " << c.position.y << ", " << c.position.z << ")";
}

class VolumeLinearFade : public testing::TestWithParam<FadeCase> {};

// The neighbour beyond the grid counts as zero, so the sample fades to zero
// over one voxel on either side and vanishes from there on.
TEST_P(VolumeLinearFade, FadesToZeroAcrossTheBorder) {
    // In a volume of ones the sample equals the summed weight of the neighbours inside the grid,
    // so the expected value is the fade factor itself.
    const Volume<float> ones({3, 4, 5}, 1.0f);
    EXPECT_EQ(ones.linear(GetParam().position), GetParam().expected);
}

// The factors of the axes multiply: half a voxel outside on all three gives 0.5 * 0.5 * 0.5 =
// 0.125, and z = 4.25 lies a quarter past the last slice, 4, which leaves 0.75. The coordinate
// 1e10 does not fit an int, so it has to be rejected before any conversion to an index. All
// weights are exact in binary, which allows EXPECT_EQ.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLinearFade,
    testing::Values(FadeCase{{-0.5f, 0, 0}, 0.5f}, FadeCase{{2.5f, 0, 0}, 0.5f},
                    FadeCase{{-1.0f, 0, 0}, 0.0f}, FadeCase{{3.0f, 0, 0}, 0.0f},
                    FadeCase{{0, -0.5f, 0}, 0.5f}, FadeCase{{0, 3.5f, 0}, 0.5f},
                    FadeCase{{0, -1.0f, 0}, 0.0f}, FadeCase{{0, 4.0f, 0}, 0.0f},
                    FadeCase{{0, 0, -0.75f}, 0.25f}, FadeCase{{0, 0, 4.25f}, 0.75f},
                    FadeCase{{0, 0, -1.0f}, 0.0f}, FadeCase{{0, 0, 5.0f}, 0.0f},
                    FadeCase{{-2.5f, 0, 0}, 0.0f}, FadeCase{{-7.0f, 1, 1}, 0.0f},
                    FadeCase{{1e10f, 0, 0}, 0.0f}, FadeCase{{0, -1e10f, 0}, 0.0f},
                    FadeCase{{-0.5f, -0.5f, -0.5f}, 0.125f}, FadeCase{{1.25f, 2, 3}, 1.0f}));

TEST(VolumeLinear, StaysInsideTheBufferForANotANumberPosition) {
    const Volume<float> ones({3, 4, 5}, 1.0f);
    // Ordered comparisons with NaN are false, so a test that only rejects coordinates below or
    // above the grid lets NaN through to the index computation. The lookup must still read valid
    // memory, and the NaN has to reach the caller instead of turning into the outside value 0.
    EXPECT_TRUE(std::isnan(ones.linear(std::nanf(""), 1.0f, 1.0f)));
}

TEST(VolumeLinear, ComputesTheFractionsOfTheDoubleInstanceInSinglePrecision) {
    Volume<double> ramp(2, 1, 1);
    ramp.at(0, 0, 0) = 0.0;
    ramp.at(1, 0, 0) = 1.0;
    // Between 0 and 1 the sample is the fraction itself, here 0.1f widened to double, about
    // 0.10000000149. The double literal 0.1 would not compare equal.
    EXPECT_EQ(ramp.linear(0.1f, 0.0f, 0.0f), static_cast<double>(0.1f));
}

TEST(VolumeLinear, IsAFloorLookupInTheUnsignedInstances) {
    Volume<unsigned short> shorts(3, 2, 1);
    Volume<unsigned char> chars(3, 2, 1);
    for (int i = 0; i < 6; ++i) {
        shorts.data()[i] = static_cast<unsigned short>(1000 + i);
        chars.data()[i] = static_cast<unsigned char>('a' + i);
    }
    // The position (1.7, 0.9, 0.5) floors to voxel (1, 0, 0), which holds 1001; nothing is blended
    // or rounded to the nearest voxel.
    EXPECT_EQ(shorts.linear(1.7f, 0.9f, 0.5f), shorts.at(1, 0, 0));
    // No fade here: 2.99 and 1.5 lie past the last x and y positions, yet still floor to the
    // existing voxel (2, 1, 0) and give its full value.
    EXPECT_EQ(shorts.linear(2.99f, 1.5f, 0.0f), shorts.at(2, 1, 0));
    // Floor takes -0.5 to -1, which is outside and gives 0. Truncation towards zero would land on
    // voxel 0 and return 1000.
    EXPECT_EQ(shorts.linear(-0.5f, 0.0f, 0.0f), 0);
    EXPECT_EQ(chars.linear(0.5f, 1.2f, 0.0f), chars.at(0, 1, 0));
}

// The reflected sequence has period 2 * (length - 1). For length 4 that is 6, and indices 0 to 7
// map to 0 1 2 3 2 1 0 1: the edge values 0 and 3 occur once per period.
struct MirrorCase {
    int length;
    int index;
    int mirrored;
};

std::ostream& operator<<(std::ostream& out, const MirrorCase& c) {
    return out << "mirrorIndex(" << c.index << ", " << c.length << ")";
}

class VolumeMirror : public testing::TestWithParam<MirrorCase> {};

TEST_P(VolumeMirror, ReflectsWithoutRepeatingTheEdge) {
    const MirrorCase& c = GetParam();
    EXPECT_EQ(Volume<float>::mirrorIndex(c.index, c.length), c.mirrored);
    // On a line of voxels the stored value is the index along that line, so the value read back
    // names the voxel that mirror chose. The other two axes have length 1 and exercise the
    // degenerate period on the way.
    const Volume<float> alongX = indexed({c.length, 1, 1});
    const Volume<float> alongY = indexed({1, c.length, 1});
    const Volume<float> alongZ = indexed({1, 1, c.length});
    EXPECT_EQ(alongX.mirror(c.index, 0, 0), static_cast<float>(c.mirrored));
    EXPECT_EQ(alongY.mirror(glm::ivec3(0, c.index, 0)), static_cast<float>(c.mirrored));
    EXPECT_EQ(alongZ.mirror(0, 0, c.index), static_cast<float>(c.mirrored));
}

// Length 1 makes the period 0, so a plain modulo would divide by zero; every index maps to 0
// instead. For length 4, INT_MIN leaves remainder -2 modulo 6, equivalent to 4, which reflects to
// 2; negating INT_MIN first would overflow. INT_MAX leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeMirror,
    testing::Values(MirrorCase{1, 0, 0}, MirrorCase{1, -5, 0}, MirrorCase{1, 9, 0},
                    MirrorCase{1, INT_MIN, 0}, MirrorCase{4, -3, 3}, MirrorCase{4, -2, 2},
                    MirrorCase{4, -1, 1}, MirrorCase{4, 0, 0}, MirrorCase{4, 1, 1},
                    MirrorCase{4, 2, 2}, MirrorCase{4, 3, 3}, MirrorCase{4, 4, 2},
                    MirrorCase{4, 5, 1}, MirrorCase{4, 6, 0}, MirrorCase{4, 7, 1},
                    MirrorCase{2, 3, 1}, MirrorCase{4, INT_MIN, 2}, MirrorCase{4, INT_MAX, 1}));

TEST(VolumeResize, ToTheSameElementCountKeepsTheBufferInStorageOrder) {
    Volume<float> volume = indexed({2, 3, 4});
    const float* buffer = volume.data();
    // Both shapes have 24 elements, so this is a reinterpretation of the buffer and not a centred
    // crop or pad: element 2 was voxel (0, 1, 0) and is now (2, 0, 0). Pointers from data() stay
    // valid in this case.
    volume.resize(4, 3, 2);
    EXPECT_EQ(volume.dimensions(), glm::ivec3(4, 3, 2));
    EXPECT_EQ(volume.data(), buffer);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(volume.data()[i], static_cast<float>(i));
    }
}

TEST(VolumeResize, GrowingPadsWithZerosAroundTheCentredContent) {
    // Adding 1 keeps voxel (0, 0, 0) away from 0, so that content and padding cannot be confused.
    const Volume<float> original = indexed({5, 5, 5}) + 1.0f;
    Volume<float> grown = original;
    grown.resize(glm::ivec3(8, 8, 8));
    ASSERT_EQ(grown.dimensions(), glm::ivec3(8, 8, 8));
    for (int z = 0; z < 8; ++z) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // The difference of 3 splits into one voxel below the content and two above it,
                // hence old voxel 0 moves to 1 and the content fills 1 to 5 on each axis.
                const bool padding = x == 0 || y == 0 || z == 0 || x >= 6 || y >= 6 || z >= 6;
                const float expected = padding ? 0.0f : original.at(x - 1, y - 1, z - 1);
                ASSERT_EQ(grown.at(x, y, z), expected) << x << ", " << y << ", " << z;
            }
        }
    }
    // Shrinking by the same 3 also removes one voxel below and two above, which is just the
    // padding, so the round trip restores the original.
    grown.resize(5, 5, 5);
    EXPECT_EQ(grown, original);
}

TEST(VolumeResize, ShrinkingDropsTheLargerHalfOfAnOddDifferenceAtTheHighEnd) {
    Volume<float> row = indexed({8, 1, 1});
    // Of the three surplus voxels one goes at the low end, 0, and two at the high end, 6 and 7;
    // the values 1 to 5 remain.
    row.resize(5, 1, 1);
    ASSERT_EQ(row.dimensions(), glm::ivec3(5, 1, 1));
    EXPECT_EQ(text(row), "volume (5x1x1):\n  slice 0:\n    [1 2 ... 5]");
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(row.at(x, 0, 0), static_cast<float>(x + 1));
    }
}

TEST(VolumeResize, ToAnImpossibleSizeThrowsAndLeavesTheVolumeUnchanged) {
    Volume<float> volume = indexed({2, 3, 4});
    const Volume<float> before = volume;
    EXPECT_THROW(volume.resize(-1, 4, 4), std::bad_alloc);
    // 65536 * 65536 is 2^32, which becomes 0 in 32-bit arithmetic and would pass for an empty
    // volume.
    EXPECT_THROW(volume.resize(65536, 65536, 1), std::bad_alloc);
    // The product of -2, -3 and 4 is 24, the present element count. A check of the product alone
    // would take the path that keeps the buffer and store negative dimensions.
    EXPECT_THROW(volume.resize(-2, -3, 4), std::bad_alloc);
    // The new size has to be refused before dimensions or buffer are touched.
    EXPECT_EQ(volume, before);
}

struct BadDimensions {
    glm::ivec3 dims;
};

std::ostream& operator<<(std::ostream& out, const BadDimensions& c) {
    return print(out, c.dims);
}

class VolumeAllocation : public testing::TestWithParam<BadDimensions> {};

TEST_P(VolumeAllocation, FailsWithBadAllocForANegativeOrOverflowingCount) {
    const glm::ivec3 dims = GetParam().dims;
    EXPECT_THROW(Volume<float>{dims}, std::bad_alloc);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro argument at the commas.
    EXPECT_THROW((Volume<float>{dims.x, dims.y, dims.z, 1.0f}), std::bad_alloc);
    // One-byte elements show that the limit applies to the element count and not only to the
    // number of bytes.
    EXPECT_THROW(Volume<unsigned char>{dims}, std::bad_alloc);
}

// Two negative factors give a positive count, -1 * -4 * 4 = 16, and {0, -1, 4} gives 0, so each
// dimension needs its own sign check. 2048 * 1024 * 1024 is 2^31, one more than the largest int.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeAllocation,
                         testing::Values(BadDimensions{{65536, 65536, 1}},
                                         BadDimensions{{-1, 4, 4}}, BadDimensions{{4, 4, -1}},
                                         BadDimensions{{-1, -4, 4}}, BadDimensions{{0, -1, 4}},
                                         BadDimensions{{2048, 1024, 1024}}));

TEST(VolumeConstruction, WithAZeroDimensionKeepsTheDimensionsAndHasNoElements) {
    const Volume<float> flat(4, 0, 3);
    EXPECT_EQ(flat.dimensions(), glm::ivec3(4, 0, 3));
    EXPECT_EQ(flat.size(), 0);
    EXPECT_EQ(text(flat), "empty volume");
}

TEST(VolumeTransposeXY, ExchangesXAndYAndIsItsOwnInverse) {
    const Volume<float> source = indexed({2, 3, 2});
    const Volume<float> transposed = source.transposeXY();
    ASSERT_EQ(transposed.dimensions(), glm::ivec3(3, 2, 2));
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 2; ++x) {
                // The unequal x and y extents expose a transposition that swaps coordinates but
                // keeps the old row length: source voxel (0, 1, 0) holds 2 and must land on (1, 0,
                // 0), storage index 1.
                EXPECT_EQ(transposed.at(y, x, z), source.at(x, y, z));
            }
        }
    }
    EXPECT_EQ(transposed.transposeXY(), source);
    EXPECT_EQ(source, indexed({2, 3, 2}));
}

TEST(VolumeValueSemantics, ACopyIsDeep) {
    const Volume<float> original = indexed({2, 2, 2});
    Volume<float> copy = original;
    copy.at(1, 1, 1) = -5.0f;
    EXPECT_EQ(original.at(1, 1, 1), 7.0f);
    // The target starts with another shape, so assignment has to take over the dimensions and the
    // element count too, not just the values.
    Volume<float> assigned(9, 9, 9);
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_NE(assigned.data(), original.data());
}

TEST(VolumeValueSemantics, AMovedFromVolumeIsEmptyAndAssignable) {
    Volume<float> source = indexed({2, 3, 4});
    const float* buffer = source.data();
    Volume<float> target(std::move(source));
    // A move hands over the buffer itself; the equal pointer shows that no element was copied.
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(source.dimensions(), glm::ivec3(0, 0, 0));
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.data(), nullptr);

    // The target of the move assignment already owns an element, unlike the freshly constructed
    // one above.
    Volume<float> other(1, 1, 1, 3.0f);
    other = std::move(target);
    EXPECT_EQ(other.data(), buffer);
    EXPECT_EQ(target.dimensions(), glm::ivec3(0, 0, 0));
    EXPECT_EQ(target.data(), nullptr);

    // A moved-from volume must accept both forms of assignment and be fully usable afterwards.
    source = indexed({1, 2, 1});
    EXPECT_EQ(source, indexed({1, 2, 1}));
    target = Volume<float>(2, 2, 2, 1.0f);
    EXPECT_EQ(target.mean(), 1.0f);
}

TEST(VolumeEquality, ComparesDimensionsAndEveryElement) {
    const Volume<float> volume = indexed({2, 3, 4});
    EXPECT_EQ(volume, indexed({2, 3, 4}));
    // Both buffers hold 0 to 23 in the same order; only the dimensions tell the volumes apart.
    EXPECT_NE(volume, indexed({4, 3, 2}));
    Volume<float> changed = volume;
    // This is the last element, 23, so a comparison that stops early would miss the change.
    changed.at(1, 2, 3) = 0.5f;
    EXPECT_NE(volume, changed);
    EXPECT_EQ(Volume<float>(0, 2, 2), Volume<float>(0, 2, 2));
    // Neither volume has elements, so the result rests on the stored dimensions alone.
    EXPECT_NE(Volume<float>(0, 2, 2), Volume<float>(2, 0, 2));
}

TEST(VolumeEquality, AVolumeHoldingNotANumberDiffersFromItsCopy) {
    Volume<float> volume = indexed({2, 2, 2});
    volume.at(1, 0, 1) = std::numeric_limits<float>::quiet_NaN();
    const Volume<float> copy = volume;
    // NaN differs from itself, so equality has to compare values; comparing bytes would call the
    // copy equal. Both operators are called directly because they must stay opposites here.
    EXPECT_FALSE(volume == copy);
    EXPECT_TRUE(volume != copy);
}

TEST(VolumeStatistics, MinAndMaxScanTheWholeBuffer) {
    Volume<float> volume({3, 3, 3}, 2.0f);
    // The minimum sits in the last element, 26, and the maximum in element 21, so a scan has to
    // run through to the end, tail included.
    volume.at(2, 2, 2) = -4.0f;
    volume.at(0, 1, 2) = 8.0f;
    EXPECT_EQ(volume.min(), -4.0f);
    EXPECT_EQ(volume.max(), 8.0f);
    EXPECT_EQ(Volume<float>(1, 1, 1, 3.5f).min(), 3.5f);
    EXPECT_EQ(Volume<float>(1, 1, 1, 3.5f).max(), 3.5f);
}

TEST(VolumeStatistics, MinAndMaxOfAnEmptyVolumeFailTheirAssertion) {
    const Volume<float> empty;
    EXPECT_THAT([&] { (void)empty.min(); }, assertionFailure("size() > 0"));
    EXPECT_THAT([&] { (void)empty.max(); }, assertionFailure("size() > 0"));
}

TEST(VolumeStatistics, MeanAccumulatesInTheElementType) {
    EXPECT_EQ(indexed({2, 2, 1}).mean(), 1.5f);
    // For floating-point types an empty volume gives 0 / 0, which is NaN and not an assertion
    // failure.
    EXPECT_TRUE(std::isnan(Volume<float>().mean()));
    EXPECT_TRUE(std::isnan(Volume<double>(0, 3, 3).mean()));
    Volume<unsigned char> bytes(2, 1, 1);
    bytes.at(0, 0, 0) = 200;
    bytes.at(1, 0, 0) = 100;
    EXPECT_EQ(bytes.mean(), 22);  // (300 mod 256) / 2
    EXPECT_EQ(Volume<unsigned short>(3, 1, 1, 7).mean(), 7);
}

TEST(VolumeStatistics, TheUnsignedMeanRefusesACountThatWrapsToZero) {
    // The count of 16 * 16 = 256 becomes 0 when converted to unsigned char, and an integer
    // division by it would be undefined.
    const Volume<unsigned char> bytes(16, 16, 1, 1);
    EXPECT_THAT([&] { (void)bytes.mean(); }, assertionFailure("count != T(0)"));
}

// 37 elements: more than one vectorised block plus a tail.
const glm::ivec3 kOddDims{37, 1, 1};

// The steps used below, 0.5 and 0.25, are exact in binary. ramp(3, 0.25) runs from 3 to 12 and
// therefore holds no zero divisor.
Volume<float> ramp(float start, float step) {
    Volume<float> volume(kOddDims);
    for (int i = 0; i < volume.size(); ++i) {
        volume.data()[i] = start + step * static_cast<float>(i);
    }
    return volume;
}

TEST(VolumeArithmetic, CombinesElementByElementWithAnotherVolume) {
    const Volume<float> a = ramp(1.0f, 0.5f);
    const Volume<float> b = ramp(3.0f, 0.25f);
    const Volume<float> sum = a + b;
    const Volume<float> difference = a - b;
    const Volume<float> product = a * b;
    const Volume<float> quotient = a / b;
    for (int i = 0; i < a.size(); ++i) {
        const float x = a.data()[i];
        const float y = b.data()[i];
        EXPECT_EQ(sum.data()[i], x + y);
        EXPECT_EQ(difference.data()[i], x - y);
        EXPECT_EQ(product.data()[i], x * y);
        EXPECT_EQ(quotient.data()[i], x / y);
    }
    // Each compound form starts again from a copy of a and has to match the binary operator bit
    // for bit, including in the tail.
    Volume<float> c = a;
    c += b;
    EXPECT_EQ(c, sum);
    c = a;
    c -= b;
    EXPECT_EQ(c, difference);
    c = a;
    c *= b;
    EXPECT_EQ(c, product);
    c = a;
    c /= b;
    EXPECT_EQ(c, quotient);
}

TEST(VolumeArithmetic, CombinesEveryElementWithAScalarOnTheRight) {
    const Volume<float> a = ramp(1.0f, 0.5f);
    const float s = 3.0f;
    const Volume<float> sum = a + s;
    const Volume<float> difference = a - s;
    const Volume<float> product = a * s;
    const Volume<float> quotient = a / s;
    for (int i = 0; i < a.size(); ++i) {
        const float x = a.data()[i];
        EXPECT_EQ(sum.data()[i], x + s);
        EXPECT_EQ(difference.data()[i], x - s);
        EXPECT_EQ(product.data()[i], x * s);
        EXPECT_EQ(quotient.data()[i], x / s);  // true division, not times 1/3
    }
    Volume<float> c = a;
    c += s;
    EXPECT_EQ(c, sum);
    c = a;
    c -= s;
    EXPECT_EQ(c, difference);
    c = a;
    c *= s;
    EXPECT_EQ(c, product);
    c = a;
    c /= s;
    EXPECT_EQ(c, quotient);
    EXPECT_EQ(-a, a * -1.0f);
    EXPECT_EQ(+a, a);
}

TEST(VolumeArithmetic, AcceptsItselfAsTheOtherOperand) {
    Volume<float> a = ramp(1.0f, 0.5f);
    const Volume<float> doubled = a * 2.0f;
    // Operand and destination share one buffer: each element must be read before it is
    // overwritten. Doubling is exact in binary, so the comparison can be too.
    a += a;
    EXPECT_EQ(a, doubled);
    a -= a;
    EXPECT_EQ(a, Volume<float>(kOddDims, 0.0f));
}

TEST(VolumeArithmetic, WrapsInTheUnsignedInstances) {
    Volume<unsigned char> bytes(kOddDims, 250);
    // 250 + 10 = 260 wraps to 4 modulo 256; as max covers the whole buffer, a single element that
    // saturated at 255 would show.
    EXPECT_EQ((bytes + static_cast<unsigned char>(10)).max(), 4);
    EXPECT_EQ((-Volume<unsigned char>(2, 1, 1, 1)).min(), 255);
    Volume<unsigned short> shorts(kOddDims, 2);
    // 2 - 3 wraps to 65535 in 16 bits.
    shorts -= Volume<unsigned short>(kOddDims, 3);
    EXPECT_EQ(shorts.min(), 65535);
    EXPECT_EQ((Volume<unsigned short>(2, 2, 2, 7) / static_cast<unsigned short>(2)).max(), 3);
}

TEST(VolumeArithmetic, UnsignedDivisionByZeroFailsItsAssertion) {
    Volume<unsigned short> shorts(2, 2, 2, 7);
    Volume<unsigned short> divisors(2, 2, 2, 1);
    // Only the last of the eight divisors is zero, so the check has to look at all of them.
    divisors.at(1, 1, 1) = 0;
    EXPECT_THAT([&] { (void)(shorts / divisors); }, assertionFailure("!divisionByZero"));
    EXPECT_THAT([&] { shorts /= static_cast<unsigned short>(0); },
                assertionFailure("!divisionByZero"));
    // The failed in-place division must leave the elements as they were.
    EXPECT_EQ(shorts, Volume<unsigned short>(2, 2, 2, 7));
}

TEST(VolumeArithmetic, VolumesOfDifferentDimensionsFailTheAssertion) {
    // Both shapes hold 24 elements, so comparing the sizes would let the mismatch through.
    Volume<float> a(2, 3, 4, 1.0f);
    const Volume<float> b(4, 3, 2, 1.0f);
    const auto mismatch = assertionFailure("dimensions() == other.dimensions()");
    EXPECT_THAT([&] { (void)(a + b); }, mismatch);
    EXPECT_THAT([&] { (void)(a - b); }, mismatch);
    EXPECT_THAT([&] { (void)(a * b); }, mismatch);
    EXPECT_THAT([&] { (void)(a / b); }, mismatch);
    EXPECT_THAT([&] { a += b; }, mismatch);
    EXPECT_THAT([&] { a -= b; }, mismatch);
    EXPECT_THAT([&] { a *= b; }, mismatch);
    EXPECT_THAT([&] { a /= b; }, mismatch);
    EXPECT_THAT([&] { a += Volume<float>(); }, mismatch);
    // The compound operators have to check before their first write; none of the five failed
    // attempts may alter a.
    EXPECT_EQ(a, Volume<float>(2, 3, 4, 1.0f));
}

TEST(VolumeSetAndCopy, FillAndCopyTheWholeBuffer) {
    Volume<float> volume(kOddDims);
    volume.setAll(4.5f);
    EXPECT_EQ(volume, Volume<float>(kOddDims, 4.5f));
    const Volume<float> source = ramp(0.0f, 1.0f);
    // copyData gets a bare pointer and no length: the source must hold at least size() elements,
    // here 37.
    volume.copyData(source.data());
    EXPECT_EQ(volume, source);
    EXPECT_EQ(volume.sizeInBytes(), 37 * 4);
    EXPECT_EQ(Volume<double>(2, 3, 1).sizeInBytes(), 48);
}

struct TextCase {
    std::string name;
    glm::ivec3 dims;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    return out << c.name;
}

class VolumeText : public testing::TestWithParam<TextCase> {};

// Each axis is shortened on its own once it has more than three items: three are written in full,
// four become first, second, an ellipsis and last. In the 4 x 4 x 4 case this leaves out slice 2,
// and slice 3 starts at 3 * 16 = 48.
TEST_P(VolumeText, ShowsTheFirstTwoAndTheLastItemOfLongAxes) {
    EXPECT_EQ(text(indexed(GetParam().dims)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeText,
    testing::Values(
        TextCase{"one row of five", {5, 1, 1}, "volume (5x1x1):\n  slice 0:\n    [0 1 ... 4]"},
        TextCase{"three of each",
                 {3, 3, 1},
                 "volume (3x3x1):\n  slice 0:\n    [0 1 2]\n    [3 4 5]\n    [6 7 8]"},
        TextCase{
            "four of each",
            {4, 4, 4},
            "volume (4x4x4):"
            "\n  slice 0:\n    [0 1 ... 3]\n    [4 5 ... 7]\n     ...\n    [12 13 ... 15]"
            "\n  slice 1:\n    [16 17 ... 19]\n    [20 21 ... 23]\n     ...\n    [28 29 ... 31]"
            "\n   ..."
            "\n  slice 3:\n    [48 49 ... 51]\n    [52 53 ... 55]\n     ...\n    [60 61 ... 63]"},
        TextCase{"a column",
                 {1, 2, 3},
                 "volume (1x2x3):\n  slice 0:\n    [0]\n    [1]\n  slice 1:\n    [2]\n    [3]"
                 "\n  slice 2:\n    [4]\n    [5]"},
        TextCase{"empty", {0, 0, 0}, "empty volume"}));

TEST(VolumeText, WritesElementsWithTheStreamsFormatting) {
    EXPECT_EQ(text(Volume<float>(1, 1, 1, 2.5f)), "volume (1x1x1):\n  slice 0:\n    [2.5]");
    std::ostringstream precise;
    // Seventeen digits reveal the value actually stored for 0.1f, which shows that the elements
    // follow the settings of the caller's stream.
    precise.precision(17);
    precise << Volume<float>(1, 1, 1, 0.1f);
    EXPECT_EQ(precise.str(), "volume (1x1x1):\n  slice 0:\n    [0.10000000149011612]");
    EXPECT_EQ(text(Volume<double>(2, 1, 1, 0.1)), "volume (2x1x1):\n  slice 0:\n    [0.1 0.1]");
    EXPECT_EQ(text(Volume<unsigned short>(1, 1, 1, 65535)),
              "volume (1x1x1):\n  slice 0:\n    [65535]");
    EXPECT_EQ(text(Volume<float>()), "empty volume");
}

TEST(VolumeText, WritesUnsignedCharElementsAsCharacters) {
    Volume<unsigned char> letters(3, 1, 1);
    letters.at(0, 0, 0) = 'P';
    letters.at(1, 0, 0) = 'K';
    // The digit is a character as well: writing the element as a number would print 55.
    letters.at(2, 0, 0) = '7';
    EXPECT_EQ(text(letters), "volume (3x1x1):\n  slice 0:\n    [P K 7]");
}

}  // namespace
