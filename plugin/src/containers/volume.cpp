// Volume<T>: the larger operations, explicitly instantiated for the four
// element types. Element-wise operations are one pass over the buffer in
// storage order, written as plain index loops so that they vectorise.
#include "volume.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <ostream>
#include <type_traits>

#include "assertion.h"
#include "elementwise.h"
#include "parallel.h"

namespace {

// Integer division by zero would trap; the floating-point instances divide truly.
template <typename T>
void requireNonZeroDivisors(const T* divisors, int n) {
    // The scan exists in the unsigned char and unsigned short instances alone. For float and
    // double it is discarded at compile time, and a zero divisor gives an infinity or a NaN.
    if constexpr (std::is_integral_v<T>) {
        bool divisionByZero = false;
        for (int i = 0; i < n; ++i) {
            // Or-ing into one flag keeps the loop free of an early exit, and a single assertion
            // then covers the whole scan.
            divisionByZero |= divisors[i] == T(0);
        }
        PENDRA_ASSERT(!divisionByZero);
    } else {
        (void)divisors;
        (void)n;
    }
}

template <typename T>
void writeElement(std::ostream& os, T value) {
    if constexpr (std::is_same_v<T, float>) {
        os << static_cast<double>(value);
    } else if constexpr (std::is_same_v<T, unsigned char>) {
        // The byte goes out as a character, not as a number, so 65 prints as A.
        os << static_cast<char>(value);
    } else {
        os << value;
    }
}

// Copies and fills of large volumes run in parallel: they are often the
// first touch of a fresh buffer, whose page faults would otherwise all be
// taken on one thread.
constexpr int kElementsPerTask = 1 << 16;

// Cuts [0, n) into tasks of 65536 elements, rounding the number of tasks up. For n = 100000 there
// are two: one starts at 0, the other at 65536 and is cut by std::min to 34464 elements. An n of 0
// gives no task. Parts may run at the same time, so work must touch nothing outside the begin and
// count it is given; note that it receives a count, not an end.
template <typename Work>
void inParallelParts(int n, Work work) {
    parallel::forRange((n + kElementsPerTask - 1) / kElementsPerTask, 1, [&](int first, int end) {
        const int begin = first * kElementsPerTask;
        work(begin, std::min(n, end * kElementsPerTask) - begin);
    });
}

// The two ranges must not overlap, since the parts are copied independently and in no fixed order.
template <typename T>
void copyElements(T* out, const T* in, int n) {
    inParallelParts(
        n, [&](int begin, int count) { std::copy(in + begin, in + begin + count, out + begin); });
}

}  // namespace

// The initialiser list provides a buffer for other's element count, so the body has only the
// values left to copy.
template <typename T>
Volume<T>::Volume(const Volume& other) : dims_(other.dims_), data_(allocate(other.dims_)) {
    copyElements(data_.get(), other.data(), other.size());
}

// The existing buffer is kept whenever the element counts match, even if the shapes differ: a
// 2x3x4 volume takes over a 4x3x2 one without allocating. Otherwise the buffer is replaced, and
// pointers obtained earlier from data() no longer hold.
template <typename T>
Volume<T>& Volume<T>::operator=(const Volume& other) {
    // Without this return the volume would copy its buffer onto itself, which std::copy does not
    // permit.
    if (this == &other) {
        return *this;
    }
    if (!data_ || other.size() != size()) {
        data_ = allocate(other.dims_);
    }
    // The dimensions change only after the allocation: the size test above needs the old ones, and
    // an allocation that throws leaves both members as they were.
    dims_ = other.dims_;
    copyElements(data_.get(), other.data(), other.size());
    return *this;
}

template <typename T>
void Volume<T>::setAll(T value) {
    T* target = data();
    inParallelParts(size(),
                    [&](int begin, int count) { elementwise::fill(target + begin, count, value); });
}

// The source must hold at least size() elements in storage order, x fastest, and must not overlap
// this buffer. The dimensions stay as they are.
template <typename T>
void Volume<T>::copyData(const T* source) {
    copyElements(data_.get(), source, size());
}

template <typename T>
void Volume<T>::resize(glm::ivec3 dims) {
    const glm::ivec3 old = dims_;
    // The product is formed in 64 bits so that one too large for int cannot pass as a match. The
    // sign tests are needed because two negative sides multiply to a positive count: -2 x -2 x 3
    // would match a volume of 12 elements.
    if (data_ && static_cast<std::int64_t>(dims.x) * dims.y * dims.z == size() && dims.x >= 0 &&
        dims.y >= 0 && dims.z >= 0) {
        // No voxel moves in memory here, so coordinates change meaning: going from 4x2x1 to 2x4x1,
        // the element at index 2 was voxel (2, 0, 0) and becomes (0, 1, 0). This path does no
        // centring.
        dims_ = dims;
        return;
    }
    Buffer fresh = allocate(dims);
    const int count = dims.x * dims.y * dims.z;
    // The loops below write only where an old voxel lands, so the padding has to be zeroed first.
    std::fill(fresh.get(), fresh.get() + count, T(0));
    // Offsets truncate toward zero: the larger half of an odd difference goes high.
    const glm::ivec3 offset = (dims - old) / 2;
    // Growing an axis from 3 to 6 gives offset 1: old indices 0 to 2 land on 1 to 3, with one zero
    // below and two above. Cropping from 6 to 3 gives offset -1: old indices 1 to 3 survive, one
    // is lost below and two above. An axis may grow while another is cropped.
    for (int z = 0; z < old.z; ++z) {
        const int nz = z + offset.z;
        if (nz < 0 || nz >= dims.z) {
            continue;
        }
        for (int y = 0; y < old.y; ++y) {
            const int ny = y + offset.y;
            if (ny < 0 || ny >= dims.y) {
                continue;
            }
            // Both pointers stand at the start of a row, source in the old layout and target in
            // the new one. The x offset is not part of target because nx already contains it. The
            // checks on nz and ny come first, so target is formed only for rows that exist.
            const T* source = data_.get() + (z * old.y + y) * old.x;
            T* target = fresh.get() + (nz * dims.y + ny) * dims.x;
            for (int x = 0; x < old.x; ++x) {
                const int nx = x + offset.x;
                if (nx >= 0 && nx < dims.x) {
                    target[nx] = source[x];
                }
            }
        }
    }
    // The old buffer is the source of the loops above, so it can be released only now. Buffer and
    // dimensions are replaced together, after everything that can fail.
    data_ = std::move(fresh);
    dims_ = dims;
}

template <typename T>
T Volume<T>::min() const {
    // The first element seeds the search, so there must be one. For the floating-point instances a
    // NaN in that place is returned, as no comparison with it is true; a NaN further on is
    // skipped.
    PENDRA_ASSERT(size() > 0);
    const T* values = data_.get();
    T smallest = values[0];
    const int n = size();
    for (int i = 1; i < n; ++i) {
        if (values[i] < smallest) {
            smallest = values[i];
        }
    }
    return smallest;
}

template <typename T>
T Volume<T>::max() const {
    // The same rules as in min apply: at least one element, and a NaN counts only if it comes
    // first.
    PENDRA_ASSERT(size() > 0);
    const T* values = data_.get();
    T largest = values[0];
    const int n = size();
    for (int i = 1; i < n; ++i) {
        if (values[i] > largest) {
            largest = values[i];
        }
    }
    return largest;
}

// Sum and count are both held in T rather than in a wider type, so the unsigned instances work
// modulo 2^bits and the float instance accumulates in single precision. An empty float or double
// volume gives 0/0, which is NaN; an empty integer one fails the assertion.
template <typename T>
T Volume<T>::mean() const {
    const T* values = data_.get();
    const int n = size();
    T sum = T(0);
    for (int i = 0; i < n; ++i) {
        sum = static_cast<T>(sum + values[i]);
    }
    const T count = static_cast<T>(n);
    if constexpr (std::is_integral_v<T>) {
        // The count taken modulo 2^bits may be zero, and integer division by it traps.
        PENDRA_ASSERT(count != T(0));
    }
    return static_cast<T>(sum / count);
}

// Shape counts as well as content: 2x3x1 and 3x2x1 volumes differ even with identical buffers.
// Elements compare by value, so 0 equals -0, while a volume that contains a NaN is unequal even to
// itself.
template <typename T>
bool Volume<T>::operator==(const Volume& other) const {
    if (dims_.x != other.dims_.x || dims_.y != other.dims_.y || dims_.z != other.dims_.z) {
        return false;
    }
    const T* left = data_.get();
    const T* right = other.data_.get();
    const int n = size();
    for (int i = 0; i < n; ++i) {
        if (!(left[i] == right[i])) {
            return false;
        }
    }
    return true;
}

template <typename T>
Volume<T> Volume<T>::operator-() const {
    Volume result(dims_);
    elementwise::transform(result.data(), data(), size(), [](T value) { return -value; });
    return result;
}

// The element-wise operators of the other containers, in parallel parts.
#define PENDRA_VOLUME_OPERATORS(op, assignOp, combine, checkScalar, checkVolume)              \
    template <typename T>                                                                     \
    Volume<T> Volume<T>::operator op(T scalar) const {                                        \
        checkScalar;                                                                          \
        Volume result(dims_);                                                                 \
        T* out = result.data();                                                               \
        const T* in = data();                                                                 \
        inParallelParts(size(), [&](int begin, int count) {                                   \
            elementwise::transform(out + begin, in + begin, count,                            \
                                   [scalar](T value) { return combine(value, scalar); });     \
        });                                                                                   \
        return result;                                                                        \
    }                                                                                         \
    template <typename T>                                                                     \
    Volume<T>& Volume<T>::operator assignOp(T scalar) {                                       \
        checkScalar;                                                                          \
        T* target = data();                                                                   \
        inParallelParts(size(), [&](int begin, int count) {                                   \
            elementwise::update(target + begin, count,                                        \
                                [scalar](T value) { return combine(value, scalar); });        \
        });                                                                                   \
        return *this;                                                                         \
    }                                                                                         \
    template <typename T>                                                                     \
    Volume<T> Volume<T>::operator op(const Volume& other) const {                             \
        PENDRA_ASSERT(dimensions() == other.dimensions());                                    \
        checkVolume;                                                                          \
        Volume result(dims_);                                                                 \
        T* out = result.data();                                                               \
        const T* left = data();                                                               \
        const T* right = other.data();                                                        \
        inParallelParts(size(), [&](int begin, int count) {                                   \
            elementwise::transform(out + begin, left + begin, right + begin, count, combine); \
        });                                                                                   \
        return result;                                                                        \
    }                                                                                         \
    template <typename T>                                                                     \
    Volume<T>& Volume<T>::operator assignOp(const Volume& other) {                            \
        PENDRA_ASSERT(dimensions() == other.dimensions());                                    \
        checkVolume;                                                                          \
        T* target = data();                                                                   \
        const T* source = other.data();                                                       \
        inParallelParts(size(), [&](int begin, int count) {                                   \
            elementwise::update(target + begin, source + begin, count, combine);              \
        });                                                                                   \
        return *this;                                                                         \
    }

// Each use defines four operators: with a scalar or a volume, returning a new volume or working in
// place. Only division passes real checks, and the macro puts them ahead of the first write, so an
// in-place target is still unchanged when a check fails. The other three pass (void)0 to fill the
// statement's place.
PENDRA_VOLUME_OPERATORS(+, +=, elementwise::add, (void)0, (void)0)
PENDRA_VOLUME_OPERATORS(-, -=, elementwise::subtract, (void)0, (void)0)
PENDRA_VOLUME_OPERATORS(*, *=, elementwise::multiply, (void)0, (void)0)
PENDRA_VOLUME_OPERATORS(/, /=, elementwise::divide, requireNonZeroDivisors(&scalar, 1),
                        requireNonZeroDivisors(other.data(), other.size()))

#undef PENDRA_VOLUME_OPERATORS

template <typename T>
Volume<T> Volume<T>::transposeXY() const {
    Volume result(dims_.y, dims_.x, dims_.z);
    const T* source = data_.get();
    T* out = result.data_.get();
    for (int z = 0; z < dims_.z; ++z) {
        for (int y = 0; y < dims_.y; ++y) {
            for (int x = 0; x < dims_.x; ++x) {
                // In the result a row has dims_.y elements and a slice has dims_.x rows, so the
                // two sides use each other's extents. In a 3x2x1 volume, voxel (2, 0, 0) is read
                // from index 2 and written to (0*3 + 2)*2 + 0 = 4.
                out[(z * dims_.x + x) * dims_.y + y] = source[(z * dims_.y + y) * dims_.x + x];
            }
        }
    }
    return result;
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const Volume<T>& volume) {
    const glm::ivec3 n = volume.dimensions();
    // This covers every shape with a zero side, such as 0x5x5, which would otherwise print
    // headings and brackets around nothing.
    if (volume.size() == 0) {
        return os << "empty volume";
    }
    os << "volume (" << n.x << "x" << n.y << "x" << n.z << "):";
    // After items 0 and 1 a long axis jumps to its last item behind an elision mark.
    const auto next = [](int i, int length) { return (i == 1 && length > 3) ? length - 1 : i + 1; };
    // At most three items per axis are printed. Length 6 visits 0, 1 and 5; length 3 visits 0, 1
    // and 2. The elision tests ask for a last index above 2 because only then was something
    // skipped: length 4 visits 0, 1 and 3 and gets the mark.
    for (int z = 0; z < n.z; z = next(z, n.z)) {
        if (z == n.z - 1 && z > 2) {
            os << "\n   ...";
        }
        os << "\n  slice " << z << ":";
        for (int y = 0; y < n.y; y = next(y, n.y)) {
            if (y == n.y - 1 && y > 2) {
                os << "\n     ...";
            }
            os << "\n    [";
            for (int x = 0; x < n.x; x = next(x, n.x)) {
                if (x > 0) {
                    if (x == n.x - 1 && x > 2) {
                        os << " ...";
                    }
                    os << " ";
                }
                writeElement(os, volume.at(x, y, z));
            }
            os << "]";
        }
    }
    return os;
}

// The header declares these instances extern, so they are generated here and nowhere else. A
// further element type needs its line in both places.
template class Volume<float>;
template class Volume<double>;
template class Volume<unsigned char>;
template class Volume<unsigned short>;
// The stream operator is a free template, which instantiating the class does not cover.
template std::ostream& operator<<(std::ostream&, const Volume<float>&);
template std::ostream& operator<<(std::ostream&, const Volume<double>&);
template std::ostream& operator<<(std::ostream&, const Volume<unsigned char>&);
template std::ostream& operator<<(std::ostream&, const Volume<unsigned short>&);
