// Similarity measures: SSD and its normalised forms, and NCC, over volumes,
// position lists and vectors, with their precision rules and shape checks.
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "displacement_test_support.h"
#include "distance.h"
#include "vector.h"
#include "volume.h"

namespace {

using pendra_test::caseName;
using pendra_test::logicErrorText;
using pendra_test::positionCodedVolume;

// A quiet NaN used as a vector element in the background table below. The expected results there
// use the double NaN instead, since the measures return double.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Lays the values along x, so element i is voxel (i, 0, 0) and the positional tests can name it
// directly. copyData gets only a pointer, so the volume must first be sized from the same list.
Volume<float> row(const std::vector<float>& values) {
    Volume<float> volume(static_cast<int>(values.size()), 1, 1);
    volume.copyData(values.data());
    return volume;
}

// An empty list gives a Vector of size 0, which the case with empty vectors relies on.
Vector<float> vec(const std::vector<float>& values) {
    Vector<float> vector(static_cast<int>(values.size()));
    vector.copyData(values.data());
    return vector;
}

// Lists x fastest, then y, then z, which is the order of the storage index (z * ny + y) * nx + x.
// The order matters because rounded sums depend on it. An extent of 0 gives an empty list.
std::vector<glm::ivec3> allPositions(glm::ivec3 dims) {
    std::vector<glm::ivec3> positions;
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                positions.emplace_back(x, y, z);
            }
        }
    }
    return positions;
}

// ---------------------------------------------------------------------------
// NCC

TEST(Similarity, OfIdenticalVolumesIsZeroSsdAndUnitNcc) {
    // The 24 values run from 1 to 133, so the variance is not zero and NCC is defined. SSD can be
    // compared exactly because each difference is 0, while NCC passes through square roots and a
    // division.
    const Volume<float> a = positionCodedVolume<float>(3, 4, 2);
    const std::vector<glm::ivec3> all = allPositions(a.dimensions());
    EXPECT_EQ(ssd(a, a), 0.0);
    EXPECT_EQ(ssd(a, a, all), 0.0);
    EXPECT_NEAR(ncc(a, a), 1.0, 1e-9);
    EXPECT_NEAR(ncc(a, a, all), 1.0, 1e-9);
}

struct AffineCase {
    const char* name;
    float gain;
    float offset;
    // The sign of the gain. The offset has no influence, and a gain of 0 would make b constant,
    // which is the case tested separately below.
    double correlation;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of AffineCase.
// Without it a failing case would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const AffineCase& c) {
    return os << c.name;
}

class NccOfAffinelyRelatedVolumes : public testing::TestWithParam<AffineCase> {};

TEST_P(NccOfAffinelyRelatedVolumes, IsPlusOrMinusOne) {
    const AffineCase& c = GetParam();
    const Volume<float> a = positionCodedVolume<float>(3, 4, 2);
    // All results are whole numbers that single precision holds exactly: twice plus three turns 1
    // into 5 and 133 into 269. The relation is therefore exactly affine and 1e-9 is a fair
    // tolerance.
    const Volume<float> b = a * c.gain + c.offset;
    EXPECT_NEAR(ncc(a, b), c.correlation, 1e-9);
    EXPECT_NEAR(ncc(a, b, allPositions(a.dimensions())), c.correlation, 1e-9);
}

// caseName turns "twice plus three" into twice_plus_three. Names must still differ after that
// replacement, because gtest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, NccOfAffinelyRelatedVolumes,
                         testing::Values(AffineCase{"twice plus three", 2.0f, 3.0f, 1.0},
                                         AffineCase{"negated", -1.0f, 0.0f, -1.0},
                                         AffineCase{"shifted only", 1.0f, -50.0f, 1.0}),
                         caseName<AffineCase>);

TEST(Ncc, WithAConstantVolumeIsNotFinite) {
    const Volume<float> a = positionCodedVolume<float>(3, 4, 2);
    // With 24 samples of 5 the variance term is 24 * 600 - 120 * 120 = 0, so the quotient has a
    // zero denominator. The checks accept NaN as well as infinity.
    const Volume<float> constant(a.dimensions(), 5.0f);
    const std::vector<glm::ivec3> all = allPositions(a.dimensions());
    EXPECT_FALSE(std::isfinite(ncc(a, constant)));
    EXPECT_FALSE(std::isfinite(ncc(constant, a)));
    EXPECT_FALSE(std::isfinite(ncc(constant, constant)));
    EXPECT_FALSE(std::isfinite(ncc(a, constant, all)));
    EXPECT_FALSE(std::isfinite(ncc(constant, a, all)));
}

TEST(Ncc, OverAnEmptyPositionListIsNotFinite) {
    const Volume<float> a = positionCodedVolume<float>(3, 4, 2);
    EXPECT_FALSE(std::isfinite(ncc(a, a, {})));
}

TEST(Ncc, CountsAPositionListedTwiceTwice) {
    // Dropping the repeated position would leave a = (1, 2, 3) and b = (2, 1, 4), giving 6 /
    // sqrt(6 * 14), about 0.655 instead of about 0.623.
    const Volume<float> a = row({1, 2, 3, 4});
    const Volume<float> b = row({2, 1, 4, 3});
    // Samples a = (1, 2, 3, 1), b = (2, 1, 4, 2): covariance term 4*18 - 7*9 = 9,
    // variance terms 4*15 - 49 = 11 and 4*25 - 81 = 19.
    EXPECT_DOUBLE_EQ(ncc(a, b, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 0}}),
                     9.0 / (std::sqrt(19.0) * std::sqrt(11.0)));
}

// Values near 3000 square to about 9e6, where single-precision sums have lost
// the units: the true correlation 0.8 comes out as exactly 1.
TEST(Ncc, AccumulatesInSinglePrecision) {
    // Less 3000 the rows are (0, 1, 3, 2) and (0, 1, 2, 3): covariance term 4*13 - 36 = 16,
    // variance terms 4*14 - 36 = 20, hence 0.8. Four times a sum of squares is about 1.44e8, where
    // neighbouring floats lie 16 apart. Accumulating in double would break the exact comparison
    // with 1.
    const Volume<float> a = row({3000, 3001, 3003, 3002});
    const Volume<float> b = row({3000, 3001, 3002, 3003});
    EXPECT_EQ(ncc(a, b), 1.0);
    EXPECT_EQ(ncc(a, b, allPositions(a.dimensions())), 1.0);
}

// ---------------------------------------------------------------------------
// SSD

TEST(Ssd, OverListedPositionsReadsTheVoxelAtItsStorageIndex) {
    const Volume<float> a(3, 4, 5, 1.0f);
    Volume<float> b(3, 4, 5, 1.0f);
    // The three extents differ, so mixing up axes leads to another element than this one, 41. The
    // permuted positions below have the indices 43, 23 and 30.
    b.data()[(3 * 4 + 1) * 3 + 2] = 4.0f;  // voxel (2, 1, 3)
    EXPECT_EQ(ssd(a, b, {{2, 1, 3}}), 9.0);
    EXPECT_EQ(ssd(a, b, {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}}), 0.0);
    EXPECT_EQ(ssd(a, b), 9.0);
}

TEST(Ssd, OverAnEmptyPositionListIsZero) {
    // The volumes differ by 2 in all 8 voxels, so taking an empty list to mean the whole volume
    // would give 32.
    const Volume<float> a(2, 2, 2, 1.0f);
    const Volume<float> b(2, 2, 2, 3.0f);
    EXPECT_EQ(ssd(a, b, {}), 0.0);
}

TEST(Ssd, CountsAPositionListedTwiceTwice) {
    const Volume<float> a = row({1, 2, 3});
    const Volume<float> b = row({1, 5, 3});
    EXPECT_EQ(ssd(a, b, {{1, 0, 0}}), 9.0);
    EXPECT_EQ(ssd(a, b, {{1, 0, 0}, {0, 0, 0}, {1, 0, 0}}), 18.0);
}

// Each row checks one precision rule through every SSD form.
struct PrecisionCase {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    // The exact SSD. The normalised forms are expected to return it divided by the number of
    // elements, so a and b need the same length.
    double sum;
};

std::ostream& operator<<(std::ostream& os, const PrecisionCase& c) {
    return os << c.name;
}

class SsdPrecision : public testing::TestWithParam<PrecisionCase> {};

TEST_P(SsdPrecision, HoldsForEveryForm) {
    const PrecisionCase& c = GetParam();
    const Volume<float> a = row(c.a);
    const Volume<float> b = row(c.b);
    const double count = static_cast<double>(c.a.size());
    EXPECT_EQ(ssd(a, b), c.sum);
    EXPECT_EQ(ssd(a, b, allPositions(a.dimensions())), c.sum);
    EXPECT_EQ(ssd(vec(c.a), vec(c.b)), c.sum);
    EXPECT_EQ(ssd_norm(a, b), c.sum / count);
    EXPECT_EQ(ssd_norm(vec(c.a), vec(c.b)), c.sum / count);
}

// A difference taken in double would give about 1e16 - 2e5 in the first row and fail it. The last
// row sums 9 + 0 + 4 + 0 = 13, or 3.25 when normalised. The lengths 2, 2 and 4 keep all quotients
// exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, SsdPrecision,
    testing::Values(
        // 1e8 - 0.001 rounds to 1e8 in single precision; its square 1e16 is
        // exact in double precision but not in single.
        PrecisionCase{
            "the difference is rounded to single precision", {1e8f, 0.0f}, {0.001f, 0.0f}, 1e16},
        // 1e14 + 1 needs double precision for the sum.
        PrecisionCase{"squares are summed in double precision",
                      {1e7f, 1.0f},
                      {0.0f, 0.0f},
                      100000000000001.0},
        PrecisionCase{"small integers", {1, 2, 3, 4}, {4, 2, 1, 4}, 13.0}),
    caseName<PrecisionCase>);

TEST(SsdNorm, OfEmptyOperandsIsNotFinite) {
    // One extent of 0 is enough to empty the volume. The sum over nothing is 0, and dividing it by
    // a count of 0 gives NaN.
    const Volume<float> empty(glm::ivec3(0, 3, 2));
    EXPECT_EQ(ssd(empty, empty), 0.0);
    EXPECT_TRUE(std::isnan(ssd_norm(empty, empty)));
    const Vector<float> none(0);
    EXPECT_EQ(ssd(none, none), 0.0);
    EXPECT_TRUE(std::isnan(ssd_norm(none, none)));
}

// ---------------------------------------------------------------------------
// ssd_norm_nonbackground

struct NonBackgroundCase {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    double expected;  // NaN: the result must be NaN
};

std::ostream& operator<<(std::ostream& os, const NonBackgroundCase& c) {
    return os << c.name;
}

class NonBackgroundSsd : public testing::TestWithParam<NonBackgroundCase> {};

TEST_P(NonBackgroundSsd, AveragesOverPairsWhereNeitherElementIsZero) {
    const NonBackgroundCase& c = GetParam();
    const double result = ssd_norm_nonbackground(vec(c.a), vec(c.b));
    // NaN is unequal even to itself, so it needs a branch of its own.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(result)) << result;
    } else {
        EXPECT_EQ(result, c.expected);
    }
}

// "Every counted pair adds" gives (4 + 9) / 2 = 6.5, its third pair being dropped for the 0 in a.
// -0.0f equals 0, so that pair is dropped too, whereas NaN is unequal to 0, is counted and spoils
// the average. Without any counted pair the result is 0 and not 0 / 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonBackgroundSsd,
    testing::Values(NonBackgroundCase{"only the third pair counts", {0, 1, 2}, {5, 0, 4}, 4.0},
                    NonBackgroundCase{"all zeros give zero", {0, 0, 0}, {0, 0, 0}, 0.0},
                    NonBackgroundCase{"no counted pair gives zero", {0, 3}, {3, 0}, 0.0},
                    NonBackgroundCase{"empty vectors give zero", {}, {}, 0.0},
                    NonBackgroundCase{"every counted pair adds", {1, 2, 0}, {3, 5, 7}, 6.5},
                    NonBackgroundCase{"negative zero is background", {-0.0f, 2}, {1, 1}, 1.0},
                    NonBackgroundCase{"a NaN element counts",
                                      {kNaN, 2},
                                      {1, 1},
                                      std::numeric_limits<double>::quiet_NaN()}),
    caseName<NonBackgroundCase>);

// ---------------------------------------------------------------------------
// Shape checks

struct ShapeCase {
    const char* name;
    // Deferred in a function so that the exception arises inside logicErrorText and not while the
    // table is built.
    std::function<void()> measure;
    const char* condition;
};

std::ostream& operator<<(std::ostream& os, const ShapeCase& c) {
    return os << c.name;
}

// Both shapes hold 120 voxels, so comparing element counts alone would not tell them apart. These
// operands are at namespace scope because the captureless lambdas below could not use locals.
const Volume<float> k456(4, 5, 6, 1.0f);
const Volume<float> k546(5, 4, 6, 1.0f);
// Lies inside both volumes, so only the shapes can make the positional calls fail.
const std::vector<glm::ivec3> kOrigin{{0, 0, 0}};
const Vector<float> kThree(3, 1.0f);
const Vector<float> kFour(4, 1.0f);

class ShapeCheck : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeCheck, FailsWithTheExactCondition) {
    const ShapeCase& c = GetParam();
    // No line number is passed, unlike in the checks on vdm.cpp, but the condition must match the
    // asserted expression, including its variable names.
    EXPECT_TRUE(pendra_test::isAssertionFailure(logicErrorText(c.measure),
                                                "plugin/src/distance.cpp", c.condition));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeCheck,
    testing::Values(
        ShapeCase{"ssd of 4x5x6 and 5x4x6", [] { ssd(k456, k546); }, "dim1 == dim2"},
        ShapeCase{"ncc of 4x5x6 and 5x4x6", [] { ncc(k456, k546); }, "dim1 == dim2"},
        ShapeCase{"ssd_norm of 4x5x6 and 5x4x6", [] { ssd_norm(k456, k546); }, "dim1 == dim2"},
        ShapeCase{"positional ssd of 4x5x6 and 5x4x6", [] { ssd(k456, k546, kOrigin); },
                  "vol1.dimensions() == vol2.dimensions()"},
        ShapeCase{"positional ncc of 4x5x6 and 5x4x6", [] { ncc(k456, k546, kOrigin); },
                  "vol1.dimensions() == vol2.dimensions()"},
        ShapeCase{"ssd of vectors of 3 and 4", [] { ssd(kThree, kFour); },
                  "vec1.size() == vec2.size()"},
        ShapeCase{"ssd_norm of vectors of 3 and 4", [] { ssd_norm(kThree, kFour); },
                  "vec1.size() == vec2.size()"},
        ShapeCase{"ssd_norm_nonbackground of vectors of 4 and 3",
                  [] { ssd_norm_nonbackground(kFour, kThree); }, "vec1.size() == vec2.size()"}),
    caseName<ShapeCase>);

}  // namespace
