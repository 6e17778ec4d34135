// Conversions between NIfTI elements and values; see nifti_elements.h.
#include "nifti_elements.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace pendra {
namespace {

// Calls visit with a null pointer of the element type of dataType.
template <typename Visit>
void withElementType(int dataType, Visit visit) {
    switch (dataType) {
        case DT_UINT8:
            return visit(static_cast<std::uint8_t*>(nullptr));
        case DT_INT8:
            return visit(static_cast<std::int8_t*>(nullptr));
        case DT_INT16:
            return visit(static_cast<std::int16_t*>(nullptr));
        case DT_UINT16:
            return visit(static_cast<std::uint16_t*>(nullptr));
        case DT_INT32:
            return visit(static_cast<std::int32_t*>(nullptr));
        case DT_UINT32:
            return visit(static_cast<std::uint32_t*>(nullptr));
        case DT_INT64:
            return visit(static_cast<std::int64_t*>(nullptr));
        case DT_UINT64:
            return visit(static_cast<std::uint64_t*>(nullptr));
        case DT_FLOAT32:
            return visit(static_cast<float*>(nullptr));
        case DT_FLOAT64:
            return visit(static_cast<double*>(nullptr));
        case DT_FLOAT128:
            return visit(static_cast<long double*>(nullptr));
        default:
            throw std::logic_error("unsupported NIfTI data type");
    }
}

// The element for an unscaled value. Adding +0 turns -0 into +0, as the
// scaled formula (x 1 + 0) always has.
template <typename T>
float decodedUnscaled(T element) {
    return static_cast<float>(element) + 0.0f;
}

template <typename T>
float decodedScaled(T element, const NiftiScaling& scaling) {
    if constexpr (std::is_same_v<T, long double>) {
        return static_cast<float>(element * scaling.slope + scaling.intercept);
    } else {
        return static_cast<float>(static_cast<double>(element) * scaling.slope + scaling.intercept);
    }
}

// The bounds of an integer type as doubles. The upper bound of a 64-bit
// type rounds up to 2^63 or 2^64, which is right for the comparisons below:
// every double under it converts to the type.
template <typename T>
constexpr double lowest() {
    return static_cast<double>(std::numeric_limits<T>::min());
}
template <typename T>
constexpr double highest() {
    return static_cast<double>(std::numeric_limits<T>::max());
}

// The nearest whole number, ties to even, as std::nearbyint in the default
// rounding mode, without a call: adding and taking away 1.5 x 2^52 leaves
// no fraction bits. Doubles from 2^52 on are whole already.
double nearestWhole(double value) {
    constexpr double shifter = 6755399441055744.0;   // 1.5 x 2^52
    if (!(std::fabs(value) < 4503599627370496.0)) {  // 2^52; also NaN and infinities
        return value;
    }
    return (value + shifter) - shifter;
}

// Rounds raw (an unscaled value) to the integer type T, clamped to its
// range (NaN becomes 0); held turns false when the type does not hold it.
template <typename T>
T roundedElement(double raw, bool& held) {
    if (std::isnan(raw)) {
        held = false;
        return T(0);
    }
    const double rounded = nearestWhole(raw);
    if (rounded <= lowest<T>()) {
        held = held && rounded == lowest<T>();
        return std::numeric_limits<T>::min();
    }
    if (rounded >= highest<T>()) {
        // The largest 64-bit values are not doubles: 2^63 and 2^64 lie
        // beyond the range.
        constexpr bool exactHighest = std::numeric_limits<T>::digits <= 53;
        held = held && exactHighest && rounded == highest<T>();
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(rounded);
}

template <typename T>
bool encodeAll(const NiftiScaling& scaling, const float* values, T* elements, std::size_t count) {
    bool held = true;
    if constexpr (std::is_floating_point_v<T>) {
        if (!scaling.scaled()) {
            for (std::size_t i = 0; i < count; ++i) {
                elements[i] = static_cast<T>(values[i]);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                elements[i] = static_cast<T>((static_cast<double>(values[i]) - scaling.intercept) /
                                             scaling.slope);
            }
        }
    } else {
        if (!scaling.scaled()) {
            for (std::size_t i = 0; i < count; ++i) {
                elements[i] = roundedElement<T>(static_cast<double>(values[i]), held);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                elements[i] = roundedElement<T>(
                    (static_cast<double>(values[i]) - scaling.intercept) / scaling.slope, held);
            }
        }
    }
    return held;
}

}  // namespace

NiftiScaling scalingOf(const nifti_image& image) {
    if (image.scl_slope == 0.0 || !std::isfinite(image.scl_slope) ||
        !std::isfinite(image.scl_inter)) {
        return NiftiScaling{};
    }
    return NiftiScaling{image.scl_slope, image.scl_inter};
}

bool isRealScalarType(int dataType) {
    switch (dataType) {
        case DT_UINT8:
        case DT_INT8:
        case DT_INT16:
        case DT_UINT16:
        case DT_INT32:
        case DT_UINT32:
        case DT_INT64:
        case DT_UINT64:
        case DT_FLOAT32:
        case DT_FLOAT64:
        case DT_FLOAT128:
            return true;
        default:
            return false;
    }
}

void decodeElements(int dataType, const NiftiScaling& scaling, const void* elements, float* values,
                    std::size_t count) {
    withElementType(dataType, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const T* source = static_cast<const T*>(elements);
        if (!scaling.scaled()) {
            for (std::size_t i = 0; i < count; ++i) {
                values[i] = decodedUnscaled(source[i]);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                values[i] = decodedScaled(source[i], scaling);
            }
        }
    });
}

bool encodeElements(int dataType, const NiftiScaling& scaling, const float* values, void* elements,
                    std::size_t count) {
    bool held = true;
    withElementType(dataType, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        held = encodeAll(scaling, values, static_cast<T*>(elements), count);
    });
    return held;
}

void zeroNonFinite(int dataType, void* elements, std::size_t count) {
    const auto zero = [count](auto* values) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!std::isfinite(values[i])) {
                values[i] = 0;
            }
        }
    };
    if (dataType == DT_FLOAT32) {
        zero(static_cast<float*>(elements));
    } else if (dataType == DT_FLOAT64) {
        zero(static_cast<double*>(elements));
    }
}

bool holdsAll(int dataType, const NiftiScaling& scaling, const float* values, std::size_t count) {
    bool held = true;
    withElementType(dataType, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        if constexpr (!std::is_floating_point_v<T>) {
            for (std::size_t i = 0; i < count && held; ++i) {
                const double raw =
                    scaling.scaled()
                        ? (static_cast<double>(values[i]) - scaling.intercept) / scaling.slope
                        : static_cast<double>(values[i]);
                roundedElement<T>(raw, held);
            }
        }
    });
    return held;
}

}  // namespace pendra
