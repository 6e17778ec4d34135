// Matrix<T>: column-major storage, the readers that define the outside,
// products, transposition, value semantics and text form.
#include "matrix.h"

#include <climits>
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

// Rows written as rows, stored column-major.
template <typename T = float>
Matrix<T> matrixOf(const std::vector<std::vector<T>>& rows) {
    // The width comes from the first row, so every other row must be at least that long, or the
    // inner loop reads past its end. An empty list gives a 0x0 matrix.
    const int columns = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    Matrix<T> matrix(static_cast<int>(rows.size()), columns);
    for (int i = 0; i < matrix.rows(); ++i) {
        for (int j = 0; j < columns; ++j) {
            matrix.at(i, j) = rows[static_cast<size_t>(i)][static_cast<size_t>(j)];
        }
    }
    return matrix;
}

// Element (i, j) holds 100*i + j.
Matrix<float> labelled(int rows, int columns) {
    Matrix<float> matrix(rows, columns);
    for (int j = 0; j < columns; ++j) {
        for (int i = 0; i < rows; ++i) {
            // The value names its place while there are fewer than 100 columns: 102 can only be
            // row 1, column 2. Whole numbers this small are exact in float, so the tests can
            // compare them with ==.
            matrix.at(i, j) = static_cast<float>(100 * i + j);
        }
    }
    return matrix;
}

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Called with the text of a condition, it gives a matcher for a callable. The failing operations
// below sit in lambdas so that they run under the matcher and not while its arguments are
// evaluated.
const pendra_test::SourceAssertions assertionFailure{"plugin/src/matrix.cpp"};

TEST(MatrixStorage, IsColumnMajor) {
    Matrix<float> m = labelled(2, 3);
    // The index is column * rows + row: (1, 2) in two rows is 2 * 2 + 1 = 5, and (0, 1) is 1 * 2 +
    // 0 = 2.
    EXPECT_EQ(m.index(1, 2), 5);
    EXPECT_EQ(m.index(glm::ivec2(0, 1)), 2);
    EXPECT_EQ(m.data()[5], 102.0f);
    EXPECT_EQ(&m[glm::ivec2(1, 2)], m.data() + 5);
    EXPECT_EQ(m.dimensions(), glm::ivec2(2, 3));
    EXPECT_EQ(m.rows(), 2);
    EXPECT_EQ(m.columns(), 3);
    EXPECT_EQ(m.size(), 6);
    EXPECT_EQ(m.sizeInBytes(), 24);
    EXPECT_EQ(Matrix<double>(glm::ivec2(2, 3), 1.0).sizeInBytes(), 48);
}

TEST(MatrixGet, ReturnsTheGivenValueOutside) {
    const Matrix<float> m = labelled(2, 3);
    // Each axis needs its own check: as a storage index, (2, 0) would come to 0 * 2 + 2 = 2, which
    // lies inside the buffer and holds element (0, 1).
    EXPECT_EQ(m.get(2, 0, -1.0f), -1.0f);
    EXPECT_EQ(m.get(0, 3, -1.0f), -1.0f);
    EXPECT_EQ(m.get(-1, 0, -1.0f), -1.0f);
    EXPECT_EQ(m.get(0, -1, -1.0f), -1.0f);
    EXPECT_EQ(m.get(glm::ivec2(INT_MIN, 1), 4.0f), 4.0f);
    EXPECT_EQ(m.get(1, 2, -1.0f), 102.0f);
    EXPECT_EQ(m.get(glm::ivec2(1, 1), -1.0f), 101.0f);
}

TEST(MatrixMirror, ReflectsEachIndexOnItsOwnAxis) {
    const Matrix<float> m = labelled(4, 1);
    // Four rows reflect with a period of 2 * (4 - 1) = 6: -1 goes to 1, 4 to 2 and 7 to 1. The
    // single column answers for the column indices 0, 5 and -3.
    EXPECT_EQ(m.mirror(-1, 0), 100.0f);
    EXPECT_EQ(m.mirror(4, 5), 200.0f);
    EXPECT_EQ(m.mirror(glm::ivec2(7, -3)), 100.0f);
    EXPECT_EQ(Matrix<float>::mirrorIndex(-3, 4), 3);
    EXPECT_EQ(Matrix<float>::mirrorIndex(6, 4), 0);
    // One element would give a period of 2 * (1 - 1) = 0, by which no remainder can be taken, and
    // INT_MIN has no positive counterpart in int; the result must still be 0.
    EXPECT_EQ(Matrix<float>::mirrorIndex(INT_MIN, 1), 0);
}

TEST(MatrixIdentity, LeavesAnyMatrixUnchangedInAProduct) {
    const Matrix<float> identity = Matrix<float>::identity(3);
    EXPECT_EQ(identity, matrixOf({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    for (int columns : {1, 2, 5}) {
        const Matrix<float> m = labelled(3, columns);
        EXPECT_EQ(identity * m, m) << columns;
        EXPECT_EQ(m.transpose() * identity, m.transpose()) << columns;
    }
    EXPECT_EQ(Matrix<double>::identity(0).size(), 0);
}

TEST(MatrixProduct, HasTheLeftRowsAndTheRightColumns) {
    const Matrix<float> a = matrixOf({{1, 2, 3}, {4, 5, 6}});
    const Matrix<float> b = matrixOf({{7}, {8}, {9}});
    // 1*7 + 2*8 + 3*9 = 50 and 4*7 + 5*8 + 6*9 = 122. The transposes multiplied in reverse order
    // give the same two numbers as a row.
    EXPECT_EQ(a * b, matrixOf({{50}, {122}}));
    EXPECT_EQ(b.transpose() * a.transpose(), matrixOf({{50, 122}}));
    EXPECT_EQ(a * a.transpose(), matrixOf({{14, 32}, {32, 77}}));
    const Matrix<double> c = matrixOf<double>({{1, 2}, {3, 4}});
    EXPECT_EQ(c * c, matrixOf<double>({{7, 10}, {15, 22}}));
    Matrix<float> d = a.transpose();
    // The row (1, 4) becomes (1*1 + 4*0, 1*1 + 4*1) = (1, 5). An old element can count in both new
    // columns, so it must not be overwritten before its last use.
    d *= matrixOf({{1, 1}, {0, 1}});
    EXPECT_EQ(d, matrixOf({{1, 5}, {2, 7}, {3, 9}}));
}

TEST(MatrixProduct, AccumulatesInIncreasingInnerIndex) {
    // 1e8 + 1 - 1e8 in single precision loses the 1 in this order.
    const Matrix<float> row = matrixOf({{1e8f, 1.0f, -1e8f}});
    // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8. Adding the two large terms first
    // would give 1, so the exact 0 pins the order for both kinds of right operand.
    const Matrix<float> ones(3, 1, 1.0f);
    EXPECT_EQ((row * ones).at(0, 0), 0.0f);
    EXPECT_EQ((row * Vector<float>(3, 1.0f))[0], 0.0f);
}

TEST(MatrixProduct, WithAnEmptyInnerDimensionIsZero) {
    // Each of the 2x3 results is a sum of no terms, so the elements must be set to 0 even though
    // the inner loop never runs.
    EXPECT_EQ(Matrix<float>(2, 0) * Matrix<float>(0, 3), Matrix<float>(2, 3, 0.0f));
}

TEST(MatrixProduct, MismatchedInnerDimensionsFailTheAssertion) {
    const Matrix<float> a = labelled(2, 3);
    Matrix<float> b = labelled(2, 3);
    EXPECT_THAT([&] { (void)(a * b); }, assertionFailure("columns() == other.rows()"));
    EXPECT_THAT([&] { b *= a; }, assertionFailure("columns() == other.rows()"));
    // The failed *= must leave its left operand as it was, so the check has to come before any
    // write.
    EXPECT_EQ(b, labelled(2, 3));
}

TEST(MatrixVectorProduct, GivesOneElementPerRow) {
    const Matrix<float> a = matrixOf({{1, 2, 3}, {4, 5, 6}});
    Vector<float> v(3);
    v[0] = 7.0f;
    v[1] = 8.0f;
    v[2] = -1.0f;
    const Vector<float> product = a * v;
    ASSERT_EQ(product.size(), 2);
    EXPECT_EQ(product[0], 20.0f);
    EXPECT_EQ(product[1], 62.0f);
    EXPECT_THAT([&] { (void)(a * Vector<float>(2, 1.0f)); },
                assertionFailure("v.size() == columns()"));
}

TEST(MatrixTranspose, ExchangesRowsAndColumns) {
    const Matrix<float> m = labelled(2, 3);
    const Matrix<float> t = m.transpose();
    // Fatal on a mismatch, because the loops below would otherwise index t outside its shape.
    ASSERT_EQ(t.dimensions(), glm::ivec2(3, 2));
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(t.at(j, i), m.at(i, j));
        }
    }
    EXPECT_EQ(t.transpose(), m);
}

struct ShapeCase {
    int rows;
    int columns;
};

std::ostream& operator<<(std::ostream& out, const ShapeCase& c) {
    return out << c.rows << "x" << c.columns;
}

class MatrixTransposeInPlace : public testing::TestWithParam<ShapeCase> {};

TEST_P(MatrixTransposeInPlace, MatchesTheTransposedCopy) {
    const Matrix<float> m = labelled(GetParam().rows, GetParam().columns);
    Matrix<float> inPlace = m;
    inPlace.transposeInPlace();
    EXPECT_EQ(inPlace, m.transpose());
    // The second call starts from the exchanged shape, so each non-square case runs in both
    // directions.
    inPlace.transposeInPlace();
    EXPECT_EQ(inPlace, m);
}

// Square shapes can swap pairs of elements, while the others also change the column stride. The
// list includes single rows and columns and a matrix without elements.
INSTANTIATE_TEST_SUITE_P(Shapes, MatrixTransposeInPlace,
                         testing::Values(ShapeCase{1, 1}, ShapeCase{2, 2}, ShapeCase{4, 4},
                                         ShapeCase{2, 3}, ShapeCase{3, 2}, ShapeCase{1, 5},
                                         ShapeCase{7, 1}, ShapeCase{0, 3}));

TEST(MatrixResize, ToTheSameElementCountKeepsTheBuffer) {
    Matrix<float> m = labelled(2, 3);
    const float* buffer = m.data();
    m.resize(3, 2);
    EXPECT_EQ(m.dimensions(), glm::ivec2(3, 2));
    EXPECT_EQ(m.data(), buffer);
    EXPECT_EQ(m.at(0, 1), 101.0f);  // storage element 3, element (1, 1) before
    // Elements keep their storage positions and are only read in the new shape: (2, 1) in three
    // rows is 1 * 3 + 2 = 5, the former (1, 2).
    EXPECT_EQ(m.at(2, 1), 102.0f);
}

TEST(MatrixResize, ToAnotherElementCountTakesANewBuffer) {
    Matrix<float> m = labelled(2, 3);
    m.resize(glm::ivec2(4, 4));
    EXPECT_EQ(m.size(), 16);
    // Filled before it is compared, since the test expects nothing of the contents right after a
    // resize to another count.
    m.setAll(2.0f);
    EXPECT_EQ(m, Matrix<float>(4, 4, 2.0f));
    EXPECT_THROW(m.resize(-1, 4), std::bad_alloc);
    EXPECT_EQ(m, Matrix<float>(4, 4, 2.0f));
}

TEST(MatrixAllocation, NegativeOrOverflowingCountsFailWithBadAlloc) {
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty matrix.
    // Likewise -2 * -2 is 4, so the sign of each dimension matters and not just that of the
    // product.
    EXPECT_THROW(Matrix<float>(65536, 65536), std::bad_alloc);
    EXPECT_THROW(Matrix<float>(-1, 4), std::bad_alloc);
    EXPECT_THROW(Matrix<double>(-2, -2), std::bad_alloc);
    EXPECT_THROW((Matrix<float>(glm::ivec2(4, -1), 0.0f)), std::bad_alloc);
}

TEST(MatrixValueSemantics, ACopyIsDeepAndAMovedFromMatrixIsEmptyAndAssignable) {
    const Matrix<float> original = labelled(2, 3);
    Matrix<float> copy = original;
    copy.at(1, 1) = -1.0f;
    EXPECT_EQ(original.at(1, 1), 101.0f);
    // It has the same six elements in another shape, so an assignment that compared only the
    // counts would keep the wrong dimensions.
    Matrix<float> assigned(3, 2);
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_EQ(assigned.dimensions(), glm::ivec2(2, 3));

    Matrix<float> source = labelled(3, 3);
    // The pointer is kept to show that both moves hand over this very buffer instead of copying
    // it.
    const float* buffer = source.data();
    Matrix<float> target(std::move(source));
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(source.dimensions(), glm::ivec2(0, 0));
    EXPECT_EQ(source.data(), nullptr);
    Matrix<float> other;
    other = std::move(target);
    EXPECT_EQ(other.data(), buffer);
    EXPECT_EQ(target.dimensions(), glm::ivec2(0, 0));
    source = labelled(1, 2);
    EXPECT_EQ(source, labelled(1, 2));
}

TEST(MatrixEquality, ComparesShapeAndEveryElement) {
    EXPECT_EQ(labelled(2, 3), labelled(2, 3));
    EXPECT_NE(labelled(2, 3), labelled(3, 2));
    Matrix<float> withNaN = labelled(2, 2);
    // NaN is unequal to itself, so a matrix that holds one differs even from its own copy.
    // Comparing the raw bytes would wrongly find them equal.
    withNaN.at(1, 0) = std::numeric_limits<float>::quiet_NaN();
    const Matrix<float> copy = withNaN;
    EXPECT_FALSE(withNaN == copy);
    EXPECT_TRUE(withNaN != copy);
}

TEST(MatrixArithmetic, AddsSubtractsAndScalesElementByElement) {
    const Matrix<float> a = labelled(3, 5);
    const Matrix<float> b = Matrix<float>(3, 5, 0.5f);
    for (int i = 0; i < a.size(); ++i) {
        EXPECT_EQ((a + b).data()[i], a.data()[i] + 0.5f);
        EXPECT_EQ((a - b).data()[i], a.data()[i] - 0.5f);
        EXPECT_EQ((a * 3.0f).data()[i], a.data()[i] * 3.0f);
        EXPECT_EQ((a / 3.0f).data()[i], a.data()[i] / 3.0f);
        EXPECT_EQ((-a).data()[i], -a.data()[i]);
    }
    EXPECT_EQ(+a, a);
    Matrix<float> c = a;
    c += b;
    EXPECT_EQ(c, a + b);
    // Halves and small whole numbers are exact in float, so subtracting b gives back a without
    // rounding.
    c -= b;
    EXPECT_EQ(c, a);
    c *= 3.0f;
    EXPECT_EQ(c, a * 3.0f);
    c /= 3.0f;
    EXPECT_EQ(c, a * 3.0f / 3.0f);
    c = a;
    // Both operands are the same object here, so each element must be read before its sum is
    // stored.
    c += c;
    EXPECT_EQ(c, a * 2.0f);
}

TEST(MatrixArithmetic, MatricesOfDifferentShapesFailTheAssertion) {
    Matrix<float> a = labelled(2, 3);
    const Matrix<float> b = labelled(3, 2);
    const auto mismatch = assertionFailure("dimensions() == other.dimensions()");
    EXPECT_THAT([&] { (void)(a + b); }, mismatch);
    EXPECT_THAT([&] { (void)(a - b); }, mismatch);
    EXPECT_THAT([&] { a += b; }, mismatch);
    EXPECT_THAT([&] { a -= b; }, mismatch);
    EXPECT_EQ(a, labelled(2, 3));
}

std::string rowText(const std::vector<int>& columns, int row) {
    std::string line = "\n  [";
    for (size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) {
            // The dots go only where column 9 is followed directly by 15, the cut in a row of 25.
            // In the full row of 20, 9 is followed by 10 and gets a plain space.
            line += columns[k] == 15 && columns[k - 1] == 9 ? " ... " : " ";
        }
        line += std::to_string(100 * row + columns[k]);
    }
    return line + "]";
}

TEST(MatrixText, WritesEveryRowInBrackets) {
    EXPECT_EQ(text(matrixOf({{1, 2}, {3, 4}})), "matrix (2x2):\n  [1 2]\n  [3 4]");
    EXPECT_EQ(text(Matrix<float>()), "empty matrix");
    EXPECT_EQ(text(Matrix<float>(0, 4)), "empty matrix");
    EXPECT_EQ(text(Matrix<double>(1, 1, 0.1)), "matrix (1x1):\n  [0.1]");
    // The stream's own precision must reach the elements: 17 digits show the float nearest to 0.1,
    // which the default 6 digits print as 0.1.
    std::ostringstream precise;
    precise.precision(17);
    precise << Matrix<float>(1, 1, 0.1f);
    EXPECT_EQ(precise.str(), "matrix (1x1):\n  [0.10000000149011612]");
}

TEST(MatrixText, ElidesTheMiddleOfRowsLongerThanTwenty) {
    // Of 25 columns the first ten (0 to 9) and the last ten (15 to 24) are shown, and five are
    // left out.
    std::vector<int> shown;
    for (int j = 0; j < 10; ++j) {
        shown.push_back(j);
    }
    for (int j = 15; j < 25; ++j) {
        shown.push_back(j);
    }
    EXPECT_EQ(text(labelled(1, 25)), "matrix (1x25):" + rowText(shown, 0));
    // Twenty is the longest row that is still written whole.
    std::vector<int> all;
    for (int j = 0; j < 20; ++j) {
        all.push_back(j);
    }
    EXPECT_EQ(text(labelled(1, 20)), "matrix (1x20):" + rowText(all, 0));
}

TEST(MatrixText, ElidesTheMiddleRowsOfMatricesTallerThanTwenty) {
    std::string expected = "matrix (21x1):";
    for (int i = 0; i < 10; ++i) {
        expected += rowText({0}, i);
    }
    // The line of dots stands for row 10 alone: 21 rows less the first ten and the last ten.
    expected += "\n   ...";
    for (int i = 11; i < 21; ++i) {
        expected += rowText({0}, i);
    }
    EXPECT_EQ(text(labelled(21, 1)), expected);
    std::string full = "matrix (20x1):";
    for (int i = 0; i < 20; ++i) {
        full += rowText({0}, i);
    }
    EXPECT_EQ(text(labelled(20, 1)), full);
}

}  // namespace
