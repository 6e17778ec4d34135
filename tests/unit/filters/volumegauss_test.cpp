// Gaussian kernels, the weighted direct convolutions, Gaussian smoothing and
// the y-derivative.
#include "volumegauss.h"

#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filters_test_support.h"

namespace {

using filters_test::assertionText;
using filters_test::distinctVolume;
using testing::DoubleEq;
using testing::ElementsAre;
using testing::Pointwise;

// Pins the smoothing code down from the bottom up: createGauss1D is compared with closed-form
// values, and its output then serves as the reference for the 2D and 3D kernels. The direct
// convolutions are compared with hand-summed taps of those kernels, or with small hand-made
// kernels whose results are easy to trace. applyGauss is checked against the kernel builders, so a
// change in createGauss1D can surface in several groups at once. convolve3D, convolve2D and
// applyGauss overwrite their first argument, so tests that compare with the input afterwards copy
// it first.
const double kSqrtTwoPi = std::sqrt(2.0 * std::acos(-1.0));

// One row of the table below. Sigma is not a field because the parameterised test fixes it at 1;
// samples must hold n values, since the comparison also checks the length.
struct Gauss1DCase {
    int n;
    int order;
    std::vector<double> samples;
};

// GoogleTest picks this operator up to print the parameter, so a failing row is named by its call
// instead of a dump of bytes.
std::ostream& operator<<(std::ostream& out, const Gauss1DCase& c) {
    return out << "createGauss1D(" << c.n << ", 1, " << c.order << ")";
}

// The instantiated suite is registered as Cases/Gauss1D, so the plain TEST(Gauss1D, ...) cases
// further down can reuse the name without clashing with this fixture.
class Gauss1D : public testing::TestWithParam<Gauss1DCase> {};

// Pointwise fails on unequal lengths as well as unequal values, so the row with n = 0 really
// demands an empty result. DoubleEq allows 4 ULPs and treats -0.0 as 0.0, which matters for the
// centre sample of the first derivative.
TEST_P(Gauss1D, SamplesTheGaussianOrItsDerivativeAtTheOffsetsFromTheCentre) {
    EXPECT_THAT(createGauss1D(GetParam().n, 1.0, GetParam().order),
                Pointwise(DoubleEq(), GetParam().samples));
}

// Unit-sigma Gaussian values at distances 2, 1 and 0 from the centre: exp(-o*o/2) / sqrt(2 pi).
// They must stay below kSqrtTwoPi, because these constants are initialised at run time in the
// order they are defined.
const double e2 = std::exp(-2.0) / kSqrtTwoPi;
const double e05 = std::exp(-0.5) / kSqrtTwoPi;
const double e0 = 1.0 / kSqrtTwoPi;

// With sigma 1 the first derivative is -o times the Gaussian, so offset -2 gives 2 * e2 and offset
// 1 gives -e05. The second is (o*o - 1) times it: 3 * e2 at distance 2, zero at distance 1 and -e0
// at the centre. The centre index is n / 2 rounded down, which is why the length 4 has one more
// sample on the negative side.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gauss1D,
    testing::Values(Gauss1DCase{5, 0, {e2, e05, e0, e05, e2}},
                    Gauss1DCase{5, 1, {2 * e2, e05, 0.0, -e05, -2 * e2}},
                    Gauss1DCase{5, 2, {3 * e2, 0.0, -e0, 0.0, 3 * e2}},
                    Gauss1DCase{5, 7, {e2, e05, e0, e05, e2}},  // unknown orders act as 0
                    Gauss1DCase{4, 0, {e2, e05, e0, e05}},      // offsets -2 .. 1
                    Gauss1DCase{1, 0, {e0}}, Gauss1DCase{0, 0, {}}));

// A sigma other than 1 is needed here because at 1 a missing factor would go unnoticed. For offset
// 1 and sigma 2 the exponent is -1 / (2 * 4) = -1/8, and the normalisation gains a factor of 2.
TEST(Gauss1D, UsesTheWidthInTheExponentAndTheNormalisation) {
    const std::vector<double> k = createGauss1D(3, 2.0, 0);
    EXPECT_THAT(k, ElementsAre(DoubleEq(std::exp(-1.0 / 8) / (kSqrtTwoPi * 2)),
                               DoubleEq(1.0 / (kSqrtTwoPi * 2)),
                               DoubleEq(std::exp(-1.0 / 8) / (kSqrtTwoPi * 2))));
    // The second derivative scales the Gaussian by (o*o - sigma^2) / sigma^4. At the centre with
    // sigma 2 that is (0 - 4) / 16 = -0.25.
    const std::vector<double> second = createGauss1D(3, 2.0, 2);
    EXPECT_DOUBLE_EQ(second[1], -4.0 / 16 / (kSqrtTwoPi * 2));
}

// The exception type is part of the contract: a std::length_error, as a standard vector throws for
// an excessive length, does not derive from std::bad_alloc and would fail this test.
TEST(Gauss1D, RejectsANegativeLengthWithBadAlloc) {
    EXPECT_THROW(createGauss1D(-1, 1.0, 0), std::bad_alloc);
}

// Indices along one line of the kernel where it is non-zero.
std::vector<int> nonZeroAlongX(const Volume<float>& k, int y, int z) {
    std::vector<int> indices;
    for (int x = 0; x < k.nx(); ++x) {
        // An exact comparison is enough to find the cut-off. At offset -8 with sigma 1 the
        // Gaussian is still about 1e-14, far above the smallest float, so a zero there means the
        // tap was left out and not that it underflowed.
        if (k.at(x, y, z) != 0.0f) {
            indices.push_back(x);
        }
    }
    return indices;
}

// Both ends are included, and a last below first gives an empty vector.
std::vector<int> range(int first, int last) {
    std::vector<int> r;
    for (int i = first; i <= last; ++i) {
        r.push_back(i);
    }
    return r;
}

TEST(GaussianKernel3D, CoversAboutSixSigmaAroundTheCentreOfLongAxes) {
    const Volume<float> k = createGaussianKernel3D<float>({32, 31, 9}, {1, 1, 1}, {0, 0, 0}, false);
    ASSERT_EQ(k.dimensions(), glm::ivec3(32, 31, 9));
    // Centre indices 16, 15 and 4: offsets -7 .. 6 along x, -6 .. 6 along y,
    // and the whole z axis (4 is not beyond 1 + 6 sigma).
    EXPECT_EQ(nonZeroAlongX(k, 15, 4), range(9, 22));
    // The other two indices stay at the centre while one axis is scanned, so a zero found here can
    // come only from the cut-off along that axis.
    std::vector<int> alongY, alongZ;
    for (int y = 0; y < 31; ++y) {
        if (k.at(16, y, 4) != 0.0f) {
            alongY.push_back(y);
        }
    }
    for (int z = 0; z < 9; ++z) {
        if (k.at(16, 15, z) != 0.0f) {
            alongZ.push_back(z);
        }
    }
    EXPECT_EQ(alongY, range(9, 21));
    EXPECT_EQ(alongZ, range(0, 8));
    // Index 8 is offset -8, the first one past the kept range 9 .. 22 along x.
    EXPECT_EQ(k.at(8, 15, 4), 0.0f);
    EXPECT_EQ(k.at(16, 15, 4), static_cast<float>((e0 * e0) * e0));
}

// Length, sigma and derivative order differ from axis to axis, so a swap of any two axes in one of
// the three arguments changes the expected values. The axes are short enough that nothing is cut
// off and the full product can be compared.
TEST(GaussianKernel3D, IsTheProductOfTheLineKernelsPerAxis) {
    const glm::ivec3 dims(5, 4, 3);
    const Volume<float> k = createGaussianKernel3D<float>(dims, {1.0, 2.0, 0.5}, {1, 0, 2}, false);
    const std::vector<double> gx = createGauss1D(5, 1.0, 1);
    const std::vector<double> gy = createGauss1D(4, 2.0, 0);
    const std::vector<double> gz = createGauss1D(3, 0.5, 2);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Equality is exact, so the grouping matters: x times y first, then z, all in
                // double, with a single rounding to float at the end. Another order could differ
                // in the last bit.
                EXPECT_EQ(k.at(x, y, z), static_cast<float>((gx[x] * gy[y]) * gz[z]))
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
}

// Shifted, offset o sits at o mod n: the centred kernel rolled to the origin.
TEST(GaussianKernel3D, ShiftedPutsOffsetZeroAtTheOriginForOddAndEvenLengths) {
    // 32 is even while 31 and 9 are odd, so both ways of rounding the centre are exercised in one
    // kernel.
    const glm::ivec3 dims(32, 31, 9);
    const Volume<float> centred =
        createGaussianKernel3D<float>(dims, {1, 1.5, 1}, {0, 0, 0}, false);
    const Volume<float> shifted = createGaussianKernel3D<float>(dims, {1, 1.5, 1}, {0, 0, 0}, true);
    EXPECT_EQ(shifted.at(0, 0, 0), shifted.max());
    EXPECT_EQ(shifted.at(0, 0, 0), centred.at(16, 15, 4));
    // The last index stands for offset -1, which in the centred kernel is one below the centre 16,
    // hence 15.
    EXPECT_EQ(shifted.at(dims.x - 1, 0, 0), centred.at(15, 15, 4));
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Adding the centre index and wrapping undoes the shift. Along x, index 0 maps to
                // 16 and index 31 to 47 % 32 = 15; along z, index 8 maps to 12 % 9 = 3.
                const int cx = (x + 16) % 32, cy = (y + 15) % 31, cz = (z + 4) % 9;
                ASSERT_EQ(shifted.at(x, y, z), centred.at(cx, cy, cz))
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
}

// The lengths, sigmas and orders differ between rows and columns, so a kernel built with the two
// swapped does not match.
TEST(GaussianKernel2D, GivesTheFirstComponentsToTheRows) {
    const Matrix<float> k = createGaussianKernel2D<float>({5, 3}, {1.0, 2.0}, {0, 1}, false);
    ASSERT_EQ(k.dimensions(), glm::ivec2(5, 3));
    const std::vector<double> gi = createGauss1D(5, 1.0, 0);
    const std::vector<double> gj = createGauss1D(3, 2.0, 1);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(k.at(i, j), static_cast<float>(gi[i] * gj[j])) << "at " << i << ", " << j;
        }
    }
    const Matrix<float> shifted = createGaussianKernel2D<float>({4, 5}, {1.0, 1.0}, {0, 0}, true);
    const Matrix<float> centred = createGaussianKernel2D<float>({4, 5}, {1.0, 1.0}, {0, 0}, false);
    EXPECT_EQ(shifted.at(0, 0), centred.at(2, 2));
    // Both lengths have centre 2, so the last row and column wrap to (3 + 2) % 4 = 1 and (4 + 2) %
    // 5 = 1, which is offset -1 on each axis.
    EXPECT_EQ(shifted.at(3, 4), centred.at(1, 1));
}

Volume<float> constantVolume(glm::ivec3 dims, float value) {
    return Volume<float>(dims, value);
}

// Normalisation divides by the sum of the kernel taps that were actually used. Near a border fewer
// taps take part, but numerator and divisor shrink together, so the constant 3 survives within
// float rounding.
TEST(Convolve3D, WithUnitWeightsAndNormalisationKeepsAConstantAlsoAtTheBorders) {
    Volume<float> image = constantVolume({6, 5, 4}, 3.0f);
    const Volume<float> kernel =
        createGaussianKernel3D<float>({5, 5, 5}, {1, 1, 1}, {0, 0, 0}, false);
    convolve3D(image, kernel, constantVolume({6, 5, 4}, 1.0f), true);
    for (int i = 0; i < image.size(); ++i) {
        ASSERT_NEAR(image.data()[i], 3.0f, 3e-6f) << "element " << i;
    }
}

// Without normalisation a voxel gets c times the sum of the taps that fall
// inside the image, so a corner gets less than the centre.
TEST(Convolve3D, WithoutNormalisationSumsTheTapsInsideTheImage) {
    const glm::ivec3 dims(7, 6, 5);
    Volume<float> image = constantVolume(dims, 2.0f);
    const Volume<float> kernel =
        createGaussianKernel3D<float>({3, 3, 3}, {1, 1, 1}, {0, 0, 0}, false);
    convolve3D(image, kernel, constantVolume(dims, 1.0f), false);
    // Recomputes the expected value independently of convolve3D. The kernel centre is 1, so tap
    // (a, b, c) meets the position shifted by -1 .. 1 on each axis. At the corner (0, 0, 0) 8 of
    // the 27 taps fall inside, at (6, 2, 4) 12 do, and at (3, 3, 2) the whole kernel does.
    auto insideSum = [&](int x, int y, int z) {
        double sum = 0.0;
        for (int c = 0; c < 3; ++c) {
            for (int b = 0; b < 3; ++b) {
                for (int a = 0; a < 3; ++a) {
                    const glm::ivec3 q(x + a - 1, y + b - 1, z + c - 1);
                    if (glm::all(glm::greaterThanEqual(q, glm::ivec3(0))) &&
                        glm::all(glm::lessThan(q, dims))) {
                        sum += kernel.at(a, b, c);
                    }
                }
            }
        }
        return 2.0 * sum;
    };
    EXPECT_NEAR(image.at(3, 3, 2), insideSum(3, 3, 2), 1e-6);
    EXPECT_NEAR(image.at(0, 0, 0), insideSum(0, 0, 0), 1e-6);
    EXPECT_NEAR(image.at(6, 2, 4), insideSum(6, 2, 4), 1e-6);
    EXPECT_LT(image.at(0, 0, 0), image.at(3, 3, 2));
}

// An asymmetric kernel reveals the direction: kernel index k meets image
// position p + k - centre.
TEST(Convolve3D, AppliesKernelIndexKToPositionPPlusKMinusTheCentre) {
    Volume<float> image = distinctVolume({5, 4, 3});
    const Volume<float> original = image;
    Volume<float> kernel(glm::ivec3(3, 3, 3), 0.0f);
    kernel.at(2, 1, 1) = 1.0f;  // reads the right-hand neighbour along x
    convolve3D(image, kernel, constantVolume({5, 4, 3}, 1.0f), false);
    EXPECT_EQ(image.at(1, 2, 1), original.at(2, 2, 1));
    // The tap would read x = 5, one past the last column, so it adds nothing and the sum stays 0.
    EXPECT_EQ(image.at(4, 2, 1), 0.0f);

    Volume<float> alongZ = original;
    // A length of 1 along x and y puts the centre at index 0 there, so this also covers kernels
    // that are flat on some axes.
    Volume<float> zKernel(glm::ivec3(1, 1, 3), 0.0f);
    zKernel.at(0, 0, 0) = 1.0f;  // reads the neighbour below along z
    convolve3D(alongZ, zKernel, constantVolume({5, 4, 3}, 1.0f), false);
    EXPECT_EQ(alongZ.at(3, 1, 2), original.at(3, 1, 1));
    EXPECT_EQ(alongZ.at(3, 1, 0), 0.0f);
}

// Normalisation is on, so the divisor is zero everywhere, and the result must still be 0 and not
// NaN. convolve2D differs here: it keeps the original pixels, as its own test below checks.
TEST(Convolve3D, WithAllWeightsZeroGivesZeros) {
    Volume<float> image = distinctVolume({4, 4, 3});
    const Volume<float> kernel =
        createGaussianKernel3D<float>({3, 3, 3}, {1, 1, 1}, {0, 0, 0}, false);
    convolve3D(image, kernel, constantVolume({4, 4, 3}, 0.0f), true);
    EXPECT_EQ(image, constantVolume({4, 4, 3}, 0.0f));
}

// Weights of zero remove voxels: a normalised average over the voxels of a
// region ignores the rest, even a NaN outside it.
TEST(Convolve3D, LeavesOutVoxelsOfZeroWeightEvenWhenTheyAreNotANumber) {
    Volume<float> image = constantVolume({5, 1, 1}, 4.0f);
    // A NaN times a weight of zero is still NaN, so multiplying alone could not remove this voxel;
    // it has to be skipped.
    image.at(3, 0, 0) = std::numeric_limits<float>::quiet_NaN();
    image.at(4, 0, 0) = 100.0f;
    Volume<float> weights = constantVolume({5, 1, 1}, 1.0f);
    weights.at(3, 0, 0) = 0.0f;
    weights.at(4, 0, 0) = 0.0f;
    Volume<float> kernel(glm::ivec3(3, 1, 1), 1.0f);
    convolve3D(image, kernel, weights, true);
    EXPECT_EQ(image.at(2, 0, 0), 4.0f);
    // The voxel's own weight does not matter for whether it gets a result. Its window covers x = 2
    // .. 4, of which only x = 2 has weight, so the average is 4 / 1 and the NaN is replaced.
    EXPECT_EQ(image.at(3, 0, 0), 4.0f);
    EXPECT_EQ(image.at(4, 0, 0), 0.0f);  // nothing usable in its window
}

TEST(Convolve3D, RejectsWeightsOfOtherDimensions) {
    Volume<float> image = distinctVolume({4, 3, 2});
    const Volume<float> original = image;
    const Volume<float> kernel(glm::ivec3(3, 3, 3), 1.0f);
    try {
        convolve3D(image, kernel, constantVolume({4, 3, 3}, 1.0f), true);
        // FAIL records the failure and returns from the test, so reaching it is not mistaken for
        // the expected exception.
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), assertionText("plugin/src/convolution.cpp",
                                            "weights.dimensions() == image.dimensions()"));
    }
    // The dimensions must be checked before the first write, so a rejected call leaves the image
    // as it was.
    EXPECT_EQ(image, original);
}

Matrix<float> distinctSlice(int rows, int columns) {
    Matrix<float> m(rows, columns);
    for (int j = 0; j < columns; ++j) {
        for (int i = 0; i < rows; ++i) {
            // Values differ from each other only while there are at most 10 rows: row 10 of column
            // 0 would repeat the 11 of row 0 in column 1. No value is 0, so a kept pixel cannot be
            // confused with an empty sum.
            m.at(i, j) = static_cast<float>(1 + i + 10 * j);
        }
    }
    return m;
}

TEST(Convolve2D, WithAllWeightsZeroKeepsTheImage) {
    Matrix<float> image = distinctSlice(5, 4);
    const Matrix<float> original = image;
    const Matrix<float> kernel = createGaussianKernel2D<float>({5, 5}, {1, 1}, {0, 0}, false);
    convolve2D(image, kernel, Matrix<float>(5, 4, 0.0f), true);
    EXPECT_EQ(image, original);
    // The rule does not depend on normalisation, so the same image is run again with it switched
    // off.
    convolve2D(image, kernel, Matrix<float>(5, 4, 0.0f), false);
    EXPECT_EQ(image, original);
}

// Only pixels whose whole window has zero weight keep their value; the
// others average over their usable neighbours.
TEST(Convolve2D, KeepsOnlyPixelsWithoutAnyUsableNeighbour) {
    Matrix<float> image = distinctSlice(6, 1);  // 1, 2, 3, 4, 5, 6 down the rows
    Matrix<float> weights(6, 1, 0.0f);
    weights.at(0, 0) = 1.0f;
    weights.at(1, 0) = 1.0f;
    const Matrix<float> kernel(3, 1, 1.0f);
    convolve2D(image, kernel, weights, true);
    // Rows 0 and 1 both average the values 1 and 2, giving 3 / 2; row 1 also has row 2 in its
    // window, but that has no weight.
    EXPECT_EQ(image.at(0, 0), 1.5f);
    EXPECT_EQ(image.at(1, 0), 1.5f);
    // The result is the original 2 of row 1 and not the 1.5 already computed for it, so the
    // convolution has to read from unmodified input while it writes.
    EXPECT_EQ(image.at(2, 0), 2.0f);  // only row 1 usable
    EXPECT_EQ(image.at(3, 0), 4.0f);  // no usable neighbour: kept
    EXPECT_EQ(image.at(5, 0), 6.0f);
}

TEST(Convolve2D, WithNormalisationKeepsAConstantAndWithoutSumsTheTapsInside) {
    const Matrix<float> kernel = createGaussianKernel2D<float>({5, 5}, {1, 1}, {0, 0}, false);
    Matrix<float> normalised(7, 6, 2.0f);
    convolve2D(normalised, kernel, Matrix<float>(7, 6, 1.0f), true);
    for (int i = 0; i < normalised.size(); ++i) {
        ASSERT_NEAR(normalised.data()[i], 2.0f, 2e-6f) << "element " << i;
    }
    Matrix<float> plain(7, 6, 2.0f);
    convolve2D(plain, kernel, Matrix<float>(7, 6, 1.0f), false);
    // The kernel centre is 2, so at pixel (0, 0) the taps 0 and 1 fall outside on both axes and
    // the 3 by 3 block of indices 2 .. 4 remains.
    double corner = 0.0;
    for (int b = 2; b < 5; ++b) {
        for (int a = 2; a < 5; ++a) {
            corner += kernel.at(a, b);
        }
    }
    EXPECT_NEAR(plain.at(0, 0), 2.0 * corner, 1e-6);
}

TEST(Convolve2D, AppliesKernelIndexKToPositionPPlusKMinusTheCentre) {
    Matrix<float> image = distinctSlice(4, 5);
    const Matrix<float> original = image;
    Matrix<float> kernel(3, 3, 0.0f);
    // Row index 1 is the centre, offset 0, and column index 0 is offset -1, so pixel (2, 3) takes
    // the value of (2, 2).
    kernel.at(1, 0) = 1.0f;  // reads the column before
    convolve2D(image, kernel, Matrix<float>(4, 5, 1.0f), false);
    EXPECT_EQ(image.at(2, 3), original.at(2, 2));
    // The only non-zero tap falls outside, but the weighted taps inside count
    // as usable: the pixel is not kept.
    EXPECT_EQ(image.at(2, 0), 0.0f);
}

TEST(Convolve2D, RejectsWeightsOfOtherDimensions) {
    Matrix<float> image = distinctSlice(4, 3);
    try {
        // The weights are the transpose of the 4 by 3 image. Both hold 12 elements, so comparing
        // sizes alone would let them through.
        convolve2D(image, Matrix<float>(3, 3, 1.0f), Matrix<float>(3, 4, 1.0f), true);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), assertionText("plugin/src/convolution.cpp",
                                            "weights.dimensions() == image.dimensions()"));
    }
}

// A constant c becomes c times the discrete sum of the kernel built for the
// grown volume; for sigma 1 that sum is 1 within 1e-6.
TEST(ApplyGauss, KeepsTheDimensionsAndScalesAConstantByTheKernelSum) {
    // The result has to be flat right up to the borders. If the added margin were filled with
    // zeros, the outer voxels would come out lower than 3 times the kernel sum.
    const glm::ivec3 dims(9, 8, 6);
    for (double sigma : {1.0, 2.5}) {
        Volume<float> volume = constantVolume(dims, 3.0f);
        applyGauss(volume, glm::dvec3(sigma), glm::ivec3(0), true);
        ASSERT_EQ(volume.dimensions(), dims);
        const Volume<float> kernel =
            createGaussianKernel3D<float>(dims + 14, glm::dvec3(sigma), glm::ivec3(0), true);
        double kernelSum = 0.0;
        for (int i = 0; i < kernel.size(); ++i) {
            kernelSum += kernel.data()[i];
        }
        // With sigma 2.5 the grown axes of 23, 22 and 20 samples reach only about four sigma from
        // the centre, so the sum falls short of 1 by about 1e-4. Such a volume is compared with
        // its kernel's own sum instead.
        if (sigma == 1.0) {
            EXPECT_NEAR(kernelSum, 1.0, 1e-6);
        }
        for (int i = 0; i < volume.size(); ++i) {
            ASSERT_NEAR(volume.data()[i], 3.0 * kernelSum, 3e-6)
                << "sigma " << sigma << ", element " << i;
        }
    }
}

// An impulse in the middle spreads into the sampled Gaussian of each axis,
// which checks the axis order and the origin shift of the kernel.
TEST(ApplyGauss, SpreadsAnImpulseIntoTheSampledGaussianPerAxis) {
    const glm::ivec3 dims(13, 11, 9);
    const glm::ivec3 centre(6, 5, 4);
    Volume<float> volume(dims, 0.0f);
    volume[centre] = 1.0f;
    const glm::dvec3 sigma(1.0, 2.0, 1.5);
    applyGauss(volume, sigma, glm::ivec3(0), true);
    const std::vector<double> gx = createGauss1D(dims.x + 14, sigma.x, 0);
    const std::vector<double> gy = createGauss1D(dims.y + 14, sigma.y, 0);
    const std::vector<double> gz = createGauss1D(dims.z + 14, sigma.z, 0);
    // The grown lengths are 27, 25 and 23, so the centre samples of the line kernels are 13, 12
    // and 11.
    const glm::ivec3 middle = (dims + 14) / 2;
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Turns a voxel position into an index of the line kernels: the impulse itself
                // maps to the middle, and x = 0 maps to 0 - 6 + 13 = 7, which is offset -6.
                const glm::ivec3 o = glm::ivec3(x, y, z) - centre + middle;
                ASSERT_NEAR(volume.at(x, y, z), gx[o.x] * gy[o.y] * gz[o.z], 1e-6)
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
}

// The sign depends on the direction. Here offset o reads row y - o, so the sum of -o * g(o) * (y -
// o) leaves the sum of o*o * g(o), which is +1 for sigma 1. Reading y + o, as convolve3D does,
// would give -1.
TEST(ApplyGauss, WithAFirstDerivativeAlongYTurnsTheRampYIntoOne) {
    const glm::ivec3 dims(4, 22, 3);
    Volume<float> ramp(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                ramp.at(x, y, z) = static_cast<float>(y);
            }
        }
    }
    const Volume<float> derivative = getAppliedGauss(ramp, glm::dvec3(1.0), glm::ivec3(0, 1, 0));
    ASSERT_EQ(derivative.dimensions(), dims);
    for (int z = 0; z < dims.z; ++z) {
        // Rows 7 .. 14 have at least seven rows on either side, so the kernel sees nothing but the
        // ramp. Closer to the ends it would reach into the margin, where the ramp does not go on.
        for (int y = 7; y <= dims.y - 8; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                ASSERT_NEAR(derivative.at(x, y, z), 1.0f, 1e-4f)
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
    EXPECT_EQ(ramp.at(0, 5, 0), 5.0f);  // the source is left alone
}

// The function is not given z, so the slices are identical. Lambdas can be passed as long as they
// capture nothing, because they convert to a plain function pointer.
Volume<float> rowFunction(glm::ivec3 dims, float (*f)(int x, int y)) {
    Volume<float> volume(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                volume.at(x, y, z) = f(x, y);
            }
        }
    }
    return volume;
}

TEST(SimpleYDerivative, OfTheRampYIsOneInsideAndZeroOnTheFirstAndLastRows) {
    const glm::ivec3 dims(3, 5, 2);
    const Volume<float> d =
        getSimpleYDerivative(rowFunction(dims, [](int, int y) { return float(y); }));
    ASSERT_EQ(d.dimensions(), dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                EXPECT_EQ(d.at(x, y, z), y == 0 || y == 4 ? 0.0f : 1.0f)
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
}

// For y*y the difference is ((y + 1)^2 - (y - 1)^2) / 2 = 2y, for example (16 - 4) / 2 = 6 in row
// 3. The term 7 * x cancels between rows and would show up if the difference were taken along x.
TEST(SimpleYDerivative, IsTheCentralDifferenceOfTheNeighbouringRows) {
    const Volume<float> d = getSimpleYDerivative(
        rowFunction({3, 5, 2}, [](int x, int y) { return float(y * y + 7 * x); }));
    for (int y = 1; y <= 3; ++y) {
        EXPECT_EQ(d.at(2, y, 1), 2.0f * y) << "row " << y;
    }
}

// With two rows or one, no row has a neighbour on both sides, so the first-and-last-row rule
// covers the whole volume.
TEST(SimpleYDerivative, OfFewerThanThreeRowsIsZero) {
    EXPECT_EQ(getSimpleYDerivative(distinctVolume({4, 2, 3})), constantVolume({4, 2, 3}, 0.0f));
    EXPECT_EQ(getSimpleYDerivative(distinctVolume({4, 1, 3})), constantVolume({4, 1, 3}, 0.0f));
}

}  // namespace
