// The normalised cross-correlation from running sums.
#include "correlationsums.h"

#include <cmath>

double CorrelationSums::ncc() const {
    if (n < 2.0) {
        return 0.0;
    }
    const double covariance = sab - sa * sb / n;
    const double denominator = std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
    // A NaN denominator, from rounding below zero under the root, also fails this test and gives
    // 0.
    return denominator > 0.0 ? covariance / denominator : 0.0;
}
