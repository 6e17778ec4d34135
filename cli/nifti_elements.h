// The voxels of a NIfTI image as floats: the stored elements of every real
// scalar type, converted with the header's scaling (value = element x slope
// + intercept) in both directions. Integer elements take the nearest value,
// ties to even, clamped to the type's range. The arithmetic is in double
// precision; unscaled data (the usual case) converts exactly, as a single
// rounding of the element to float and of the float to the element.
#pragma once

#include <nifti2_io.h>

#include <cstddef>

namespace pendra {

struct NiftiScaling {
    double slope = 1.0;
    double intercept = 0.0;
    bool scaled() const { return slope != 1.0 || intercept != 0.0; }
};

// A slope of 0 (or a slope or intercept that is not finite) means the data
// is not scaled.
NiftiScaling scalingOf(const nifti_image& image);

// Whether dataType is an integer or floating-point type of one component.
bool isRealScalarType(int dataType);

// Converts count elements of dataType (in the machine's byte order) to
// values.
void decodeElements(int dataType, const NiftiScaling& scaling, const void* elements, float* values,
                    std::size_t count);

// Converts count values to elements of dataType. Returns whether the type
// held every value: finite, and in range once rounded (always true for
// floating types). A value it does not hold is stored clamped (NaN as 0).
bool encodeElements(int dataType, const NiftiScaling& scaling, const float* values, void* elements,
                    std::size_t count);

// Sets the floating-point elements that are not finite to 0, as the NIfTI
// library does when it reads an image's data (integer types are left as
// they are).
void zeroNonFinite(int dataType, void* elements, std::size_t count);

// Whether encodeElements would hold every one of the values.
bool holdsAll(int dataType, const NiftiScaling& scaling, const float* values, std::size_t count);

}  // namespace pendra
