// The intensity change of a correction along y. A map d that compresses the
// rows of one acquisition stretches those of the other: corrected forwards, an
// image shows the undistorted intensity divided by 1 + d', corrected in
// reverse divided by 1 - d', where d' is the y-derivative of d. Multiplying by
// that factor, the Jacobian of the position mapping, restores the intensity.
#pragma once

#include <algorithm>

#include "volume.h"

// The Jacobian factor for a map slope: 1 + slope forwards, 1 - slope in
// reverse, clipped at 0 (a slope beyond -1 folds the mapping, and an image
// never takes negative intensities).
inline float jacobianFactor(float slope, bool reverse) {
    const float factor = reverse ? 1.0f - slope : 1.0f + slope;
    return std::max(factor, 0.0f);
}

// The y-derivative of a map that the factors use: the central difference,
// 0 on the first and the last row of every column (as getSimpleYDerivative).
Volume<float> mapSlope(const Volume<float>& vdm);

// Multiplies every voxel of an image corrected by vdm (forwards, or in reverse
// with the flag) by its Jacobian factor. The image and the map must have the
// same dimensions.
void multiplyByJacobian(Volume<float>& corrected, const Volume<float>& vdm, bool reverse);

// The same with the map's slope (mapSlope) given, so that the two images of a
// pair share it.
void multiplyByJacobianOfSlope(Volume<float>& corrected, const Volume<float>& slope, bool reverse);
