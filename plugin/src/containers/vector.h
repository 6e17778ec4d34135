// Vector<T>: the one-dimensional numeric array (volume columns, sample
// coordinates, right-hand sides). Owns its buffer with value semantics; a move
// leaves the source empty. operator[] is unchecked; get, mirror and linear
// accept any index or position.
#pragma once

#include <iosfwd>

#include "storage.h"

template <typename T>
class Vector {
  public:
    Vector() = default;
    explicit Vector(int n) : size_(n), data_(allocate(n)) {}
    Vector(int n, T value) : Vector(n) { setAll(value); }

    Vector(const Vector& other);
    Vector(Vector&& other) noexcept : size_(other.size_), data_(std::move(other.data_)) {
        other.size_ = 0;
    }
    Vector& operator=(const Vector& other);
    Vector& operator=(Vector&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
        return *this;
    }
    ~Vector() = default;

    int size() const { return size_; }
    int sizeInBytes() const { return size_ * static_cast<int>(sizeof(T)); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

    void setAll(T value);
    void copyData(const T* source);
    // A new size discards the contents (the new buffer is not initialised);
    // the same size keeps them. On failure nothing changes.
    void resize(int n);

    T& operator[](int i) { return data_[i]; }
    const T& operator[](int i) const { return data_[i]; }

    T get(int i, T outside = T(0)) const { return (i >= 0 && i < size_) ? data_[i] : outside; }

    // Whole-sample symmetric reflection without repeating the edge (period 2n - 2).
    int mirrorIndex(int i) const { return storage::mirrorIndex(i, size_); }
    T mirror(int i) const { return data_[mirrorIndex(i)]; }

    // Linear sample; the neighbour beyond either end counts as zero.
    T linear(float x) const {
        const int i0 = storage::linearBase(x);
        const int i1 = i0 + 1;
        const T a = get(i0, T(0));
        const T b = get(i1, T(0));
        const float f = x - static_cast<float>(i0);
        const float g = static_cast<float>(i1) - x;
        const T ga = g * a;
        const T fb = f * b;
        return fb + ga;
    }

    T dot(const Vector& other) const;
    T min() const;
    T max() const;

    bool operator==(const Vector& other) const;
    bool operator!=(const Vector& other) const { return !(*this == other); }

    Vector operator+() const { return *this; }
    Vector operator-() const;

    Vector operator+(T scalar) const;
    Vector operator-(T scalar) const;
    Vector operator*(T scalar) const;
    Vector operator/(T scalar) const;
    Vector& operator+=(T scalar);
    Vector& operator-=(T scalar);
    Vector& operator*=(T scalar);
    Vector& operator/=(T scalar);

    Vector operator+(const Vector& other) const;
    Vector operator-(const Vector& other) const;
    Vector operator*(const Vector& other) const;
    Vector operator/(const Vector& other) const;
    Vector& operator+=(const Vector& other);
    Vector& operator-=(const Vector& other);
    Vector& operator*=(const Vector& other);
    Vector& operator/=(const Vector& other);

  private:
    static storage::Buffer<T> allocate(int count) { return storage::allocate<T>({count}); }

    int size_ = 0;
    storage::Buffer<T> data_;
};

template <typename T>
std::ostream& operator<<(std::ostream& os, const Vector<T>& vector);

extern template class Vector<float>;
extern template class Vector<double>;
extern template std::ostream& operator<<(std::ostream&, const Vector<float>&);
extern template std::ostream& operator<<(std::ostream&, const Vector<double>&);
