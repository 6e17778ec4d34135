// Matrix<T>: the two-dimensional numeric array, column-major (element (i, j)
// at j*rows + i), used for the small linear systems of the column-wise
// estimate and for two-dimensional kernels. Owns its buffer with value
// semantics; a move leaves the source empty. Direct access is unchecked.
#pragma once

#include <iosfwd>

#include <glm/glm.hpp>

#include "storage.h"
#include "vector.h"

template <typename T>
class Matrix {
  public:
    Matrix() = default;
    explicit Matrix(glm::ivec2 dims) : Matrix(dims.x, dims.y) {}
    Matrix(int rows, int columns)
        : rows_(rows), columns_(columns), data_(allocate(rows, columns)) {}
    Matrix(glm::ivec2 dims, T value) : Matrix(dims.x, dims.y, value) {}
    Matrix(int rows, int columns, T value) : Matrix(rows, columns) { setAll(value); }

    Matrix(const Matrix& other);
    Matrix(Matrix&& other) noexcept
        : rows_(other.rows_), columns_(other.columns_), data_(std::move(other.data_)) {
        other.rows_ = 0;
        other.columns_ = 0;
    }
    Matrix& operator=(const Matrix& other);
    Matrix& operator=(Matrix&& other) noexcept {
        data_ = std::move(other.data_);
        rows_ = other.rows_;
        columns_ = other.columns_;
        other.rows_ = 0;
        other.columns_ = 0;
        return *this;
    }
    ~Matrix() = default;

    // An equal element count keeps the buffer (read under the new shape);
    // another count gets a new, uninitialised buffer. On failure nothing changes.
    void resize(int rows, int columns);
    void resize(glm::ivec2 dims) { resize(dims.x, dims.y); }

    glm::ivec2 dimensions() const { return glm::ivec2(rows_, columns_); }
    int rows() const { return rows_; }
    int columns() const { return columns_; }
    int size() const { return rows_ * columns_; }
    int sizeInBytes() const { return size() * static_cast<int>(sizeof(T)); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

    void setAll(T value);
    void copyData(const T* source);
    static Matrix identity(int n);

    int index(int i, int j) const { return j * rows_ + i; }
    int index(glm::ivec2 p) const { return index(p.x, p.y); }
    T& operator[](glm::ivec2 p) { return data_[index(p)]; }
    const T& operator[](glm::ivec2 p) const { return data_[index(p)]; }
    T& at(int i, int j) { return data_[index(i, j)]; }
    const T& at(int i, int j) const { return data_[index(i, j)]; }

    T get(int i, int j, T outside = T(0)) const {
        if (i < 0 || i >= rows_ || j < 0 || j >= columns_) {
            return outside;
        }
        return data_[index(i, j)];
    }
    T get(glm::ivec2 p, T outside = T(0)) const { return get(p.x, p.y, outside); }

    // Whole-sample symmetric reflection without repeating the edge (period 2n - 2).
    static int mirrorIndex(int i, int n) { return storage::mirrorIndex(i, n); }
    T mirror(int i, int j) const {
        return data_[index(mirrorIndex(i, rows_), mirrorIndex(j, columns_))];
    }
    T mirror(glm::ivec2 p) const { return mirror(p.x, p.y); }

    bool operator==(const Matrix& other) const;
    bool operator!=(const Matrix& other) const { return !(*this == other); }

    Matrix operator+() const { return *this; }
    Matrix operator-() const;

    Matrix operator+(const Matrix& other) const;
    Matrix operator-(const Matrix& other) const;
    Matrix& operator+=(const Matrix& other);
    Matrix& operator-=(const Matrix& other);

    Matrix operator*(T scalar) const;
    Matrix operator/(T scalar) const;
    Matrix& operator*=(T scalar);
    Matrix& operator/=(T scalar);

    // Matrix product; element (i, j) sums A(i, k)*B(k, j) in increasing k.
    Matrix operator*(const Matrix& other) const;
    Matrix& operator*=(const Matrix& other);
    // Matrix-vector product, a vector of rows() elements.
    Vector<T> operator*(Vector<T> v) const;

    Matrix transpose() const;
    void transposeInPlace();

  private:
    static storage::Buffer<T> allocate(int rows, int columns) {
        return storage::allocate<T>({rows, columns});
    }

    int rows_ = 0;
    int columns_ = 0;
    storage::Buffer<T> data_;
};

template <typename T>
std::ostream& operator<<(std::ostream& os, const Matrix<T>& matrix);

extern template class Matrix<float>;
extern template class Matrix<double>;
extern template std::ostream& operator<<(std::ostream&, const Matrix<float>&);
extern template std::ostream& operator<<(std::ostream&, const Matrix<double>&);
