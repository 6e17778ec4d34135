// Matrix<T>: the larger operations, explicitly instantiated for float and
// double. Element-wise operations are plain index loops over the buffers so
// that they vectorise; products run down the columns (storage order).
#include "matrix.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "assertion.h"
#include "elementwise.h"

// Copies, reshapes, compares, multiplies, transposes and prints matrices that keep their elements
// column after column in one owned buffer. The extents and the buffer must change together: where
// a new buffer is needed, it is allocated before the extents are touched, so a failed allocation
// leaves the object as it was. Fresh buffers hold indeterminate values, so the operations that
// build a result write all of its elements before returning it. The in-place product and the
// non-square in-place transposition compute into such a separate result first, because they would
// otherwise overwrite elements still to be read.
template <typename T>
Matrix<T>::Matrix(const Matrix& other)
    : rows_(other.rows_), columns_(other.columns_), data_(allocate(other.rows_, other.columns_)) {
    std::copy(other.data(), other.data() + other.size(), data_.get());
}

// Reuses the buffer when the element counts match, even if the shapes differ: assigning a 2x6
// matrix to a 3x4 one copies 12 elements into the existing memory. A default-constructed or
// moved-from target has no buffer and gets one, even for zero elements.
template <typename T>
Matrix<T>& Matrix<T>::operator=(const Matrix& other) {
    if (this == &other) {
        return *this;
    }
    if (!data_ || other.size() != size()) {
        data_ = allocate(other.rows_, other.columns_);
    }
    rows_ = other.rows_;
    columns_ = other.columns_;
    std::copy(other.data(), other.data() + other.size(), data_.get());
    return *this;
}

template <typename T>
void Matrix<T>::resize(int rows, int columns) {
    // The product is taken in 64 bits because 65536 x 65536 would overflow an int. The sign tests
    // matter too: -2 x -3 gives 6 and would pass for a 6-element matrix, whereas now it reaches
    // allocate, which throws.
    const bool sameCount =
        rows >= 0 && columns >= 0 && static_cast<std::int64_t>(rows) * columns == size();
    if (!data_ || !sameCount) {
        data_ = allocate(rows, columns);
    }
    rows_ = rows;
    columns_ = columns;
}

template <typename T>
void Matrix<T>::setAll(T value) {
    elementwise::fill(data(), size(), value);
}

// The source must hold size() elements in column-major order; the extents stay as they are.
template <typename T>
void Matrix<T>::copyData(const T* source) {
    std::copy(source, source + size(), data_.get());
}

template <typename T>
Matrix<T> Matrix<T>::identity(int n) {
    Matrix result(n, n, T(0));
    for (int i = 0; i < n; ++i) {
        result.at(i, i) = T(1);
    }
    return result;
}

template <typename T>
bool Matrix<T>::operator==(const Matrix& other) const {
    if (rows_ != other.rows_ || columns_ != other.columns_) {
        return false;
    }
    const int n = size();
    for (int i = 0; i < n; ++i) {
        // Compares by value, not by bytes: a NaN makes two matrices unequal, even a matrix and
        // itself, while 0 and -0 count as equal.
        if (!(data_[i] == other.data_[i])) {
            return false;
        }
    }
    return true;
}

template <typename T>
Matrix<T> Matrix<T>::operator-() const {
    Matrix result(rows_, columns_);
    elementwise::transform(result.data(), data(), size(), [](T value) { return -value; });
    return result;
}

// The condition compares both extents, since 2x3 and 3x2 have the same count but do not match.
// Only + and - take a second matrix here; * between matrices is the matrix product below.
PENDRA_ELEMENTWISE_CONTAINER_OPERATORS(Matrix, +, +=, elementwise::add, dimensions(),
                                       dimensions() == other.dimensions(), (void)0)
PENDRA_ELEMENTWISE_CONTAINER_OPERATORS(Matrix, -, -=, elementwise::subtract, dimensions(),
                                       dimensions() == other.dimensions(), (void)0)
PENDRA_ELEMENTWISE_SCALAR_OPERATORS(Matrix, *, *=, elementwise::multiply, dimensions(), (void)0)
PENDRA_ELEMENTWISE_SCALAR_OPERATORS(Matrix, /, /=, elementwise::divide, dimensions(), (void)0)

template <typename T>
Matrix<T> Matrix<T>::operator*(const Matrix& other) const {
    PENDRA_ASSERT(columns() == other.rows());
    Matrix result(rows_, other.columns_);
    // The result has its own buffer, so writes through out cannot change the operands. Multiplying
    // a matrix by itself is fine, as left and right are only read.
    const T* __restrict left = data_.get();
    const T* __restrict right = other.data_.get();
    T* __restrict out = result.data_.get();
    // Column j of the result accumulates A(., k)*B(k, j) for increasing k, so
    // each element sums in increasing k from the k = 0 product.
    for (int j = 0; j < other.columns_; ++j) {
        T* __restrict column = out + j * rows_;
        // With no inner dimension there is no k = 0 product to start from, and the new buffer is
        // uninitialised, so the empty sum is written as zeros.
        if (columns_ == 0) {
            std::fill(column, column + rows_, T(0));
            continue;
        }
        const T first = right[j * other.rows_];
        for (int i = 0; i < rows_; ++i) {
            column[i] = left[i] * first;
        }
        for (int k = 1; k < columns_; ++k) {
            const T factor = right[j * other.rows_ + k];
            const T* __restrict leftColumn = left + k * rows_;
            for (int i = 0; i < rows_; ++i) {
                column[i] += leftColumn[i] * factor;
            }
        }
    }
    return result;
}

// The product is complete before it is moved in, so other may be this same matrix. The shape can
// change: a 2x3 matrix times a 3x4 one leaves 2x4.
template <typename T>
Matrix<T>& Matrix<T>::operator*=(const Matrix& other) {
    *this = *this * other;
    return *this;
}

// Follows the same column order as the matrix product, with v as a single column, and likewise
// returns zeros when there are no columns.
template <typename T>
Vector<T> Matrix<T>::operator*(Vector<T> v) const {
    PENDRA_ASSERT(v.size() == columns());
    Vector<T> result(rows_);
    const T* __restrict left = data_.get();
    const T* __restrict right = v.data();
    T* __restrict out = result.data();
    if (columns_ == 0) {
        std::fill(out, out + rows_, T(0));
        return result;
    }
    for (int i = 0; i < rows_; ++i) {
        out[i] = left[i] * right[0];
    }
    for (int k = 1; k < columns_; ++k) {
        const T* __restrict leftColumn = left + k * rows_;
        for (int i = 0; i < rows_; ++i) {
            out[i] += leftColumn[i] * right[k];
        }
    }
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::transpose() const {
    Matrix result(columns_, rows_);
    const T* source = data_.get();
    T* out = result.data_.get();
    for (int j = 0; j < columns_; ++j) {
        for (int i = 0; i < rows_; ++i) {
            // The result has columns_ rows, so its column i starts at i * columns_. In a 2x3
            // matrix, element (0, 1) moves from index 2 to index 1.
            out[i * columns_ + j] = source[j * rows_ + i];
        }
    }
    return result;
}

template <typename T>
void Matrix<T>::transposeInPlace() {
    if (rows_ == columns_) {
        for (int j = 0; j < columns_; ++j) {
            // Stops short of the diagonal so that each pair is swapped once; a full range would
            // swap the pairs back.
            for (int i = 0; i < j; ++i) {
                std::swap(data_[j * rows_ + i], data_[i * rows_ + j]);
            }
        }
        return;
    }
    // The element count is unchanged, so the copy fits the existing buffer and pointers obtained
    // from data() stay valid; only the extents trade places.
    const Matrix transposed = transpose();
    std::copy(transposed.data(), transposed.data() + size(), data_.get());
    std::swap(rows_, columns_);
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const Matrix<T>& matrix) {
    const int rows = matrix.rows();
    const int columns = matrix.columns();
    if (matrix.size() == 0) {
        return os << "empty matrix";
    }
    os << "matrix (" << rows << "x" << columns << "):";
    // Up to 20 items are written in full; longer axes show the first and the last 10.
    const auto next = [](int i, int length) {
        // For a length of 25, index 9 is followed by 15, so 0 to 9 and 15 to 24 are shown.
        return (i == 9 && length > 20) ? length - 10 : i + 1;
    };
    for (int i = 0; i < rows; i = next(i, rows)) {
        // The length test is needed because in a short matrix, say 12 rows, row 2 also equals rows
        // - 10 although nothing was skipped.
        if (i == rows - 10 && rows > 20) {
            os << "\n   ...";
        }
        os << "\n  [";
        for (int j = 0; j < columns; j = next(j, columns)) {
            if (j > 0) {
                if (j == columns - 10 && columns > 20) {
                    os << " ...";
                }
                os << " ";
            }
            os << static_cast<double>(matrix.at(i, j));
        }
        os << "]";
    }
    return os;
}

// The member definitions above are visible only here, and the header declares these instantiations
// extern, so another element type needs its own line in both places.
template class Matrix<float>;
template class Matrix<double>;
template std::ostream& operator<<(std::ostream&, const Matrix<float>&);
template std::ostream& operator<<(std::ostream&, const Matrix<double>&);
