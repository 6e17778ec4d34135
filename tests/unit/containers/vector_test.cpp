// Vector<T>: the readers that define the outside, linear sampling, resizing,
// value semantics, reductions, arithmetic and text form.
#include "vector.h"

#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assertion_text.h"

namespace {

using testing::AllOf;

// A braced list gives the compiler nothing to deduce T from, so a plain call yields float, and the
// tests of double have to write vectorOf<double>.
template <typename T = float>
Vector<T> vectorOf(const std::vector<T>& values) {
    Vector<T> vector(static_cast<int>(values.size()));
    int i = 0;
    for (T value : values) {
        vector[i++] = value;
    }
    return vector;
}

// Element i holds i, so a value read back tells which index it came from.
Vector<float> indexed(int n) {
    Vector<float> vector(n);
    for (int i = 0; i < n; ++i) {
        vector[i] = static_cast<float>(i);
    }
    return vector;
}

template <typename T>
std::string text(const Vector<T>& vector) {
    std::ostringstream out;
    out << vector;
    return out.str();
}

const pendra_test::SourceAssertions assertionFailure{"plugin/src/vector.cpp"};

TEST(VectorGet, ReturnsTheGivenValueOutside) {
    const Vector<float> v = vectorOf({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(v.get(-1, 7.0f), 7.0f);
    EXPECT_EQ(v.get(3, 7.0f), 7.0f);
    EXPECT_EQ(v.get(INT_MIN, 7.0f), 7.0f);
    EXPECT_EQ(v.get(0, 7.0f), 1.0f);
    EXPECT_EQ(v.get(2, 7.0f), 3.0f);
    // Without a second argument, an index outside reads as 0.
    EXPECT_EQ(v.get(5), 0.0f);
}

struct LinearCase {
    std::vector<float> values;
    float position;
    float expected;
};

// Names the case in a failure message. The expected value is left out because EXPECT_EQ prints it
// anyway.
std::ostream& operator<<(std::ostream& out, const LinearCase& c) {
    out << "linear(" << c.position << ") on (";
    for (float value : c.values) {
        out << value << ",";
    }
    return out << ")";
}

class VectorLinear : public testing::TestWithParam<LinearCase> {};

TEST_P(VectorLinear, InterpolatesWithZeroBeyondEitherEnd) {
    EXPECT_EQ(vectorOf(GetParam().values).linear(GetParam().position), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VectorLinear,
    testing::Values(LinearCase{{0, 10, 20, 30}, 2.25f, 22.5f},
                    LinearCase{{0, 10, 20, 30}, 3.5f, 15}, LinearCase{{0, 10, 20, 30}, 4.0f, 0},
                    LinearCase{{0, 10, 20, 30}, 3.0f, 30}, LinearCase{{0, 10, 20, 30}, 1.0f, 10},
                    LinearCase{{0, 10, 20, 30}, 0.5f, 5}, LinearCase{{8, 8}, -0.5f, 4},
                    LinearCase{{8, 8}, -1.0f, 0}, LinearCase{{8, 8}, -1.5f, 0},
                    LinearCase{{8, 8}, -3.25f, 0}, LinearCase{{8, 8}, 2.5f, 0},
                    LinearCase{{8, 8}, 1e12f, 0}, LinearCase{{8, 8}, -1e12f, 0},
                    LinearCase{{}, 0.0f, 0}));

TEST(VectorLinear, StaysInsideTheBufferForANotANumberPosition) {
    // NaN compares false with every bound, so a check that only asks whether the position is
    // outside lets it through to the index conversion. The result has to be NaN and not the 0 of
    // other positions outside.
    EXPECT_TRUE(std::isnan(vectorOf({1.0f, 2.0f}).linear(std::nanf(""))));
}

TEST(VectorLinear, TakesAFloatPositionInTheDoubleInstance) {
    const Vector<double> ramp = vectorOf<double>({0.0, 1.0});
    // 0.1f widened to double is not the double 0.1, so the expected value goes through float too.
    // On the ramp from 0 to 1 the result equals the position itself.
    EXPECT_EQ(ramp.linear(0.1f), static_cast<double>(0.1f));
}

struct MirrorCase {
    int size;
    int index;
    int mirrored;
};

std::ostream& operator<<(std::ostream& out, const MirrorCase& c) {
    return out << "mirror(" << c.index << ") on size " << c.size;
}

class VectorMirror : public testing::TestWithParam<MirrorCase> {};

TEST_P(VectorMirror, ReflectsWithoutRepeatingTheEdge) {
    const Vector<float> v = indexed(GetParam().size);
    // Because indexed() stores each index as its value, the same expected number serves for both
    // the index and the element read through it.
    EXPECT_EQ(v.mirrorIndex(GetParam().index), GetParam().mirrored);
    EXPECT_EQ(v.mirror(GetParam().index), static_cast<float>(GetParam().mirrored));
}

// Size 4 has a period of 2 * (4 - 1) = 6: 4 goes to 2, 6 to 0 and 7 to 1. INT_MIN leaves a
// remainder of -2, which reflects to 2. Size 3 has a period of 4, so 5 goes to 1, and size 1 gives
// 0 for every index.
INSTANTIATE_TEST_SUITE_P(Cases, VectorMirror,
                         testing::Values(MirrorCase{4, -1, 1}, MirrorCase{4, 4, 2},
                                         MirrorCase{4, -3, 3}, MirrorCase{4, 7, 1},
                                         MirrorCase{4, 6, 0}, MirrorCase{4, 2, 2},
                                         MirrorCase{1, 0, 0}, MirrorCase{1, -4, 0},
                                         MirrorCase{1, 12, 0}, MirrorCase{1, INT_MIN, 0},
                                         MirrorCase{4, INT_MIN, 2}, MirrorCase{3, 5, 1}));

TEST(VectorResize, ToTheSameSizeKeepsTheContents) {
    Vector<float> v = indexed(5);
    // Comparing the pointer as well as the contents shows that the same size causes no new
    // allocation.
    const float* buffer = v.data();
    v.resize(5);
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(v, indexed(5));
}

TEST(VectorResize, ToAnotherSizeTakesANewBuffer) {
    Vector<float> v = indexed(5);
    v.resize(8);
    EXPECT_EQ(v.size(), 8);
    // The elements are set before they are compared, as nothing is expected of them after a change
    // of size.
    v.setAll(2.0f);
    EXPECT_EQ(v, Vector<float>(8, 2.0f));
    v.resize(0);
    EXPECT_EQ(v.size(), 0);
}

TEST(VectorAllocation, ANegativeSizeFailsWithBadAllocAndChangesNothing) {
    EXPECT_THROW(Vector<float>(-1), std::bad_alloc);
    EXPECT_THROW((Vector<double>(-4, 1.0)), std::bad_alloc);
    Vector<float> v = indexed(3);
    // A resize that throws must leave size and elements alone, so the old buffer may not be given
    // up before the new size is accepted.
    EXPECT_THROW(v.resize(-2), std::bad_alloc);
    EXPECT_EQ(v, indexed(3));
}

TEST(VectorValueSemantics, ACopyIsDeepAndAMovedFromVectorIsEmptyAndAssignable) {
    const Vector<float> original = indexed(4);
    Vector<float> copy = original;
    copy[2] = -1.0f;
    EXPECT_EQ(original[2], 2.0f);
    // The target starts with nine elements and must end with four, so the assignment has to take
    // over the size too.
    Vector<float> assigned(9);
    assigned = original;
    EXPECT_EQ(assigned, original);

    Vector<float> source = indexed(6);
    const float* buffer = source.data();
    Vector<float> target(std::move(source));
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.data(), nullptr);
    // It already holds two elements, so the move assignment has to replace a buffer of its own,
    // unlike the move constructor above.
    Vector<float> other(2);
    other = std::move(target);
    EXPECT_EQ(other.data(), buffer);
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(target.data(), nullptr);
    // A vector that was moved from has a null buffer and size 0, and must still accept a new
    // value.
    source = indexed(2);
    EXPECT_EQ(source, indexed(2));
}

TEST(VectorEquality, ComparesSizesAndEveryElement) {
    EXPECT_EQ(indexed(4), indexed(4));
    EXPECT_NE(indexed(4), indexed(5));
    EXPECT_EQ(Vector<float>(), Vector<float>(0));
    Vector<float> withNaN = indexed(4);
    // NaN is unequal to itself, so the vector differs from its exact copy. It sits in the last
    // element, which the comparison must therefore reach.
    withNaN[3] = std::numeric_limits<float>::quiet_NaN();
    const Vector<float> copy = withNaN;
    EXPECT_FALSE(withNaN == copy);
    EXPECT_TRUE(withNaN != copy);
}

TEST(VectorDot, SumsTheProductsInIndexOrder) {
    // 1*4 + 2*5 + 3*6 = 32.
    EXPECT_EQ(vectorOf({1.0f, 2.0f, 3.0f}).dot(vectorOf({4.0f, 5.0f, 6.0f})), 32.0f);
    EXPECT_EQ(vectorOf({-2.0f}).dot(vectorOf({4.0f})), -8.0f);
    // In index order 1e8 + 1 - 1e8 loses the 1 in single precision.
    EXPECT_EQ(vectorOf({1e8f, 1.0f, -1e8f}).dot(vectorOf({1.0f, 1.0f, 1.0f})), 0.0f);
}

TEST(VectorDot, EmptyOrMismatchedVectorsFailTheAssertion) {
    // Two empty vectors agree in size, yet the call must fail: dot() needs at least one element.
    EXPECT_THAT([] { (void)Vector<float>().dot(Vector<float>()); }, assertionFailure("size() > 0"));
    EXPECT_THAT([] { (void)indexed(3).dot(indexed(4)); },
                assertionFailure("size() == other.size()"));
    // The longer vector is now on the left, so a check that only guards against reading past the
    // other operand is not enough.
    EXPECT_THAT([] { (void)indexed(4).dot(indexed(3)); },
                assertionFailure("size() == other.size()"));
}

TEST(VectorMinMax, TakeOnlyStrictlySmallerOrLargerElements) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(vectorOf({3.0f, -1.0f, 4.0f, -1.0f}).min(), -1.0f);
    EXPECT_EQ(vectorOf({3.0f, -1.0f, 4.0f, -1.0f}).max(), 4.0f);
    // A comparison with NaN is false, so a NaN after the first element is never taken. The search
    // starts from the first element, so a NaN there stays to the end, as the two isnan checks
    // expect.
    EXPECT_EQ(vectorOf({2.0f, nan, 1.0f}).min(), 1.0f);
    EXPECT_EQ(vectorOf({2.0f, nan, 5.0f}).max(), 5.0f);
    EXPECT_TRUE(std::isnan(vectorOf({nan, 1.0f}).min()));
    EXPECT_TRUE(std::isnan(vectorOf({nan, 1.0f}).max()));
    EXPECT_THAT([] { (void)Vector<float>().min(); }, assertionFailure("size() > 0"));
    EXPECT_THAT([] { (void)Vector<double>(0).max(); }, assertionFailure("size() > 0"));
}

// 11 elements: one vectorised block of float plus a tail.
Vector<float> ramp(float start, float step) {
    Vector<float> v(11);
    for (int i = 0; i < v.size(); ++i) {
        // Starts and steps in quarters keep these values exact in float.
        v[i] = start + step * static_cast<float>(i);
    }
    return v;
}

TEST(VectorArithmetic, CombinesElementByElementAndWithScalars) {
    const Vector<float> a = ramp(1.0f, 0.5f);
    const Vector<float> b = ramp(3.0f, 0.25f);
    const float s = 3.0f;
    for (int i = 0; i < a.size(); ++i) {
        // Each expected value is the same single float operation on the same operands, so even
        // quotients that round must match exactly.
        EXPECT_EQ((a + b)[i], a[i] + b[i]);
        EXPECT_EQ((a - b)[i], a[i] - b[i]);
        EXPECT_EQ((a * b)[i], a[i] * b[i]);
        EXPECT_EQ((a / b)[i], a[i] / b[i]);
        EXPECT_EQ((a + s)[i], a[i] + s);
        EXPECT_EQ((a - s)[i], a[i] - s);
        EXPECT_EQ((a * s)[i], a[i] * s);
        EXPECT_EQ((a / s)[i], a[i] / s);
        EXPECT_EQ((-a)[i], -a[i]);
    }
    EXPECT_EQ(+a, a);
    Vector<float> c = a;
    c += b;
    EXPECT_EQ(c, a + b);
    c -= b;
    c *= b;
    EXPECT_EQ(c, (a + b - b) * b);
    c /= b;
    c += s;
    c -= s;
    c *= s;
    c /= s;
    // The expected side repeats the steps in the same order, so both sides round alike. Shortening
    // it to a would assume that every division undoes its multiplication exactly.
    EXPECT_EQ(c, ((((a + b - b) * b / b) + s - s) * s) / s);
    c = a;
    // The right operand is the object being changed, so each element has to be read before it is
    // overwritten.
    c += c;
    EXPECT_EQ(c, a * 2.0f);
}

TEST(VectorArithmetic, VectorsOfDifferentSizesFailTheAssertion) {
    Vector<float> a = indexed(3);
    const Vector<float> b = indexed(4);
    const auto mismatch = assertionFailure("size() == other.size()");
    EXPECT_THAT([&] { (void)(a + b); }, mismatch);
    EXPECT_THAT([&] { (void)(a - b); }, mismatch);
    EXPECT_THAT([&] { (void)(a * b); }, mismatch);
    EXPECT_THAT([&] { (void)(a / b); }, mismatch);
    // The compound forms write into a, so their size check must come first; the last line verifies
    // that a kept its values through all four failures.
    EXPECT_THAT([&] { a += b; }, mismatch);
    EXPECT_THAT([&] { a -= b; }, mismatch);
    EXPECT_THAT([&] { a *= b; }, mismatch);
    EXPECT_THAT([&] { a /= b; }, mismatch);
    EXPECT_EQ(a, indexed(3));
}

TEST(VectorSetAndCopy, FillAndCopyEveryElement) {
    Vector<float> v(11);
    v.setAll(1.5f);
    EXPECT_EQ(v, Vector<float>(11, 1.5f));
    const Vector<float> source = ramp(0.0f, 1.0f);
    // Only a pointer is passed, so the source must hold at least v.size() elements; both vectors
    // have 11 here.
    v.copyData(source.data());
    EXPECT_EQ(v, source);
    EXPECT_EQ(v.sizeInBytes(), 44);
    EXPECT_EQ(Vector<double>(3).sizeInBytes(), 24);
}

struct TextCase {
    int size;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    return out << "1 ... " << c.size;
}

class VectorText : public testing::TestWithParam<TextCase> {};

TEST_P(VectorText, ShowsTheFirstTwoAndTheLastElementOfLongVectors) {
    // Adding 1 makes the elements count from 1, so the last number printed equals the size.
    EXPECT_EQ(text(indexed(GetParam().size) + 1.0f), GetParam().expected);
}

// The dots start at four elements, where they stand for the 3 alone; up to three elements are
// written in full.
INSTANTIATE_TEST_SUITE_P(Cases, VectorText,
                         testing::Values(TextCase{5, "[1 2 ... 5]"}, TextCase{4, "[1 2 ... 4]"},
                                         TextCase{3, "[1 2 3]"}, TextCase{2, "[1 2]"},
                                         TextCase{1, "[1]"}, TextCase{0, "[]"}));

TEST(VectorText, WritesElementsWithTheStreamsFormatting) {
    EXPECT_EQ(text(Vector<float>()), "[]");
    EXPECT_EQ(text(vectorOf<double>({0.25, -1e20})), "[0.25 -1e+20]");
    std::ostringstream precise;
    // The precision set on the stream has to apply to the elements: 17 digits show the float
    // nearest to 0.1.
    precise.precision(17);
    precise << vectorOf({0.1f});
    EXPECT_EQ(precise.str(), "[0.10000000149011612]");
}

}  // namespace
