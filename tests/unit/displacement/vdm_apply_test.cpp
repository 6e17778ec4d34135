// Resampling along a displacement map: whole-volume linear and B-spline
// application, the fast local trial application, and their argument checks.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "displacement_test_support.h"
#include "vdm.h"
#include "volume.h"

namespace {

using pendra_test::assertionText;
using pendra_test::logicErrorText;
using pendra_test::positionCodedVolume;
using pendra_test::wavyMap;

// ---------------------------------------------------------------------------
// Linear application with constant maps, on a 2 x 4 x 2 source whose columns
// (0, y, 0) and (1, y, 1) hold 1, 11, 21, 31 and 102, 112, 122, 132.

struct ConstantMapCase {
    const char* name;
    // Rows are sampled at y + displacement forwards and at y - displacement in reverse.
    float displacement;
    bool reverse;
    // Expected rows 0 to 3 at (x, z) = (0, 0), and in column11 at (1, 1). The two columns lie in
    // opposite corners, so a mix-up of columns or slices shows.
    std::vector<float> column00;
    std::vector<float> column11;
};

// With +0.5 forwards, row 0 is the mean of 1 and 11, which is 6, and row 3 samples at 3.5, where
// only half of 31 remains: 15.5. With -1.5, row 0 samples at -1.5 and gives 0, row 1 at -0.5 gives
// half of 1, and row 2 at 0.5 gives 6.
const std::vector<ConstantMapCase> kConstantMapCases = {
    ConstantMapCase{"zero map forwards", 0.0f, false, {1, 11, 21, 31}, {102, 112, 122, 132}},
    ConstantMapCase{"zero map in reverse", 0.0f, true, {1, 11, 21, 31}, {102, 112, 122, 132}},
    ConstantMapCase{
        "plus one forwards empties the last row", 1.0f, false, {11, 21, 31, 0}, {112, 122, 132, 0}},
    ConstantMapCase{"plus one in reverse empties the first row",
                    1.0f,
                    true,
                    {0, 1, 11, 21},
                    {0, 102, 112, 122}},
    ConstantMapCase{"plus one half forwards fades the last row to half",
                    0.5f,
                    false,
                    {6, 16, 26, 15.5f},
                    {107, 117, 127, 66}},
    ConstantMapCase{"minus one half in reverse equals plus one half forwards",
                    -0.5f,
                    true,
                    {6, 16, 26, 15.5f},
                    {107, 117, 127, 66}},
    ConstantMapCase{"plus two forwards", 2.0f, false, {21, 31, 0, 0}, {122, 132, 0, 0}},
    ConstantMapCase{
        "minus one and a half forwards", -1.5f, false, {0, 0.5f, 6, 16}, {0, 51, 107, 117}},
    ConstantMapCase{
        "a shift past the whole column leaves zeros", 4.0f, false, {0, 0, 0, 0}, {0, 0, 0, 0}}};

// The linear application runs on float and double volumes (the map is float
// in both): the same tests for each.
template <typename T>
class LinearApplication : public testing::Test {};

// googletest calls GetName with the type and its position in the list; without this class the
// suites would be told apart by number only.
struct PrecisionNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, float> ? "Single" : "Double";
    }
};

using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(LinearApplication, Precisions, PrecisionNames);

TYPED_TEST(LinearApplication, WithAConstantMapMovesEachColumnAlongYAndFadesOutside) {
    using T = TypeParam;
    // Typed tests take no value parameters, so the cases run in a loop and the trace names the one
    // that failed.
    for (const ConstantMapCase& c : kConstantMapCases) {
        SCOPED_TRACE(c.name);
        const Volume<T> source = positionCodedVolume<T>(2, 4, 2);
        const Volume<float> map(source.dimensions(), c.displacement);
        // The expected values are zero or positive, so a -7 left behind marks a voxel the
        // application skipped. Voxels that sample outside must be written with 0 as well.
        Volume<T> result(source.dimensions(), T(-7));
        applyVdmYLinear(result, source, map, c.reverse);
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(result.at(0, y, 0), static_cast<T>(c.column00[y])) << "row " << y;
            EXPECT_EQ(result.at(1, y, 1), static_cast<T>(c.column11[y])) << "row " << y;
        }
    }
}

// ---------------------------------------------------------------------------
// Reverse application is forward application of the negated map.

Volume<float> negated(const Volume<float>& map) {
    return -map;
}

TYPED_TEST(LinearApplication, InReverseEqualsForwardsWithTheNegatedMap) {
    using T = TypeParam;
    const Volume<T> source = positionCodedVolume<T>(3, 7, 2);
    // Displacements of up to 2.5 rows in a column of seven can carry samples past either end, so
    // the fade at the border is compared too.
    const Volume<float> map = wavyMap(source.dimensions(), 2.5f);
    Volume<T> reverse(source.dimensions());
    Volume<T> reverseByName(source.dimensions());
    Volume<T> forwardsNegated(source.dimensions());
    applyVdmYLinear(reverse, source, map, true);
    applyVdmYLinearReverse(reverseByName, source, map);
    applyVdmYLinear(forwardsNegated, source, negated(map), false);
    // The comparison is exact: the reverse mode may not differ from the negated map even in
    // rounding.
    EXPECT_EQ(reverse, forwardsNegated);
    EXPECT_EQ(reverseByName, forwardsNegated);
}

// Every voxel takes the bytes of the volume's own trilinear sample at its
// position, also where the source or the map holds NaN, infinities, signed
// zeros or values far outside the grid, and at the last column and slice.
TYPED_TEST(LinearApplication, GivesEveryVoxelTheVolumesOwnSampleByteForByte) {
    using T = TypeParam;
    const T infinity = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // -T(0) negates a floating-point zero and gives a true negative zero, whereas T(-0) would give
    // a positive one, because the integer -0 is just 0.
    const T sourceValues[] = {T(3.5), -T(0), nan, infinity, T(-2.25), -infinity, T(1e30), T(0)};
    const float mapValues[] = {0.0f,          0.25f,
                               -0.75f,        1.5f,
                               -3.0f,         2.0f,
                               1e30f,         -1e30f,
                               7.5f,          -0.0f,
                               std::nanf(""), std::numeric_limits<float>::infinity(),
                               4.0f,          -std::numeric_limits<float>::infinity()};
    const glm::ivec3 dims(5, 6, 3);
    Volume<T> source(dims);
    Volume<float> map(dims);
    for (int i = 0; i < source.size(); ++i) {
        // The factor 5 has no common divisor with 8, nor 3 with 14, so both index walks reach
        // every entry of their tables. The added quotients shift the patterns, which varies the
        // pairs of source and map values.
        source.data()[i] = sourceValues[(i * 5 + i / 7) % 8];
        map.data()[i] = mapValues[(i * 3 + i / 5) % 14];
    }
    for (const bool reverse : {false, true}) {
        Volume<T> result(dims);
        applyVdmYLinear(result, source, map, reverse);
        const float sign = reverse ? -1.0f : 1.0f;
        for (int z = 0; z < dims.z; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                for (int x = 0; x < dims.x; ++x) {
                    // The position is formed as map * sign + y in single precision for both
                    // element types. Another order of operations or a wider type could round
                    // differently and change the result's bytes.
                    const T expected = source.linear(static_cast<float>(x),
                                                     map.at(x, y, z) * sign + static_cast<float>(y),
                                                     static_cast<float>(z));
                    const T actual = result.at(x, y, z);
                    // Neither == nor EXPECT_EQ would do: NaN is unequal to itself, and 0 equals
                    // -0. Comparing bytes accepts a matching NaN and tells the two zeros apart.
                    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(T)), 0)
                        << "voxel (" << x << ", " << y << ", " << z << ")"
                        << (reverse ? " in reverse" : "") << ": " << actual << " instead of "
                        << expected;
                }
            }
        }
    }
}

// The same relation as for the linear application, but for the spline and for float volumes.
TEST(SplineApplication, InReverseEqualsForwardsWithTheNegatedMap) {
    const Volume<float> source = positionCodedVolume<float>(3, 7, 2);
    const Volume<float> map = wavyMap(source.dimensions(), 2.5f);
    Volume<float> reverse(source.dimensions());
    Volume<float> reverseByName(source.dimensions());
    Volume<float> forwardsNegated(source.dimensions());
    applyVdmYSpline(reverse, source, map, true);
    applyVdmYSplineReverse(reverseByName, source, map);
    applyVdmYSpline(forwardsNegated, source, negated(map), false);
    EXPECT_EQ(reverse, forwardsNegated);
    EXPECT_EQ(reverseByName, forwardsNegated);
}

// ---------------------------------------------------------------------------
// B-spline application.

TEST(SplineApplication, WithAZeroMapReproducesTheSourceToRounding) {
    const Volume<float> source = positionCodedVolume<float>(4, 6, 3);
    const Volume<float> map(source.dimensions(), 0.0f);
    Volume<float> result(source.dimensions(), -7.0f);
    applyVdmYSpline(result, source, map, false);
    for (int i = 0; i < source.size(); ++i) {
        // At grid positions the spline has to pass through the source values, which takes
        // coefficients computed from the source and not the raw voxels as weights. That
        // computation rounds, hence a tolerance; the values reach 254, where neighbouring floats
        // are about 1.5e-5 apart.
        EXPECT_NEAR(result.data()[i], source.data()[i], 1e-4) << "element " << i;
    }
}

TEST(SplineApplication, WithPlusOneTakesTheNextRowBelowTheLastRow) {
    const Volume<float> source = positionCodedVolume<float>(3, 6, 2);
    const Volume<float> map(source.dimensions(), 1.0f);
    Volume<float> result(source.dimensions(), -7.0f);
    applyVdmYSpline(result, source, map, false);
    for (int z = 0; z < 2; ++z) {
        // The last row is left out: it samples at row 6, outside the source, and this test sets no
        // expectation for it.
        for (int y = 0; y + 1 < 6; ++y) {
            for (int x = 0; x < 3; ++x) {
                EXPECT_NEAR(result.at(x, y, z), source.at(x, y + 1, z), 1e-4)
                    << "voxel " << x << ", " << y << ", " << z;
            }
        }
    }
}

TEST(SplineApplication, OfAnEmptyVolumeDoesNothing) {
    // The zero is in x only, so the volume keeps rows and slices that loops could still enter
    // without an element to read.
    const Volume<float> source(glm::ivec3(0, 4, 2));
    const Volume<float> map(source.dimensions());
    Volume<float> result(source.dimensions());
    EXPECT_NO_THROW(applyVdmYSpline(result, source, map, false));
    EXPECT_EQ(result.size(), 0);
}

// ---------------------------------------------------------------------------
// Fast local application at one voxel (1, y, 1) of a 2 x 6 x 2 source, whose
// column (1, y, 1) holds 102, 112, 122, 132, 142, 152. The local map is 3 x 3 x 3
// and read at (2, 0, 1) only.

constexpr float kUntouched = -7.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

struct FastCase {
    const char* name;
    int y;
    // The voxel samples its column at y + (displacement + weight * localValue), or at y minus that
    // sum in reverse.
    float displacement;
    float localValue;
    float weight;
    bool reverse;
    float expected;  // kUntouched when the voxel keeps its value
};

std::ostream& operator<<(std::ostream& os, const FastCase& c) {
    return os << c.name;
}

class FastLocalApplication : public testing::TestWithParam<FastCase> {};

// The source has rows 0 to 5, and a sample counts as inside only if it lies strictly between 0 and
// 5. Anything else leaves the voxel alone, in contrast to the whole-volume application, which
// fades to zero and writes each voxel.
TEST_P(FastLocalApplication, WritesOnlyTheListedVoxelWhenItsSampleLiesStrictlyInside) {
    const FastCase& c = GetParam();
    const Volume<float> source = positionCodedVolume<float>(2, 6, 2);
    // Both maps are zero except at the one entry that should be read, so a lookup at a wrong
    // position loses the displacement and shifts the expected value.
    Volume<float> map(source.dimensions(), 0.0f);
    map.at(1, c.y, 1) = c.displacement;
    Volume<float> localMap(3, 3, 3, 0.0f);
    localMap.at(2, 0, 1) = c.localValue;
    const std::vector<glm::ivec3> positions{{1, c.y, 1}};
    // The local position differs from the voxel's own position, so the two lists cannot be swapped
    // unnoticed.
    const std::vector<glm::ivec3> localPositions{{2, 0, 1}};
    Volume<float> result(source.dimensions(), kUntouched);

    // The reverse variant has its direction in its name and takes no flag.
    if (c.reverse) {
        applyVdmPlusLocalYLinearReverseFast(result, source, map, positions, localMap,
                                            localPositions, c.weight);
    } else {
        applyVdmPlusLocalYLinearFast(result, source, map, positions, localMap, localPositions,
                                     c.weight, false);
    }

    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 2; ++x) {
                // The entire volume is scanned because writing to an unlisted voxel is an error
                // too. The source values are all positive, so no interpolated value can pass for
                // kUntouched.
                const bool listed = x == 1 && y == c.y && z == 1;
                EXPECT_EQ(result.at(x, y, z), listed ? c.expected : kUntouched)
                    << "voxel " << x << ", " << y << ", " << z;
            }
        }
    }
}

// Samples exactly on row 0 or 5 count as outside. Weighted case: 3 + 0.5 + 2 * 0.25 = 4 takes row
// 4, which is 142. Reverse case: 3 - (0.5 - 0.25) = 2.75 lies between 122 and 132 and gives 129.5.
// With weight 0 the local value of 100 drops out: 1.5 gives 117. NaN and infinity fail the strict
// test and keep the voxel.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastLocalApplication,
    testing::Values(
        FastCase{"sample exactly at row 0 keeps the voxel", 2, -2.0f, 0.0f, 1.0f, false,
                 kUntouched},
        FastCase{"sample exactly at the last row keeps the voxel", 2, 3.0f, 0.0f, 1.0f, false,
                 kUntouched},
        FastCase{"reverse sample exactly at row 0 keeps the voxel", 2, 2.0f, 0.0f, 1.0f, true,
                 kUntouched},
        FastCase{"reverse sample exactly at the last row keeps the voxel", 2, -3.0f, 0.0f, 1.0f,
                 true, kUntouched},
        FastCase{"sample below row 0 keeps the voxel", 1, -1.5f, 0.0f, 1.0f, false, kUntouched},
        FastCase{"sample beyond the last row keeps the voxel", 4, 1.5f, 0.0f, 1.0f, false,
                 kUntouched},
        FastCase{"NaN displacement keeps the voxel", 2, kNaN, 0.0f, 1.0f, false, kUntouched},
        FastCase{"infinite displacement keeps the voxel", 2, kInfinity, 0.0f, 1.0f, false,
                 kUntouched},
        FastCase{"sample just above row 0 interpolates", 0, 0.25f, 0.0f, 1.0f, false, 104.5f},
        FastCase{"sample just below the last row interpolates", 4, 0.75f, 0.0f, 1.0f, false,
                 149.5f},
        FastCase{"sample on an inner row takes that row", 2, 1.0f, 0.0f, 1.0f, false, 132.0f},
        FastCase{"weighted local value adds to the map", 3, 0.5f, 0.25f, 2.0f, false, 142.0f},
        FastCase{"reverse negates map plus weighted local value", 3, 0.5f, 0.25f, -1.0f, true,
                 129.5f},
        FastCase{"zero weight ignores the local map", 1, 0.5f, 100.0f, 0.0f, false, 117.0f}),
    pendra_test::caseName<FastCase>);

// Where every sample of a box lies inside (0, ny - 1), the fast variant with
// weight 0 resamples exactly as the whole-volume application does.
TEST(FastLocalApplication, AgreesWithTheWholeVolumeApplicationOnTheListedBoxOnly) {
    const Volume<float> source = positionCodedVolume<float>(3, 8, 3);
    // With at most 0.9 rows of displacement, rows 1 to 6 sample between 0.1 and 6.9, strictly
    // inside the column of eight. Rows 0 and 7 could leave it, and there the two functions differ.
    const Volume<float> map = wavyMap(source.dimensions(), 0.9f);
    // The local map is not zero, so the agreement also shows that weight 0 cancels it; applied in
    // full it would move every sample by half a row.
    const Volume<float> localMap(3, 6, 1, 0.5f);
    Volume<float> whole(source.dimensions());
    Volume<float> wholeReverse(source.dimensions());
    applyVdmYLinear(whole, source, map, false);
    applyVdmYLinearReverse(wholeReverse, source, map);

    std::vector<glm::ivec3> positions;
    std::vector<glm::ivec3> localPositions;
    for (int y = 1; y <= 6; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Entry i of one list belongs to entry i of the other, so both are filled in the same
            // step. The local map covers just the box, hence its row is y - 1 and its slice 0.
            positions.emplace_back(x, y, 1);
            localPositions.emplace_back(x, y - 1, 0);
        }
    }
    Volume<float> fast(source.dimensions(), kUntouched);
    Volume<float> fastReverse(source.dimensions(), kUntouched);
    applyVdmPlusLocalYLinearFast(fast, source, map, positions, localMap, localPositions, 0.0f,
                                 false);
    applyVdmPlusLocalYLinearReverseFast(fastReverse, source, map, positions, localMap,
                                        localPositions, 0.0f);

    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 3; ++x) {
                // Outside the box the fast result must still hold the fill value, even though the
                // whole-volume result has data there.
                const bool listed = z == 1 && y >= 1 && y <= 6;
                EXPECT_EQ(fast.at(x, y, z), listed ? whole.at(x, y, z) : kUntouched)
                    << "voxel " << x << ", " << y << ", " << z;
                EXPECT_EQ(fastReverse.at(x, y, z), listed ? wholeReverse.at(x, y, z) : kUntouched)
                    << "voxel " << x << ", " << y << ", " << z;
            }
        }
    }
}

TEST(FastLocalApplication, WithAnEmptyPositionListChangesNothing) {
    const Volume<float> source = positionCodedVolume<float>(2, 4, 2);
    const Volume<float> map(source.dimensions(), 0.5f);
    const Volume<float> localMap(1, 1, 1, 1.0f);
    Volume<float> result(source.dimensions(), kUntouched);
    // An empty list is valid input and passes the length check, since 0 >= 0.
    applyVdmPlusLocalYLinearFast(result, source, map, {}, localMap, {}, 1.0f, false);
    EXPECT_EQ(result, Volume<float>(source.dimensions(), kUntouched));
}

TEST(FastLocalApplication, RefusesALocalPositionListShorterThanThePositionList) {
    const Volume<float> source = positionCodedVolume<float>(2, 4, 2);
    const Volume<float> map(source.dimensions(), 0.5f);
    const Volume<float> localMap(1, 1, 1, 1.0f);
    Volume<float> result(source.dimensions(), kUntouched);
    const std::string text = logicErrorText([&] {
        // Two positions but one local position. The first pair is complete and would sample row 1
        // + 0.5 + 1 = 2.5, inside the column, so a check made during the loop would come after a
        // write.
        applyVdmPlusLocalYLinearFast(result, source, map, {{0, 1, 0}, {1, 1, 0}}, localMap,
                                     {{0, 0, 0}}, 1.0f, false);
    });
    // The condition is >= and not ==, so a local list longer than the position list does not trip
    // this assertion.
    EXPECT_TRUE(pendra_test::isAssertionFailure(text, "plugin/src/vdm.cpp",
                                                "localPositions.size() >= positions.size()"));
    // The refusal must come before any voxel is written.
    EXPECT_EQ(result, Volume<float>(source.dimensions(), kUntouched));
}

// ---------------------------------------------------------------------------
// Argument checks, identical for every apply operation and made in the order
// destination shape, map shape, aliasing.

// The line in plugin/src/vdm.cpp of the first of the three checks; the other
// two follow on the next two lines.
constexpr int kFirstCheckLine = 16;

using ApplyCall = std::function<void(glm::ivec3 dst, glm::ivec3 src, glm::ivec3 map, bool alias)>;

// Functions with different element types and extra arguments are reduced to one call signature
// made of shapes and an alias flag, so that one test can run them all.
struct ApplyOperation {
    const char* name;
    ApplyCall call;
};

std::ostream& operator<<(std::ostream& os, const ApplyOperation& op) {
    return os << op.name;
}

// T cannot be deduced from the functor and is named by the caller; it sets the element type of
// source and destination, while the map stays float.
template <typename T, typename Apply>
ApplyCall makeCall(Apply apply) {
    return [apply](glm::ivec3 dstDims, glm::ivec3 srcDims, glm::ivec3 mapDims, bool alias) {
        Volume<T> dst(dstDims, T(0));
        const Volume<T> src(srcDims, T(0));
        const Volume<float> map(mapDims, 0.0f);
        // The aliased call passes dst twice and leaves src unused, so the source shape seen by the
        // function is then that of dst. The cases with alias set give both the same shape.
        if (alias) {
            apply(dst, dst, map);
        } else {
            apply(dst, src, map);
        }
    };
}

// Serves as both position lists and fits the 1 x 1 x 1 local map, so the list lengths agree and a
// failure comes from the checks under test.
const std::vector<glm::ivec3> kOnePosition{{0, 0, 0}};

const ApplyOperation kApplyOperations[] = {
    {"applyVdmYLinear<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         applyVdmYLinear(d, s, m, false);
     })},
    {"applyVdmYLinear<double>",
     makeCall<double>([](Volume<double>& d, const Volume<double>& s, const Volume<float>& m) {
         // The double entry runs in reverse and the float entry forwards, so both values of the
         // flag meet the checks.
         applyVdmYLinear(d, s, m, true);
     })},
    {"applyVdmYLinearReverse<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         applyVdmYLinearReverse(d, s, m);
     })},
    {"applyVdmYLinearReverse<double>",
     makeCall<double>([](Volume<double>& d, const Volume<double>& s, const Volume<float>& m) {
         applyVdmYLinearReverse(d, s, m);
     })},
    {"applyVdmYSpline<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         applyVdmYSpline(d, s, m, false);
     })},
    {"applyVdmYSplineReverse<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         applyVdmYSplineReverse(d, s, m);
     })},
    {"applyVdmPlusLocalYLinearFast<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         // The temporary local map lives until the end of the full expression and thus outlasts
         // the call.
         applyVdmPlusLocalYLinearFast(d, s, m, kOnePosition, Volume<float>(1, 1, 1, 0.0f),
                                      kOnePosition, 1.0f, false);
     })},
    {"applyVdmPlusLocalYLinearReverseFast<float>",
     makeCall<float>([](Volume<float>& d, const Volume<float>& s, const Volume<float>& m) {
         applyVdmPlusLocalYLinearReverseFast(d, s, m, kOnePosition, Volume<float>(1, 1, 1, 0.0f),
                                             kOnePosition, 1.0f);
     })},
};

struct BadArguments {
    const char* name;
    glm::ivec3 dst;
    glm::ivec3 src;
    glm::ivec3 map;
    bool alias;
    // This is a line number in plugin/src/vdm.cpp, so adding or removing a line above the checks
    // there breaks these expectations even if behaviour is unchanged.
    int line;
    const char* condition;
};

std::ostream& operator<<(std::ostream& os, const BadArguments& c) {
    return os << c.name;
}

const glm::ivec3 kShape(5, 4, 6);
// Both shapes hold 120 voxels, so a check that only compared element counts would pass.
const glm::ivec3 kSameCountOtherShape(4, 5, 6);

// Two of the cases break two conditions at once and thereby fix the order: the destination shape
// is reported before the map shape, and the map shape before aliasing.
const BadArguments kBadArguments[] = {
    {"destination of another shape", kSameCountOtherShape, kShape, kShape, false, kFirstCheckLine,
     "dst.dimensions() == src.dimensions()"},
    {"map of another shape", kShape, kShape, kSameCountOtherShape, false, kFirstCheckLine + 1,
     "vdm.dimensions() == src.dimensions()"},
    {"destination and map of another shape report the destination", kSameCountOtherShape, kShape,
     kSameCountOtherShape, false, kFirstCheckLine, "dst.dimensions() == src.dimensions()"},
    {"destination is the source", kShape, kShape, kShape, true, kFirstCheckLine + 2,
     "&dst != &src"},
    {"destination is the source and the map of another shape reports the map", kShape, kShape,
     kSameCountOtherShape, true, kFirstCheckLine + 1, "vdm.dimensions() == src.dimensions()"},
};

// Eight operations times five bad argument sets give 40 tests.
class ApplyArgumentCheck : public testing::TestWithParam<std::tuple<ApplyOperation, BadArguments>> {
};

TEST_P(ApplyArgumentCheck, FailsWithTheFirstBrokenConditionByItsExactText) {
    const ApplyOperation& op = std::get<0>(GetParam());
    const BadArguments& bad = std::get<1>(GetParam());
    const std::string text = logicErrorText([&] { op.call(bad.dst, bad.src, bad.map, bad.alias); });
    // The whole text is compared, including path and line, so a failure of a later check or of the
    // same condition elsewhere does not pass.
    EXPECT_EQ(text, assertionText("plugin/src/vdm.cpp", bad.line, bad.condition));
}

INSTANTIATE_TEST_SUITE_P(AllApplyOperations, ApplyArgumentCheck,
                         testing::Combine(testing::ValuesIn(kApplyOperations),
                                          testing::ValuesIn(kBadArguments)));

// The expected text is a literal here, which ties the helper's format to a fixed string; 18 is the
// third check, 16 + 2. Instantiated tests carry a prefix in their suite name, so this plain TEST
// can share the name of the class.
TEST(ApplyArgumentCheck, AliasFailureReadsExactly) {
    Volume<float> volume(2, 3, 1, 1.0f);
    const Volume<float> map(2, 3, 1, 0.0f);
    EXPECT_EQ(logicErrorText([&] { applyVdmYLinear(volume, volume, map, false); }),
              "assertion failure (plugin/src/vdm.cpp:18): &dst != &src");
}

}  // namespace
