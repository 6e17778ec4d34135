// Jacobian factors of a correction along y.
#include "jacobian.h"

#include "assertion.h"
#include "parallel.h"
#include "volumegauss.h"

namespace {

// Voxels per parallel task of the multiplication.
constexpr int kVoxelsPerTask = 1 << 14;

}  // namespace

Volume<float> mapSlope(const Volume<float>& vdm) {
    return getSimpleYDerivative(vdm);
}

// Computes the slope afresh on each call; with a slope already at hand, multiplyByJacobianOfSlope
// gives the same result without the derivative.
void multiplyByJacobian(Volume<float>& corrected, const Volume<float>& vdm, bool reverse) {
    PENDRA_ASSERT(corrected.dimensions() == vdm.dimensions());
    multiplyByJacobianOfSlope(corrected, mapSlope(vdm), reverse);
}

void multiplyByJacobianOfSlope(Volume<float>& corrected, const Volume<float>& slope, bool reverse) {
    PENDRA_ASSERT(corrected.dimensions() == slope.dimensions());
    const float* slopes = slope.data();
    float* values = corrected.data();
    // Each voxel depends only on its own value and slope, so the tasks may run in any order.
    parallel::forRange(corrected.size(), kVoxelsPerTask, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            // The product replaces the value, so a second call applies the factor again.
            values[i] *= jacobianFactor(slopes[i], reverse);
        }
    });
}
