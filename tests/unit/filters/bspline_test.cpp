// Cubic B-spline coefficients and evaluation: exact values of small lines,
// separability of the 2-D and 3-D forms, and derivatives against finite
// differences.
#include "bspline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::DoubleNear;
using testing::Pointwise;

// The result is sized from the input, one coefficient per sample. The grid tests below use these
// lines as their reference for the 2-D and 3-D forms.
std::vector<double> coefficients1D(const std::vector<double>& samples) {
    std::vector<double> c(samples.size());
    computeBSplineCoeff1D(samples.data(), static_cast<int>(samples.size()), c.data());
    return c;
}

// Values come back in the order of xs, which needs no sorting. c must hold coefficients, not
// samples: the one-sample line {2} has the coefficient 3, and 3 * 2/3 gives 2 at position 0, while
// passing {2} itself would give 4/3.
std::vector<double> evaluate1D(const std::vector<double>& c, const std::vector<double>& xs) {
    std::vector<double> values(xs.size());
    evalBSpline1D(c.data(), static_cast<int>(c.size()), xs.data(), static_cast<int>(xs.size()),
                  values.data());
    return values;
}

// Deterministic, irregular grid content.
std::vector<double> irregularSamples(int count) {
    std::vector<double> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The second term runs through 0, 0.5, 1, 0.25, 0.75 and the sine breaks that period of
        // five, so no line of the grid is constant or a repeat that could hide a swapped axis or a
        // wrong stride. Sample 0 is sin(0.3), about 0.296; sample 1 is sin(1) + 0.5, about 1.341.
        samples[i] = std::sin(0.7 * i + 0.3) + 0.25 * ((i * 7) % 5);
    }
    return samples;
}

// One line of samples with its expected results. coefficients must be as long as samples, and
// values as long as positions, because Pointwise fails on unequal lengths. Positions may come in
// any order and lie beyond the line.
struct LineCase {
    const char* name;
    std::vector<double> samples;
    std::vector<double> coefficients;
    std::vector<double> positions;
    std::vector<double> values;
};

// GoogleTest prints a failing parameter with this operator; without it the message would show the
// raw bytes of the struct instead of the case's name.
std::ostream& operator<<(std::ostream& out, const LineCase& c) {
    return out << c.name;
}

class SplineLine : public testing::TestWithParam<LineCase> {};

// Checks the filter without the evaluation, so a failure here places the error in the
// coefficients.
TEST_P(SplineLine, HasTheExactCoefficients) {
    EXPECT_THAT(coefficients1D(GetParam().samples),
                Pointwise(DoubleNear(1e-15), GetParam().coefficients));
}

// Filters first and then evaluates, so wrong coefficients fail this test as well; if it fails
// alone, the evaluation is at fault.
TEST_P(SplineLine, EvaluatesToTheExactValues) {
    const std::vector<double> c = coefficients1D(GetParam().samples);
    EXPECT_THAT(evaluate1D(c, GetParam().positions),
                Pointwise(DoubleNear(1e-15), GetParam().values));
}

// The fractions follow from the weights 1/6, 2/3, 1/6 at a grid point and 1/48, 23/48, 23/48, 1/48
// halfway, with coefficients beyond the line counted as zero. For five ones, position 0 gives 2/3
// * 33/26 + 1/6 * 12/13 = 1; position -1 reaches one coefficient, 1/6 * 33/26 = 33/156; at -2 the
// weight has dropped to 0. Position 2.5 gives (24 + 23 * 27 + 23 * 24 + 33) / (26 * 48) = 205/208.
// The positions of 1e30 must give zero although they don't fit an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplineLine,
    testing::Values(LineCase{"five ones",
                             {1, 1, 1, 1, 1},
                             {33.0 / 26, 12.0 / 13, 27.0 / 26, 12.0 / 13, 33.0 / 26},
                             {0, 1, 2, 3, 4, -1, 5, -2, 6, 2.5, -1e30, 1e30},
                             {1, 1, 1, 1, 1, 33.0 / 156, 33.0 / 156, 0, 0, 205.0 / 208, 0, 0}},
                    LineCase{"impulse at index 1",
                             {0, 1, 0, 0, 0},
                             {-28.0 / 65, 112.0 / 65, -6.0 / 13, 8.0 / 65, -2.0 / 65},
                             {1, 1.5, 0, 2, 3, 4},
                             {1, 311.0 / 520, 0, 0, 0, 0}},
                    LineCase{"single sample",
                             {2},
                             {3},
                             {0, -1, 1, 0.5, -2, 2},
                             {2, 0.5, 0.5, 3 * 23.0 / 48, 0, 0}}));

// On a long run of unit coefficients the value weights must add up to 1 and
// the derivative weights to 0, wherever the position falls between taps.
TEST(SplineWeights, SumToOneAndTheirDerivativesToZeroForEveryFraction) {
    // Twelve coefficients keep the four taps inside the line: positions from 5 to just under 6 use
    // indices 4 to 7. Near an end a tap would be cut off and the weights would no longer add up to
    // 1.
    const std::vector<double> ones(12, 1.0);
    std::vector<double> xs;
    // 1/64 is a power of two, so t adds up without rounding and the loop gives exactly 64
    // fractions, the last one 63/64.
    for (double t = 0.0; t < 1.0; t += 1.0 / 64) {
        xs.push_back(5.0 + t);
    }
    std::vector<double> values(xs.size());
    std::vector<double> slopes(xs.size());
    evalBSplineAndGrad1D(ones.data(), 12, xs.data(), static_cast<int>(xs.size()), values.data(),
                         slopes.data());
    EXPECT_THAT(values, testing::Each(DoubleNear(1.0, 1e-15)));
    EXPECT_THAT(slopes, testing::Each(DoubleNear(0.0, 1e-15)));
}

TEST(SplineCoefficients, CanBeWrittenOverTheSamples) {
    const int nx = 7, ny = 5, nz = 4;
    const std::vector<double> samples = irregularSamples(nx * ny * nz);

    std::vector<double> separate(samples.size());
    computeBSplineCoeff3D(samples.data(), nx, ny, nz, separate.data());
    // The copy keeps samples intact for the 2-D half below. The results are compared without a
    // tolerance: filtering in place must do the same arithmetic as filtering into a second buffer.
    std::vector<double> inPlace = samples;
    convertToBSplineCoeff3D(inPlace.data(), nx, ny, nz);
    EXPECT_EQ(inPlace, separate);

    std::vector<double> separate2D(nx * ny);
    computeBSplineCoeff2D(samples.data(), nx, ny, separate2D.data());
    // The first nx * ny samples are the slice z = 0, the same ones the 2-D call above reads.
    std::vector<double> inPlace2D(samples.begin(), samples.begin() + nx * ny);
    convertToBSplineCoeff2D(inPlace2D.data(), nx, ny);
    EXPECT_EQ(inPlace2D, separate2D);
}

// A separable grid a(x)*b(y)*c(z) has separable coefficients and a separable
// spline, which checks every stride and the nesting of the sums.
TEST(SplineGrid, OfASeparableProductIsTheProductOfLineSplines) {
    // The three lengths differ and no factor is symmetric, so mixing up two axes changes the
    // product.
    const std::vector<double> a = {1.0, -2.0, 0.5, 3.0, 0.25};
    const std::vector<double> b = {0.5, 2.0, -1.0, 1.5};
    const std::vector<double> c = {2.0, 1.0, -0.5};
    const int nx = 5, ny = 4, nz = 3;
    std::vector<double> grid(nx * ny * nz);
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                // x runs fastest, then y, then z: the storage order the grid functions expect.
                grid[(z * ny + y) * nx + x] = a[x] * b[y] * c[z];
            }
        }
    }
    std::vector<double> coefficients(grid.size());
    computeBSplineCoeff3D(grid.data(), nx, ny, nz, coefficients.data());
    std::vector<double> plane(nx * ny);
    computeBSplineCoeff2D(grid.data(), nx, ny, plane.data());  // the slice z = 0

    // The points mix grid positions, fractions and places up to 1.5 beyond the ends, where part of
    // the taps is missing. They stay within two units of the grid, so no expected product is zero
    // merely for lying outside the spline's reach.
    const std::vector<double> xs = {-1.5, 0.0, 0.3, 2.5, 3.99, 4.7, 5.5};
    const std::vector<double> ys = {2.2, -0.6, 1.0, 3.5, 0.1, 4.2, 1.7};
    const std::vector<double> zs = {0.4, 1.0, 2.8, -0.9, 1.5, 0.0, 2.2};
    const int count = static_cast<int>(xs.size());
    std::vector<double> values3D(count), values2D(count);
    evalBSpline3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(), count,
                  values3D.data());
    evalBSpline2D(plane.data(), nx, ny, xs.data(), ys.data(), count, values2D.data());

    const std::vector<double> fa = evaluate1D(coefficients1D(a), xs);
    const std::vector<double> fb = evaluate1D(coefficients1D(b), ys);
    const std::vector<double> fc = evaluate1D(coefficients1D(c), zs);
    for (int p = 0; p < count; ++p) {
        EXPECT_NEAR(values3D[p], fa[p] * fb[p] * fc[p], 1e-13) << "point " << p;
        // The plane was filtered from the slice z = 0, whose samples are a(x) * b(y) * c[0]. The
        // factor is therefore the sample c[0] = 2, not the spline value fc[p].
        EXPECT_NEAR(values2D[p], fa[p] * fb[p] * c[0], 1e-13) << "point " << p;
    }
}

TEST(SplineGrid, ReproducesItsSamplesAtIntegerPositions) {
    const int nx = 6, ny = 5, nz = 4;
    const std::vector<double> samples = irregularSamples(nx * ny * nz);
    std::vector<double> coefficients(samples.size());
    computeBSplineCoeff3D(samples.data(), nx, ny, nz, coefficients.data());
    std::vector<double> xs, ys, zs;
    // The positions are pushed in storage order, x fastest, so that values[i] belongs to
    // samples[i] in the comparison below.
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                xs.push_back(x);
                ys.push_back(y);
                zs.push_back(z);
            }
        }
    }
    std::vector<double> values(samples.size());
    evalBSpline3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(),
                  static_cast<int>(xs.size()), values.data());
    EXPECT_THAT(values, Pointwise(DoubleNear(1e-13), samples));
}

// Each axis of length 1 multiplies its lines by 1.5; the value weight 2/3
// of each such axis undoes it at integer positions.
TEST(SplineGrid, ScalesEveryAxisOfLengthOneByOneAndAHalf) {
    const std::vector<double> line = {1.0, 4.0, -2.0, 0.5, 3.0};
    const std::vector<double> lineCoefficients = coefficients1D(line);

    // A 5 x 1 x 1 grid has two axes of length 1, hence the factor 1.5 * 1.5 = 2.25 on the line's
    // own coefficients.
    std::vector<double> grid3D(5);
    computeBSplineCoeff3D(line.data(), 5, 1, 1, grid3D.data());
    std::vector<double> expected3D;
    for (double c : lineCoefficients) {
        expected3D.push_back(2.25 * c);
    }
    EXPECT_THAT(grid3D, Pointwise(DoubleNear(1e-14), expected3D));

    // The same line laid along y: one axis of length 1 remains, so the factor is 1.5.
    std::vector<double> column(5);
    computeBSplineCoeff2D(line.data(), 1, 5, column.data());
    std::vector<double> expected2D;
    for (double c : lineCoefficients) {
        expected2D.push_back(1.5 * c);
    }
    EXPECT_THAT(column, Pointwise(DoubleNear(1e-14), expected2D));

    double single = 4.0;
    convertToBSplineCoeff3D(&single, 1, 1, 1);
    // Exact equality holds because 4, 6, 9 and 13.5 are all representable in binary.
    EXPECT_EQ(single, 4.0 * 1.5 * 1.5 * 1.5);

    const double x = 3.0, y = 0.0, z = 0.0;
    double value = 0.0;
    // At y = z = 0 the two short axes contribute 2/3 * 2/3, which cancels the 2.25 and leaves
    // sample 3 of the line, 0.5.
    evalBSpline3D(grid3D.data(), 5, 1, 1, &x, &y, &z, 1, &value);
    EXPECT_NEAR(value, line[3], 1e-14);
}

TEST(SplineGrid, EvaluatesToZeroFarOutside) {
    const std::vector<double> coefficients(4 * 3 * 2, 1.0);
    // The largest finite double: its floor doesn't fit an int, so the range has to be decided
    // before any conversion to an index.
    const double inf = std::numeric_limits<double>::max();
    // Along an axis of n points the spline is zero up to -2 and from n + 1 on. Two points sit
    // exactly on the upper limit: y = 4 with ny = 3, and x = 5 with nx = 4. In each point one
    // coordinate is outside, which must be enough to make everything zero.
    const std::vector<double> xs = {-3.0, 1.0, 1.0, 5.0, inf, -inf};
    const std::vector<double> ys = {1.0, 4.0, 1.0, 1.0, 1.0, 1.0};
    const std::vector<double> zs = {0.5, 0.5, -2.5, 0.5, 0.5, 0.5};
    // The outputs start at 7 so that a point the function skips without writing its zeros is
    // noticed.
    std::vector<double> values(xs.size(), 7.0);
    std::vector<double> dx(xs.size(), 7.0), dy(xs.size(), 7.0), dz(xs.size(), 7.0);
    evalBSplineAndGrad3D(coefficients.data(), 4, 3, 2, xs.data(), ys.data(), zs.data(),
                         static_cast<int>(xs.size()), values.data(), dx.data(), dy.data(),
                         dz.data());
    EXPECT_THAT(values, testing::Each(0.0));
    EXPECT_THAT(dx, testing::Each(0.0));
    EXPECT_THAT(dy, testing::Each(0.0));
    EXPECT_THAT(dz, testing::Each(0.0));
}

// Central differences of the plain evaluation against the analytic gradient,
// at points inside, at the edges and in the decaying zone beyond the grid.
class SplineGradient : public testing::Test {
  protected:
    static constexpr int nx = 6, ny = 5, nz = 4;
    // The step balances two errors: the truncation of a central difference falls with h * h, about
    // 1e-12 here, while rounding grows as 1 / h, to roughly 1e-10 for values near 1. Both stay
    // well below the tolerance.
    static constexpr double h = 1e-6;
    static constexpr double tolerance = 1e-7;

    void SetUp() override {
        // These numbers serve directly as coefficients, without filtering: the gradient must match
        // the spline's slope whatever the coefficients are.
        coefficients = irregularSamples(nx * ny * nz);
        xs = {0.3, 2.71, 5.2, -0.8, 6.4, 3.5};
        ys = {1.1, 0.05, 3.9, 2.5, 1.2, 4.6};
        zs = {2.2, 0.6, 0.1, 3.3, 1.7, -1.4};
    }

    // Evaluates a single point by passing the addresses of the arguments as arrays of length 1.
    double value3D(double x, double y, double z) const {
        double v = 0.0;
        evalBSpline3D(coefficients.data(), nx, ny, nz, &x, &y, &z, 1, &v);
        return v;
    }

    std::vector<double> coefficients, xs, ys, zs;
};

TEST_F(SplineGradient, In3DMatchesFiniteDifferences) {
    const int count = static_cast<int>(xs.size());
    std::vector<double> values(count), dx(count), dy(count), dz(count), plain(count);
    evalBSplineAndGrad3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(), count,
                         values.data(), dx.data(), dy.data(), dz.data());
    evalBSpline3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(), count,
                  plain.data());
    // Asking for the slopes as well must not change the values, so there is no tolerance.
    EXPECT_EQ(values, plain);
    for (int p = 0; p < count; ++p) {
        const double x = xs[p], y = ys[p], z = zs[p];
        EXPECT_NEAR(dx[p], (value3D(x + h, y, z) - value3D(x - h, y, z)) / (2 * h), tolerance);
        EXPECT_NEAR(dy[p], (value3D(x, y + h, z) - value3D(x, y - h, z)) / (2 * h), tolerance);
        EXPECT_NEAR(dz[p], (value3D(x, y, z + h) - value3D(x, y, z - h)) / (2 * h), tolerance);
    }
}

// The taps of one axis at x with their weights and slopes, read off the
// one-dimensional evaluation of unit coefficients: exact, since every other
// term of its sum is a zero.
struct AxisTapWeights {
    std::vector<int> index;
    std::vector<double> value, slope;
};

AxisTapWeights tapsAt(double x, int n) {
    AxisTapWeights taps;
    // Written as a negated range so that NaN also returns no taps, and placed before the
    // conversion to int, which would be undefined for positions that don't fit.
    if (!(x >= -2.0 && x < n + 1.0)) {
        return taps;
    }
    const int i = static_cast<int>(std::floor(x));
    // The four taps are i - 1 to i + 2, clipped to the grid. With n = 9, x = 3.25 gives 2 to 5, x
    // = -0.5 gives 0 and 1, and x = 8.5 gives 7 and 8.
    for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 2); ++j) {
        std::vector<double> unit(static_cast<std::size_t>(n), 0.0);
        unit[static_cast<std::size_t>(j)] = 1.0;
        double value = 0.0, slope = 0.0;
        evalBSplineAndGrad1D(unit.data(), n, &x, 1, &value, &slope);
        taps.index.push_back(j);
        taps.value.push_back(value);
        taps.slope.push_back(slope);
    }
    return taps;
}

// The value and the slopes as their sums read, x outermost, tap by tap.
std::array<double, 4> tapByTap(const std::vector<double>& c, int nx, int ny, double x, double y,
                               double z, int nz) {
    // A position out of reach on one axis has no taps there, so the loops leave all four sums at
    // +0.0. Mind the parameter order: nz comes last, after z.
    const AxisTapWeights tx = tapsAt(x, nx), ty = tapsAt(y, ny), tz = tapsAt(z, nz);
    double sum = 0.0, slopeX = 0.0, slopeY = 0.0, slopeZ = 0.0;
    for (std::size_t a = 0; a < tx.index.size(); ++a) {
        // Floating-point sums depend on their order, so this nesting is part of the expected
        // result: z is summed first, then y, then x. Regrouping the loops or multiplying the
        // weights together beforehand would change the last bits.
        double sumY = 0.0, slopeSumY = 0.0, slopeZSumY = 0.0;
        for (std::size_t b = 0; b < ty.index.size(); ++b) {
            double sumZ = 0.0, slopeSumZ = 0.0;
            for (std::size_t k = 0; k < tz.index.size(); ++k) {
                const double coefficient =
                    c[(static_cast<std::size_t>(tz.index[k]) * ny + ty.index[b]) * nx +
                      tx.index[a]];
                sumZ += tz.value[k] * coefficient;
                slopeSumZ += tz.slope[k] * coefficient;
            }
            sumY += ty.value[b] * sumZ;
            slopeSumY += ty.slope[b] * sumZ;
            slopeZSumY += ty.value[b] * slopeSumZ;
        }
        sum += tx.value[a] * sumY;
        // Each slope takes the derivative weights on its own axis and the value weights on the
        // other two; the partial sums carry that choice outwards.
        slopeX += tx.slope[a] * sumY;
        slopeY += tx.value[a] * slopeSumY;
        slopeZ += tx.value[a] * slopeZSumY;
    }
    return {sum, slopeX, slopeY, slopeZ};
}

// Inside, at every face (taps cut off), on grid points, thinner than the four
// taps along z, and beyond the grid; with and without AVX2; the values alone
// the same bits.
TEST(SplineGradient3D, IsTheTapByTapSumBitForBit) {
    for (const auto& [nx, ny, nz] : {std::array<int, 3>{9, 8, 7}, std::array<int, 3>{6, 7, 2}}) {
        const std::vector<double> coefficients = irregularSamples(nx * ny * nz);
        std::vector<double> xs, ys, zs;
        for (int p = 0; p < 400; ++p) {
            // For nx = 9 this runs from -2.5 to just under 10.5, half a unit past both limits of
            // the spline's reach, -2 and 10. The multipliers differ between the axes so that the
            // three coordinates don't move in step.
            xs.push_back(-2.5 + std::fmod(p * 0.6180339, nx + 4.0));
            ys.push_back(-2.5 + std::fmod(p * 0.4142135 + 0.5 * (p % 3), ny + 4.0));
            // Every seventh point gets a whole z from 0 to 3. In the grid with nz = 2, z = 2 lies
            // one past the last slice and z = 3 exactly on the limit, where no tap is left.
            zs.push_back(p % 7 == 0 ? std::floor(p * 0.01)
                                    : -2.5 + std::fmod(p * 0.7320508, nz + 4.0));
        }
        const int count = static_cast<int>(xs.size());
        for (const FilterInstructions instructions :
             {FilterInstructions::Fastest, FilterInstructions::Portable}) {
            std::vector<double> values(count), dx(count), dy(count), dz(count);
            evalBSplineAndGrad3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(),
                                 count, values.data(), dx.data(), dy.data(), dz.data(),
                                 instructions);
            std::vector<double> plain(count);
            evalBSpline3D(coefficients.data(), nx, ny, nz, xs.data(), ys.data(), zs.data(), count,
                          plain.data(), instructions);
            EXPECT_EQ(std::memcmp(plain.data(), values.data(), sizeof(double) * plain.size()), 0)
                << "the values without the slopes";
            for (int p = 0; p < count; ++p) {
                const std::array<double, 4> expected =
                    tapByTap(coefficients, nx, ny, xs[p], ys[p], zs[p], nz);
                // Comparing bytes is stricter than ==, which would accept -0.0 for 0.0. The order
                // must match the array tapByTap returns: value, then the slopes along x, y and z.
                const std::array<double, 4> found = {values[p], dx[p], dy[p], dz[p]};
                EXPECT_EQ(std::memcmp(found.data(), expected.data(), sizeof found), 0)
                    << nx << "x" << ny << "x" << nz << " at (" << xs[p] << ", " << ys[p] << ", "
                    << zs[p] << "), "
                    << (instructions == FilterInstructions::Fastest ? "fastest" : "portable");
            }
        }
    }
}

TEST_F(SplineGradient, In2DMatchesFiniteDifferences) {
    const int count = static_cast<int>(xs.size());
    // The 2-D functions read the first nx * ny coefficients, so the fixture's data serves as its
    // slice z = 0 and its zs are unused.
    auto value2D = [this](double x, double y) {
        double v = 0.0;
        evalBSpline2D(coefficients.data(), nx, ny, &x, &y, 1, &v);
        return v;
    };
    std::vector<double> values(count), dx(count), dy(count), plain(count);
    evalBSplineAndGrad2D(coefficients.data(), nx, ny, xs.data(), ys.data(), count, values.data(),
                         dx.data(), dy.data());
    evalBSpline2D(coefficients.data(), nx, ny, xs.data(), ys.data(), count, plain.data());
    EXPECT_EQ(values, plain);
    for (int p = 0; p < count; ++p) {
        const double x = xs[p], y = ys[p];
        EXPECT_NEAR(dx[p], (value2D(x + h, y) - value2D(x - h, y)) / (2 * h), tolerance);
        EXPECT_NEAR(dy[p], (value2D(x, y + h) - value2D(x, y - h)) / (2 * h), tolerance);
    }
}

TEST_F(SplineGradient, In1DMatchesFiniteDifferences) {
    const int count = static_cast<int>(xs.size());
    // Here the first nx coefficients act as the line, and xs alone gives the positions.
    auto value1D = [this](double x) {
        double v = 0.0;
        evalBSpline1D(coefficients.data(), nx, &x, 1, &v);
        return v;
    };
    std::vector<double> values(count), dx(count), plain(count);
    evalBSplineAndGrad1D(coefficients.data(), nx, xs.data(), count, values.data(), dx.data());
    evalBSpline1D(coefficients.data(), nx, xs.data(), count, plain.data());
    EXPECT_EQ(values, plain);
    for (int p = 0; p < count; ++p) {
        const double x = xs[p];
        EXPECT_NEAR(dx[p], (value1D(x + h) - value1D(x - h)) / (2 * h), tolerance);
    }
}

}  // namespace

// The slice evaluation along y gives evalBSpline3D's values bit for bit, also
// for rows near and beyond the faces, non-finite rows and grids thinner than
// the four taps.
TEST(SplineEvaluation, OneSliceAlongYMatchesTheGeneralEvaluationExactly) {
    for (const auto& [nx, ny, nz] : {std::array<int, 3>{7, 9, 5}, std::array<int, 3>{3, 6, 2},
                                     std::array<int, 3>{1, 5, 1}, std::array<int, 3>{5, 2, 4}}) {
        const std::vector<double> coefficients = irregularSamples(nx * ny * nz);
        const int sliceSize = nx * ny;
        std::vector<double> rows(sliceSize);
        for (int i = 0; i < sliceSize; ++i) {
            // From -3 to ny + 2 in irregular steps.
            rows[i] = -3.0 + std::fmod(i * 0.7371, ny + 5.0);
        }
        // Set after the loop, which would otherwise overwrite them. They give the first and last
        // point of the slice a row that has no index.
        rows[0] = std::nan("");
        rows[sliceSize - 1] = std::numeric_limits<double>::infinity();
        for (int z = 0; z < nz; ++z) {
            std::vector<double> xs(sliceSize);
            // The general evaluation gets the same points spelled out: point i lies in column i %
            // nx and slice z, at the row rows[i], which is unrelated to the point's own row i /
            // nx.
            std::vector<double> zs(sliceSize, z);
            for (int i = 0; i < sliceSize; ++i) {
                xs[i] = i % nx;
            }
            std::vector<double> expected(sliceSize);
            evalBSpline3D(coefficients.data(), nx, ny, nz, xs.data(), rows.data(), zs.data(),
                          sliceSize, expected.data());
            std::vector<double> values(sliceSize);
            // The whole grid is passed for one slice because a whole z still weighs the
            // neighbouring slices by 1/6 each, and a whole x the neighbouring columns.
            evalBSpline3DSliceAlongY(coefficients.data(), nx, ny, nz, z, rows.data(),
                                     values.data());
            for (int i = 0; i < sliceSize; ++i) {
                // Bytes are compared because == would let -0.0 pass for 0.0 and would reject a NaN
                // even against itself.
                EXPECT_EQ(std::memcmp(&values[i], &expected[i], sizeof(double)), 0)
                    << nx << " x " << ny << " x " << nz << ", z " << z << ", point " << i << ": "
                    << values[i] << " instead of " << expected[i];
            }
        }
    }
}
