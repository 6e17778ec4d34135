// The column-wise estimate: the fit on pairs whose answer is known, the
// column test, the log messages, and the column and matrix helpers.
#include "simplevdmestimate.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "estimator_test_support.h"
#include "vdm.h"
#include "volumegauss.h"

namespace {

using estimator_test::blob;
using estimator_test::EstimatorTest;
using estimator_test::isAssertionFailure;
using estimator_test::isNumberedMessage;
using estimator_test::largestAbsoluteValue;
using estimator_test::logicErrorText;
using estimator_test::makeVolume;
using estimator_test::textAfterColon;
using estimator_test::valueAfterColon;

const char* const kSource = "plugin/src/simplevdmestimate.cpp";
const glm::ivec3 kDims(12, 40, 8);
const glm::dvec3 kPrefilter(0.5, 1.0, 0.5);

// Samples the blob at y + yOffset, so a positive offset moves the object towards lower rows: with
// 2.0, row 10 holds what the unshifted volume has at row 12.
Volume<float> blobVolume(double yOffset) {
    return makeVolume(
        kDims, [yOffset](int x, int y, int z) { return blob(x, y + yOffset, z, kDims, 1000.0); });
}

float columnMaximum(const Volume<float>& volume, int x, int z) {
    return getColumnFromVolume(volume, x, z).max();
}

using ColumnWiseEstimate = EstimatorTest;

// With no shift to find, the fit has to give 0 to the bit, not merely something small.
TEST_F(ColumnWiseEstimate, GivesAZeroMapAndZeroMeasuresForIdenticalVolumes) {
    const Volume<float> volume = blobVolume(0.0);
    const Volume<float> vdm = simpleVDMestimate(volume, volume, kPrefilter, log);
    EXPECT_EQ(vdm.dimensions(), kDims);
    EXPECT_EQ(largestAbsoluteValue(vdm), 0.0f);
    EXPECT_THAT(messages(), testing::ElementsAre("SSD of original AP and PA volumes: 0",
                                                 "SSD after applying column wise VDM: 0"));
}

// PA(x, y, z) = AP(x, y + 2, z): a = 1, b = 1 fit every column exactly, and
// the map +1 moves AP one row down and PA one row up onto each other.
TEST_F(ColumnWiseEstimate, FindsHalfTheShiftBetweenThePairAndAlignsThem) {
    const Volume<float> ap = blobVolume(0.0);
    const Volume<float> pa = blobVolume(2.0);
    const Volume<float> vdm = simpleVDMestimate(ap, pa, kPrefilter, log);

    Volume<float> correctedAP(kDims);
    Volume<float> correctedPA(kDims);
    // The images meet halfway: the corrected AP at y takes AP(y + 1), and the corrected PA takes
    // PA(y - 1), which is AP(y - 1 + 2), the same value. A map of the wrong sign would leave them
    // four rows apart.
    applyVdmYLinear(correctedAP, ap, vdm, false);
    applyVdmYLinearReverse(correctedPA, pa, vdm);

    int brightColumns = 0;
    for (int z = 0; z < kDims.z; ++z) {
        for (int x = 0; x < kDims.x; ++x) {
            const float brightness = columnMaximum(ap, x, z);
            for (int y = 0; y < kDims.y; ++y) {
                // Brightness is the maximum of the unsmoothed AP column. Columns above 0 but not
                // above 300 go unchecked, because the estimate's threshold of 100 applies to
                // smoothed maxima and this test does not work out on which side of it they fall.
                if (brightness == 0.0f) {
                    ASSERT_EQ(vdm.at(x, y, z), 0.0f) << "dark column x " << x << " z " << z;
                }
                if (brightness > 300.0f) {
                    ASSERT_NEAR(vdm.at(x, y, z), 1.0f, 0.02f)
                        << "bright column x " << x << " y " << y << " z " << z;
                    ASSERT_NEAR(correctedAP.at(x, y, z), correctedPA.at(x, y, z), 2.0f)
                        << "bright column x " << x << " y " << y << " z " << z;
                }
            }
            brightColumns += brightness > 300.0f ? 1 : 0;
        }
    }
    // Without this count the loop could pass with no bright column at all; more than 10 of the 12
    // * 8 = 96 columns have to take part.
    EXPECT_GT(brightColumns, 10);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_TRUE(isNumberedMessage(messages()[0], "SSD of original AP and PA volumes: "));
    EXPECT_TRUE(isNumberedMessage(messages()[1], "SSD after applying column wise VDM: "));
    // The remaining SSD has to be under a hundredth of the first: from 5000, for example, it would
    // have to fall below 50.
    EXPECT_LT(valueAfterColon(messages()[1]), 0.01 * valueAfterColon(messages()[0]));
}

TEST_F(ColumnWiseEstimate, LeavesThePairAloneWhenNoColumnIsBrightInBothImages) {
    const Volume<float> ap = blobVolume(0.0);
    // The factor 0.05 takes a brightness of 1000 down to 50, under the 100 a smoothed maximum has
    // to exceed. AP stays bright, so an estimate that tested AP alone would fit columns here and
    // give a map other than 0.
    const Volume<float> dim = blobVolume(2.0) * 0.05f;
    const Volume<float> vdm = simpleVDMestimate(ap, dim, kPrefilter, log);
    EXPECT_EQ(largestAbsoluteValue(vdm), 0.0f);
    ASSERT_EQ(messages().size(), 2u);
    // Compared as text: a zero map must leave the measure the same in every printed digit.
    EXPECT_EQ(textAfterColon(messages()[0]), textAfterColon(messages()[1]));
}

// One column of one voxel in x and z, its smoothed maximum exactly 100 in AP
// or PA: the strict test leaves it unfitted; a little brighter, it is fitted.
class ColumnAtTheThreshold : public EstimatorTest {
  protected:
    static constexpr int kRows = 32;

    // The bump is centred on 15.5, the middle of rows 0 to 31. The height is a plain factor, so
    // the smoothed maximum grows with it in proportion, apart from rounding; heightAtThreshold
    // relies on that.
    static Volume<float> profile(double yOffset, float height) {
        return makeVolume(glm::ivec3(1, kRows, 1), [=](int, int y, int) {
            return height * estimator_test::bump(y + yOffset, 15.5, 8.0);
        });
    }

    static float smoothedMaximum(const Volume<float>& column) {
        return getAppliedGauss(column, kPrefilter, glm::ivec3(0, 0, 0)).max();
    }

    // The height whose smoothed maximum is exactly 100, searched ulp by ulp
    // around the linear estimate.
    static float heightAtThreshold(double yOffset) {
        // Smoothing is linear, so one trial at height 1 gives the scale: a smoothed maximum of 0.8
        // would call for 100 / 0.8 = 125. Rounding can still leave the result a few float steps
        // off 100.
        float height = 100.0f / smoothedMaximum(profile(yOffset, 1.0f));
        // The limit is needed because rounding may jump over 100: the height would then step up
        // and down between two neighbours for ever.
        for (int step = 0; step < 2000; ++step) {
            const float maximum = smoothedMaximum(profile(yOffset, height));
            if (maximum == 100.0f) {
                return height;
            }
            // The second argument only sets the direction: towards 1e9 is one float step up,
            // towards 0 one step down.
            height = std::nextafter(height, maximum < 100.0f ? 1e9f : 0.0f);
        }
        // NaN reports that no height was found. Callers have to test it with std::isnan before
        // building a volume from it.
        return std::numeric_limits<float>::quiet_NaN();
    }
};

TEST_F(ColumnAtTheThreshold, IsNotFittedAtExactly100InEitherImage) {
    const float apHeight = heightAtThreshold(0.0);
    const float paHeight = heightAtThreshold(2.0);
    ASSERT_FALSE(std::isnan(apHeight));
    ASSERT_FALSE(std::isnan(paHeight));
    const Volume<float> apAtThreshold = profile(0.0, apHeight);
    const Volume<float> paAtThreshold = profile(2.0, paHeight);
    ASSERT_EQ(smoothedMaximum(apAtThreshold), 100.0f);
    ASSERT_EQ(smoothedMaximum(paAtThreshold), 100.0f);
    // One per cent brighter: the pair is fitted and shows its shift.
    const Volume<float> apAbove = profile(0.0, apHeight * 1.01f);
    const Volume<float> paAbove = profile(2.0, paHeight * 1.01f);

    // One image sits exactly at the threshold while the other is above it, first AP and then PA. A
    // test with >= in place of >, or one that looked at a single image, would fit one of these
    // pairs and give a map other than 0.
    EXPECT_EQ(largestAbsoluteValue(simpleVDMestimate(apAtThreshold, paAbove, kPrefilter, log)),
              0.0f);
    EXPECT_EQ(largestAbsoluteValue(simpleVDMestimate(apAbove, paAtThreshold, kPrefilter, log)),
              0.0f);
    // Shows that the zero maps above come from the threshold and not from a profile the fit cannot
    // handle. The two-row shift gives +1 at row 16, beside the centre.
    const Volume<float> fitted = simpleVDMestimate(apAbove, paAbove, kPrefilter, log);
    EXPECT_NEAR(fitted.at(0, 16, 0), 1.0f, 0.05f);
}

TEST_F(ColumnWiseEstimate, RefusesVolumesOfDifferentDimensionsBeforeAnyWork) {
    // Both volumes hold 120 voxels, so a comparison of sizes alone would let this pair through.
    const Volume<float> ap(4, 5, 6, 0.0f);
    const Volume<float> pa(5, 4, 6, 0.0f);
    EXPECT_TRUE(
        isAssertionFailure(logicErrorText([&] { simpleVDMestimate(ap, pa, kPrefilter, log); }),
                           kSource, "vol_ap.dimensions() == vol_pa.dimensions()"));
    EXPECT_TRUE(messages().empty());
}

// Each voxel's value spells out its position, so a mixed-up index shows: the column at x = 2, z =
// 1 reads 102, 112, 122, 132. The replacement values are negative and cannot be mistaken for old
// ones.
TEST(ColumnHelpers, TakeAndPutTheYColumnAtRowAndSlice) {
    Volume<float> volume =
        makeVolume(glm::ivec3(3, 4, 2), [](int x, int y, int z) { return 100 * z + 10 * y + x; });
    const Vector<float> column = getColumnFromVolume(volume, 2, 1);
    ASSERT_EQ(column.size(), 4);
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(column[y], 100.0f + 10.0f * y + 2.0f);
    }

    Vector<float> replacement(4);
    for (int y = 0; y < 4; ++y) {
        replacement[y] = -1.0f - y;
    }
    const Volume<float> before = volume;
    putColumnInVolume(replacement, volume, 1, 0);
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 3; ++x) {
                const float expected = (x == 1 && z == 0) ? -1.0f - y : before.at(x, y, z);
                EXPECT_EQ(volume.at(x, y, z), expected) << x << " " << y << " " << z;
            }
        }
    }
}

struct ColumnFailureCase {
    std::string name;
    std::function<void()> action;
    std::string condition;
};

std::ostream& operator<<(std::ostream& out, const ColumnFailureCase& c) {
    return out << c.name;
}

class ColumnHelperFailure : public testing::TestWithParam<ColumnFailureCase> {};

TEST_P(ColumnHelperFailure, IsAnAssertionWithTheConditionText) {
    EXPECT_TRUE(
        isAssertionFailure(logicErrorText(GetParam().action), kSource, GetParam().condition));
}

// The extents 3, 4 and 2 decide the cases below: row 3 and slice 2 are the first ones past the
// end, and a column has to hold exactly 4 values.
Volume<float> smallVolume() {
    return Volume<float>(3, 4, 2, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnHelperFailure,
    testing::Values(ColumnFailureCase{"get at row nx",
                                      [] { getColumnFromVolume(smallVolume(), 3, 0); },
                                      "row < vol.nx() && slice < vol.nz()"},
                    ColumnFailureCase{"get at slice nz",
                                      [] { getColumnFromVolume(smallVolume(), 0, 2); },
                                      "row < vol.nx() && slice < vol.nz()"},
                    ColumnFailureCase{"get at a negative row",
                                      [] { getColumnFromVolume(smallVolume(), -1, 0); },
                                      "row >= 0 && slice >= 0"},
                    ColumnFailureCase{"put a short vector",
                                      [] {
                                          Volume<float> v = smallVolume();
                                          putColumnInVolume(Vector<float>(3, 0.0f), v, 0, 0);
                                      },
                                      "vec.size() == vol.ny()"},
                    ColumnFailureCase{"put a short vector at a bad row: the size is checked first",
                                      [] {
                                          // Both arguments are wrong here, 5 values for 4 rows and
                                          // row 7 of 3, so the text that comes back tells which
                                          // check runs first.
                                          Volume<float> v = smallVolume();
                                          putColumnInVolume(Vector<float>(5, 0.0f), v, 7, 0);
                                      },
                                      "vec.size() == vol.ny()"},
                    ColumnFailureCase{"put at slice nz",
                                      [] {
                                          // The vector has the right length, so the call gets past
                                          // the size check and reaches the one on the slice.
                                          Volume<float> v = smallVolume();
                                          putColumnInVolume(Vector<float>(4, 0.0f), v, 0, 2);
                                      },
                                      "row < vol.nx() && slice < vol.nz()"},
                    ColumnFailureCase{"put at a negative slice",
                                      [] {
                                          Volume<float> v = smallVolume();
                                          putColumnInVolume(Vector<float>(4, 0.0f), v, 0, -1);
                                      },
                                      "row >= 0 && slice >= 0"},
                    ColumnFailureCase{"invert a 2 x 3 matrix",
                                      [] { invert2x2Matrix(Matrix<float>(2, 3, 1.0f)); },
                                      "mat.columns() == 2 && mat.rows() == 2"},
                    ColumnFailureCase{"invert a 3 x 2 matrix",
                                      [] { invert2x2Matrix(Matrix<float>(3, 2, 1.0f)); },
                                      "mat.columns() == 2 && mat.rows() == 2"}));

Matrix<float> matrix2x2(float m00, float m01, float m10, float m11) {
    Matrix<float> m(2, 2);
    m.at(0, 0) = m00;
    m.at(0, 1) = m01;
    m.at(1, 0) = m10;
    m.at(1, 1) = m11;
    return m;
}

struct InverseCase {
    Matrix<float> matrix;
    Matrix<float> inverse;
};

std::ostream& operator<<(std::ostream& out, const InverseCase& c) {
    return out << "inverse of " << c.matrix;
}

class Invert2x2Matrix : public testing::TestWithParam<InverseCase> {};

// Exact comparison works because these inverses are exact in float. For 1, 2, 3, 4 the determinant
// is 4 - 6 = -2, which gives 4 / -2 = -2, -2 / -2 = 1, -3 / -2 = 1.5 and 1 / -2 = -0.5.
TEST_P(Invert2x2Matrix, GivesTheInverse) {
    EXPECT_EQ(invert2x2Matrix(GetParam().matrix), GetParam().inverse);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Invert2x2Matrix,
    testing::Values(InverseCase{Matrix<float>::identity(2), Matrix<float>::identity(2)},
                    InverseCase{matrix2x2(2, 0, 0, 4), matrix2x2(0.5f, 0, 0, 0.25f)},
                    // Off-diagonal elements show that (0, 1) and (1, 0) are not mixed up.
                    InverseCase{matrix2x2(1, 2, 3, 4), matrix2x2(-2, 1, 1.5f, -0.5f)}));

// The determinant is 1 * 4 - 2 * 2 = 0. The function does not refuse such a matrix, so a caller
// has to look at the entries: isfinite is false for infinity and for NaN alike.
TEST(Invert2x2MatrixOfASingularMatrix, GivesNonFiniteEntries) {
    const Matrix<float> inverse = invert2x2Matrix(matrix2x2(1, 2, 2, 4));
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(std::isfinite(inverse.data()[i]));
    }
}

}  // namespace
