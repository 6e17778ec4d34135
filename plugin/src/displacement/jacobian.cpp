// Jacobian factors of a correction along y.
#include "jacobian.h"

#include "assertion.h"
#include "volumegauss.h"

Volume<float> mapSlope(const Volume<float>& vdm) {
    return getSimpleYDerivative(vdm);
}

void multiplyByJacobian(Volume<float>& corrected, const Volume<float>& vdm, bool reverse) {
    PENDRA_ASSERT(corrected.dimensions() == vdm.dimensions());
    const Volume<float> slope = mapSlope(vdm);
    const float* slopes = slope.data();
    float* values = corrected.data();
    const int count = corrected.size();
    for (int i = 0; i < count; ++i) {
        values[i] *= jacobianFactor(slopes[i], reverse);
    }
}
