// The Jacobian of the column-wise fit against central finite differences of
// the residual it linearises, on smooth profiles whose derivatives are known.
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "simplevdmestimate.h"

namespace {

// Evaluates columnResidualJacobian at several scale and shift pairs and compares both derivatives,
// row by row, with difference quotients of a residual built from analytic AP and PA profiles. The
// slope functions supply the gradients the code under test receives, and the profile functions
// supply the residual, so each slope has to remain the exact derivative of its profile.
constexpr int kRows = 21;

double apProfile(double y) {
    return 1000.0 * std::exp(-(y - 3.0) * (y - 3.0) / (2.0 * 8.0 * 8.0));
}

double apSlope(double y) {
    return apProfile(y) * -(y - 3.0) / (8.0 * 8.0);
}

double paProfile(double y) {
    return 900.0 * std::exp(-(y + 2.0) * (y + 2.0) / (2.0 * 10.0 * 10.0)) +
           50.0 * std::sin(0.2 * y);
}

double paSlope(double y) {
    return 900.0 * std::exp(-(y + 2.0) * (y + 2.0) / (2.0 * 10.0 * 10.0)) * -(y + 2.0) /
               (10.0 * 10.0) +
           10.0 * std::cos(0.2 * y);
}

// Centred on the middle row: 21 rows run from -10 to 10, with row 10 at 0.
double coordinate(int i) {
    return i - (kRows - 1) / 2.0;
}

// Row i of the residual at (scale, shift) with the intensity factors of
// fixedScale, the quantity whose derivatives the fit uses.
double residual(int i, double scale, double shift, double fixedScale) {
    // fixedScale stays put while scale is stepped; if both moved, the quotient would gain terms
    // from the changing intensity factors, which the Jacobian leaves out.
    const double c = coordinate(i);
    return fixedScale * apProfile(scale * c + shift) - paProfile(c / scale - shift) / fixedScale;
}

struct Point {
    float scale;
    float shift;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "a " << p.scale << ", b " << p.shift;
}

class ColumnJacobian : public testing::TestWithParam<Point> {};

TEST_P(ColumnJacobian, MatchesCentralDifferencesOfTheResidual) {
    const float a = GetParam().scale;
    const float b = GetParam().shift;
    Vector<float> coordinates(kRows);
    Vector<float> apGradient(kRows);
    Vector<float> paGradient(kRows);
    for (int i = 0; i < kRows; ++i) {
        const double c = coordinate(i);
        coordinates[i] = static_cast<float>(c);
        // Gradients are sampled where the residual samples its profiles. For scale 0.85 and shift
        // -1.5, coordinate 10 reads AP at 7 and PA near 13.26.
        apGradient[i] = static_cast<float>(apSlope(a * c + b));
        paGradient[i] = static_cast<float>(paSlope(c / a - b));
    }
    std::vector<float> scaleDerivative;
    std::vector<float> shiftDerivative;
    columnResidualJacobian(coordinates, apGradient, paGradient, a, scaleDerivative,
                           shiftDerivative);
    ASSERT_EQ(scaleDerivative.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(shiftDerivative.size(), static_cast<std::size_t>(kRows));

    // Being double, it makes a + kStep a double sum; float rounding near 1 could distort so small
    // a step by about half a percent, well beyond the relative tolerance.
    constexpr double kStep = 1e-5;
    for (int i = 0; i < kRows; ++i) {
        const double byScale =
            (residual(i, a + kStep, b, a) - residual(i, a - kStep, b, a)) / (2.0 * kStep);
        const double byShift =
            (residual(i, a, b + kStep, a) - residual(i, a, b - kStep, a)) / (2.0 * kStep);
        // The absolute term covers derivatives near zero, such as the scale derivative at row 10,
        // where the coordinate is 0 and the relative term vanishes.
        EXPECT_NEAR(scaleDerivative[i], byScale, 1e-4 * std::fabs(byScale) + 1e-3) << "row " << i;
        EXPECT_NEAR(shiftDerivative[i], byShift, 1e-4 * std::fabs(byShift) + 1e-3) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Points, ColumnJacobian,
                         testing::Values(Point{1.0f, 0.0f}, Point{1.1f, 0.7f}, Point{0.85f, -1.5f},
                                         Point{1.3f, 2.25f}));

}  // namespace
