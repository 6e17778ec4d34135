// What Volume, Vector and Matrix share: their element buffers and the rules
// for indices at and beyond the ends of a grid axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

namespace storage {

// Element buffers come from allocateBytes and go back through releaseBytes
// (see storage.cpp).
void* allocateBytes(std::size_t bytes);
void releaseBytes(void* buffer) noexcept;
struct Release {
    void operator()(void* buffer) const noexcept { releaseBytes(buffer); }
};

// Returns to the system the memory that the allocator keeps from released
// buffers for later ones. Buffers still held stay valid.
void releaseCachedMemory() noexcept;

template <typename T>
using Buffer = std::unique_ptr<T[], Release>;

// An uninitialised buffer for a grid with the given axis lengths. A negative
// length or more elements than an int can count is std::bad_alloc; the count
// is checked after every factor, so an overflowing product fails instead of
// wrapping.
template <typename T>
Buffer<T> allocate(std::initializer_list<int> lengths) {
    std::int64_t count = 1;
    for (const int length : lengths) {
        if (length < 0) {
            throw std::bad_alloc();
        }
        count *= length;
        if (count > std::numeric_limits<int>::max()) {
            throw std::bad_alloc();
        }
    }
    return Buffer<T>(static_cast<T*>(allocateBytes(static_cast<std::size_t>(count) * sizeof(T))));
}

// Whole-sample symmetric reflection without repeating the edge (period 2n - 2).
inline int mirrorIndex(int i, int n) {
    if (n == 1) {
        return 0;
    }
    // Unsigned arithmetic keeps |i| and 2n - 2 defined for every int.
    const unsigned period = 2u * static_cast<unsigned>(n) - 2u;
    const unsigned magnitude = i < 0 ? 0u - static_cast<unsigned>(i) : static_cast<unsigned>(i);
    const unsigned r = magnitude % period;
    return static_cast<int>(r < static_cast<unsigned>(n) ? r : period - r);
}

// The lower neighbour of a linear sample at c: trunc(c + 2) - 2, which is
// floor for c >= -2. NaN and positions beyond the int range get a base whose
// neighbours all lie outside every grid.
inline int linearBase(float c) {
    const float shifted = c + 2.0f;
    if (!(shifted > -2147483648.0f && shifted < 2147483648.0f)) {
        return -2;
    }
    return static_cast<int>(shifted) - 2;
}

}  // namespace storage
