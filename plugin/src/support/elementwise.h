// Element-wise loops shared by Volume, Vector and Matrix: one pass over the
// buffers in storage order. The main loop works in blocks of a fixed length so
// that the compiler vectorises it also under its cheapest cost model (-O2),
// which only vectorises loops whose trip count is a known multiple of the
// vector width; the tail is finished element by element.
#pragma once

namespace elementwise {

template <typename T>
constexpr int kBlockLength = sizeof(T) < 32 ? 32 / static_cast<int>(sizeof(T)) : 1;

// out[i] = op(in[i]); out is a buffer of its own.
template <typename T, typename Op>
void transform(T* __restrict out, const T* __restrict in, int n, Op op) {
    constexpr int block = kBlockLength<T>;
    int i = 0;
    for (; i + block <= n; i += block) {
        for (int k = 0; k < block; ++k) {
            out[i + k] = static_cast<T>(op(in[i + k]));
        }
    }
    for (; i < n; ++i) {
        out[i] = static_cast<T>(op(in[i]));
    }
}

// out[i] = op(left[i], right[i]); out is a buffer of its own, left and right may coincide.
template <typename T, typename Op>
void transform(T* __restrict out, const T* __restrict left, const T* __restrict right, int n,
               Op op) {
    constexpr int block = kBlockLength<T>;
    int i = 0;
    for (; i + block <= n; i += block) {
        for (int k = 0; k < block; ++k) {
            out[i + k] = static_cast<T>(op(left[i + k], right[i + k]));
        }
    }
    for (; i < n; ++i) {
        out[i] = static_cast<T>(op(left[i], right[i]));
    }
}

// target[i] = op(target[i]).
template <typename T, typename Op>
void update(T* __restrict target, int n, Op op) {
    constexpr int block = kBlockLength<T>;
    int i = 0;
    for (; i + block <= n; i += block) {
        for (int k = 0; k < block; ++k) {
            target[i + k] = static_cast<T>(op(target[i + k]));
        }
    }
    for (; i < n; ++i) {
        target[i] = static_cast<T>(op(target[i]));
    }
}

// target[i] = op(target[i], other[i]) for two distinct buffers.
template <typename T, typename Op>
void updateDistinct(T* __restrict target, const T* __restrict other, int n, Op op) {
    constexpr int block = kBlockLength<T>;
    int i = 0;
    for (; i + block <= n; i += block) {
        for (int k = 0; k < block; ++k) {
            target[i + k] = static_cast<T>(op(target[i + k], other[i + k]));
        }
    }
    for (; i < n; ++i) {
        target[i] = static_cast<T>(op(target[i], other[i]));
    }
}

// target[i] = op(target[i], other[i]); other may be target itself (v += v).
template <typename T, typename Op>
void update(T* target, const T* other, int n, Op op) {
    if (target == other) {
        update(target, n, [op](T value) { return op(value, value); });
    } else {
        updateDistinct(target, other, n, op);
    }
}

template <typename T>
void fill(T* __restrict target, int n, T value) {
    update(target, n, [value](T) { return value; });
}

// The arithmetic of the containers' operators. For narrow integer elements the
// promoted result is stored back modulo 2^bits by the loops above.
constexpr auto add = [](auto a, auto b) { return a + b; };
constexpr auto subtract = [](auto a, auto b) { return a - b; };
constexpr auto multiply = [](auto a, auto b) { return a * b; };
constexpr auto divide = [](auto a, auto b) { return a / b; };

}  // namespace elementwise

// Member operators of a container class template (Volume, Vector, Matrix)
// that has data(), size() and a constructor from shape, the expression that
// gives a container's own shape. check runs before any work; the containers
// must satisfy sameShape, which a failure reports as written.
#define PENDRA_ELEMENTWISE_SCALAR_OPERATORS(Container, op, assignOp, combine, shape, check)        \
    template <typename T>                                                                          \
    Container<T> Container<T>::operator op(T scalar) const {                                       \
        check;                                                                                     \
        Container result(shape);                                                                   \
        elementwise::transform(result.data(), data(), size(),                                      \
                               [scalar](T value) { return combine(value, scalar); });              \
        return result;                                                                             \
    }                                                                                              \
    template <typename T>                                                                          \
    Container<T>& Container<T>::operator assignOp(T scalar) {                                      \
        check;                                                                                     \
        elementwise::update(data(), size(), [scalar](T value) { return combine(value, scalar); }); \
        return *this;                                                                              \
    }

#define PENDRA_ELEMENTWISE_CONTAINER_OPERATORS(Container, op, assignOp, combine, shape, sameShape, \
                                               check)                                              \
    template <typename T>                                                                          \
    Container<T> Container<T>::operator op(const Container& other) const {                         \
        PENDRA_ASSERT(sameShape);                                                                  \
        check;                                                                                     \
        Container result(shape);                                                                   \
        elementwise::transform(result.data(), data(), other.data(), size(), combine);              \
        return result;                                                                             \
    }                                                                                              \
    template <typename T>                                                                          \
    Container<T>& Container<T>::operator assignOp(const Container& other) {                        \
        PENDRA_ASSERT(sameShape);                                                                  \
        check;                                                                                     \
        elementwise::update(data(), other.data(), size(), combine);                                \
        return *this;                                                                              \
    }
