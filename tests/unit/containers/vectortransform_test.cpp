// Centred coordinate vectors and resampling of one vector at the positions
// held in another.
#include "vectortransform.h"

#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace {

// T cannot be deduced from a braced list, so float is the default and double has to be named.
template <typename T = float>
Vector<T> vectorOf(const std::vector<T>& values) {
    Vector<T> vector(static_cast<int>(values.size()));
    for (int i = 0; i < vector.size(); ++i) {
        vector[i] = values[static_cast<size_t>(i)];
    }
    return vector;
}

// Element i is i - n / 2 with a fractional half, so an odd length has no element at zero: length 5
// starts at -2.5 and passes from -0.5 to 0.5.
TEST(GetCoordinateVector, PutsTheZeroAtHalfTheLength) {
    EXPECT_EQ(getCoordinateVector<float>(4), vectorOf({-2.0f, -1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(getCoordinateVector<float>(5), vectorOf({-2.5f, -1.5f, -0.5f, 0.5f, 1.5f}));
    EXPECT_EQ(getCoordinateVector<double>(3), vectorOf<double>({-1.5, -0.5, 0.5}));
    EXPECT_EQ(getCoordinateVector<float>(1), vectorOf({-0.5f}));
    EXPECT_EQ(getCoordinateVector<float>(0).size(), 0);
}

// The order shows in the first element: -2 * 2 + 1 = -3, whereas shifting first would give (-2 +
// 1) * 2 = -2.
TEST(TransformCoordinateVector, ScalesFirstAndShiftsSecond) {
    const Vector<float> centred = vectorOf({-2.0f, -1.0f, 0.0f, 1.0f});
    EXPECT_EQ(transformCoordinateVector(centred, 2.0f, 1.0f), vectorOf({-3.0f, -1.0f, 1.0f, 3.0f}));
    EXPECT_EQ(transformCoordinateVector(vectorOf<double>({0.5, 4.0}), -1.0, 0.25),
              vectorOf<double>({-0.25, -3.75}));
    // Rounded after the product and again after the sum.
    const float v = 1.1f;
    const float scale = 3.3f;
    // Nearly cancels the product, so the sum consists mostly of rounding error. A fused
    // multiply-add, which skips the first rounding, would give a different value.
    const float offset = -3.63f;
    const float scaled = v * scale;
    EXPECT_EQ(transformCoordinateVector(vectorOf({v}), scale, offset)[0], scaled + offset);
}

class LinearCenterRoundTrip : public testing::TestWithParam<int> {};

// Coordinate i - n / 2 plus the shift n / 2 is exactly i, also for odd n, so no blending takes
// place and exact equality holds.
TEST_P(LinearCenterRoundTrip, SamplingAtTheOwnCoordinatesReturnsTheVector) {
    const int n = GetParam();
    Vector<float> values(n);
    for (int i = 0; i < n; ++i) {
        values[i] = std::sin(static_cast<float>(i) * 0.7f) * 10.0f + 3.0f;
    }
    EXPECT_EQ(linearCenter(values, getCoordinateVector<float>(n)), values);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinearCenterRoundTrip, testing::Values(1, 2, 3, 4, 5, 64, 127));

TEST(LinearCenter, ShiftsByHalfTheLengthOfThePositions) {
    const Vector<float> values = vectorOf({0.0f, 10.0f, 20.0f, 30.0f});
    // Two positions: shift 1, so -1 and 0.5 sample at 0 and 1.5.
    EXPECT_EQ(linearCenter(values, vectorOf({-1.0f, 0.5f})), vectorOf({0.0f, 15.0f}));
}

// The halved coordinates -1, -0.5, 0 and 0.5 are shifted by 2 and sample at 1, 1.5, 2 and 2.5.
TEST(LinearCenter, SamplesScaledCoordinatesAboutTheCentre) {
    const Vector<float> values = vectorOf({0.0f, 10.0f, 20.0f, 30.0f});
    const Vector<float> halved =
        transformCoordinateVector(getCoordinateVector<float>(4), 0.5f, 0.0f);
    EXPECT_EQ(linearCenter(values, halved), vectorOf({10.0f, 15.0f, 20.0f, 25.0f}));
}

// Positions are used as they are, without the centring shift. The result has the length of the
// positions, so no positions give an empty vector.
TEST(Linear, SamplesAtEveryPositionWithZeroOutside) {
    const Vector<float> values = vectorOf({0.0f, 10.0f, 20.0f, 30.0f});
    const Vector<float> positions = vectorOf({2.25f, 3.5f, 4.0f, -0.5f, 1.0f, -1.0f});
    EXPECT_EQ(linear(values, positions), vectorOf({22.5f, 15.0f, 0.0f, 0.0f, 10.0f, 0.0f}));
    EXPECT_EQ(linear(values, Vector<float>()).size(), 0);
}

}  // namespace
