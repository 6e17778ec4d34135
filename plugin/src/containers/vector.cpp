// Vector<T>: the larger operations, explicitly instantiated for float and
// double. Element-wise operations are plain index loops over the buffers so
// that they vectorise.
#include "vector.h"

#include <algorithm>
#include <ostream>
#include <type_traits>

#include "assertion.h"
#include "elementwise.h"

// Copies, resizes, reduces, compares and prints one-dimensional arrays that own their buffer, and
// generates their arithmetic operators from shared macros. The size and the buffer change
// together, with the allocation first, so that a failure leaves the vector intact. The reductions
// start from element 0 instead of a neutral value and therefore need at least one element.
template <typename T>
Vector<T>::Vector(const Vector& other) : size_(other.size_), data_(allocate(other.size_)) {
    std::copy(other.data(), other.data() + other.size_, data_.get());
}

// An equal size keeps the existing buffer, and with it pointers from data(); a vector without a
// buffer gets one even when both sizes are 0.
template <typename T>
Vector<T>& Vector<T>::operator=(const Vector& other) {
    if (this == &other) {
        return *this;
    }
    if (!data_ || other.size_ != size_) {
        data_ = allocate(other.size_);
    }
    size_ = other.size_;
    std::copy(other.data(), other.data() + other.size_, data_.get());
    return *this;
}

template <typename T>
void Vector<T>::setAll(T value) {
    elementwise::fill(data(), size_, value);
}

template <typename T>
void Vector<T>::copyData(const T* source) {
    std::copy(source, source + size_, data_.get());
}

template <typename T>
void Vector<T>::resize(int n) {
    // The buffer test lets a default-constructed vector resized to 0 still obtain a non-null
    // buffer.
    if (n == size_ && data_) {
        return;
    }
    data_ = allocate(n);
    size_ = n;
}

template <typename T>
T Vector<T>::dot(const Vector& other) const {
    PENDRA_ASSERT(size() > 0);
    PENDRA_ASSERT(size() == other.size());
    const T* left = data_.get();
    const T* right = other.data_.get();
    // Sums in index order and in T, so a float vector accumulates in single precision.
    T sum = left[0] * right[0];
    for (int i = 1; i < size_; ++i) {
        sum += left[i] * right[i];
    }
    return sum;
}

// Comparisons with NaN are false, so a NaN in front is returned while a later one is skipped: {1,
// NaN, 0} gives 0. max behaves the same way.
template <typename T>
T Vector<T>::min() const {
    PENDRA_ASSERT(size() > 0);
    T smallest = data_[0];
    for (int i = 1; i < size_; ++i) {
        if (data_[i] < smallest) {
            smallest = data_[i];
        }
    }
    return smallest;
}

template <typename T>
T Vector<T>::max() const {
    PENDRA_ASSERT(size() > 0);
    T largest = data_[0];
    for (int i = 1; i < size_; ++i) {
        if (data_[i] > largest) {
            largest = data_[i];
        }
    }
    return largest;
}

template <typename T>
bool Vector<T>::operator==(const Vector& other) const {
    if (size_ != other.size_) {
        return false;
    }
    for (int i = 0; i < size_; ++i) {
        if (!(data_[i] == other.data_[i])) {
            return false;
        }
    }
    return true;
}

template <typename T>
Vector<T> Vector<T>::operator-() const {
    Vector result(size_);
    elementwise::transform(result.data(), data(), size_, [](T value) { return -value; });
    return result;
}

// One use defines the scalar and the vector form of an operator, together with their assigning
// variants. Between two vectors, * and / work element by element, unlike the matrix product; the
// sum of products is dot.
#define PENDRA_VECTOR_OPERATORS(op, assignOp, combine)                                 \
    PENDRA_ELEMENTWISE_SCALAR_OPERATORS(Vector, op, assignOp, combine, size_, (void)0) \
    PENDRA_ELEMENTWISE_CONTAINER_OPERATORS(Vector, op, assignOp, combine, size_,       \
                                           size() == other.size(), (void)0)

PENDRA_VECTOR_OPERATORS(+, +=, elementwise::add)
PENDRA_VECTOR_OPERATORS(-, -=, elementwise::subtract)
PENDRA_VECTOR_OPERATORS(*, *=, elementwise::multiply)
PENDRA_VECTOR_OPERATORS(/, /=, elementwise::divide)

#undef PENDRA_VECTOR_OPERATORS

template <typename T>
std::ostream& operator<<(std::ostream& os, const Vector<T>& vector) {
    const int n = vector.size();
    os << "[";
    // Beyond three elements, index 1 jumps to the last: five elements print indices 0, 1 and 4. An
    // empty vector prints as [].
    for (int i = 0; i < n; i = (i == 1 && n > 3) ? n - 1 : i + 1) {
        if (i > 0) {
            // With three elements the last index is 2 and nothing was skipped, so the dots require
            // an index above 2.
            if (i == n - 1 && i > 2) {
                os << " ...";
            }
            os << " ";
        }
        os << static_cast<double>(vector[i]);
    }
    return os << "]";
}

// Code using another element type would compile against the header but find no definitions of
// these members when linking.
template class Vector<float>;
template class Vector<double>;
template std::ostream& operator<<(std::ostream&, const Vector<float>&);
template std::ostream& operator<<(std::ostream&, const Vector<double>&);
