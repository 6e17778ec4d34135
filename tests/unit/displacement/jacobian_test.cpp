// Jacobian factors of a correction along y: 1 + d' forwards and 1 - d' in
// reverse, clipped at 0, with d' the central difference of the map along y
// and 0 on the first and last row of every column.
#include <gtest/gtest.h>

#include <ostream>

#include "jacobian.h"

namespace {

struct FactorCase {
    float slope;
    bool reverse;
    float factor;
    friend std::ostream& operator<<(std::ostream& out, const FactorCase& c) {
        return out << "slope " << c.slope << (c.reverse ? " reverse" : " forwards");
    }
};

class JacobianFactor : public testing::TestWithParam<FactorCase> {};

TEST_P(JacobianFactor, IsOnePlusOrMinusTheSlopeClippedAtZero) {
    EXPECT_EQ(jacobianFactor(GetParam().slope, GetParam().reverse), GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JacobianFactor,
    testing::Values(FactorCase{0.0f, false, 1.0f}, FactorCase{0.0f, true, 1.0f},
                    FactorCase{0.25f, false, 1.25f}, FactorCase{0.25f, true, 0.75f},
                    FactorCase{-0.5f, false, 0.5f}, FactorCase{-0.5f, true, 1.5f},
                    // A mapping that folds gives no negative intensity.
                    FactorCase{-1.5f, false, 0.0f}, FactorCase{1.5f, true, 0.0f},
                    FactorCase{-1.0f, false, 0.0f}));

// Column (0, 1, 4, 9, 16) along y: the slopes are (0, 2, 4, 6, 0), the first
// and last row taking none.
Volume<float> squaresColumn() {
    Volume<float> map(1, 5, 1);
    for (int y = 0; y < 5; ++y) {
        map.at(0, y, 0) = static_cast<float>(y * y) * 0.1f;
    }
    return map;
}

TEST(MapSlope, IsTheCentralDifferenceAndZeroOnTheFirstAndLastRow) {
    const Volume<float> slope = mapSlope(squaresColumn());
    const float expected[] = {0.0f, (0.4f - 0.0f) * 0.5f, (0.9f - 0.1f) * 0.5f,
                              (1.6f - 0.4f) * 0.5f, 0.0f};
    for (int y = 0; y < 5; ++y) {
        EXPECT_FLOAT_EQ(slope.at(0, y, 0), expected[y]) << "row " << y;
    }
}

TEST(MultiplyByJacobian, MultipliesEveryVoxelByItsFactorForwardsOrInReverse) {
    const Volume<float> map = squaresColumn() * 2.0f;  // slopes 0, 0.4, 0.8, 1.2, 0
    const float forwards[] = {1.0f, 1.4f, 1.8f, 2.2f, 1.0f};
    const float reverse[] = {1.0f, 0.6f, 0.2f, 0.0f, 1.0f};
    Volume<float> a(1, 5, 1, 10.0f);
    Volume<float> b(1, 5, 1, 10.0f);
    multiplyByJacobian(a, map, false);
    multiplyByJacobian(b, map, true);
    for (int y = 0; y < 5; ++y) {
        EXPECT_NEAR(a.at(0, y, 0), 10.0f * forwards[y], 1e-5f) << "row " << y;
        EXPECT_NEAR(b.at(0, y, 0), 10.0f * reverse[y], 1e-5f) << "row " << y;
    }
}

}  // namespace
