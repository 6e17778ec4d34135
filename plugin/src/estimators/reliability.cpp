// The agreement of a corrected pair over the head.
#include "reliability.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "assertion.h"
#include "correlationsums.h"
#include "volumegauss.h"

namespace {

// The 99th percentile of the finite values above 0, from every 5th voxel.
float brightLevel(const Volume<float>& volume) {
    std::vector<float> values;
    for (int i = 0; i < volume.size(); i += 5) {
        const float value = volume.data()[i];
        if (std::isfinite(value) && value > 0.0f) {
            values.push_back(value);
        }
    }
    if (values.empty()) {
        return 0.0f;
    }
    const std::size_t rank = static_cast<std::size_t>(0.99 * static_cast<double>(values.size()));
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    return values[rank];
}

Volume<float> finiteSmoothed(const Volume<float>& volume) {
    Volume<float> result = volume;
    for (int i = 0; i < result.size(); ++i) {
        if (!std::isfinite(result.data()[i])) {
            result.data()[i] = 0.0f;
        }
    }
    applyGauss(result, glm::dvec3(1.0), glm::ivec3(0), true);
    return result;
}

}  // namespace

Reliability assessReliability(const Volume<float>& correctedAP, const Volume<float>& correctedPA) {
    PENDRA_ASSERT(correctedAP.dimensions() == correctedPA.dimensions());
    const Volume<float> a = finiteSmoothed(correctedAP);
    const Volume<float> b = finiteSmoothed(correctedPA);
    const float bright = std::max(brightLevel(a), brightLevel(b));
    const float head = kReliabilityHeadFraction * bright;
    const float apart = kDisagreementFraction * bright;

    CorrelationSums sums;
    double disagreeing = 0.0;
    for (int i = 0; i < a.size(); ++i) {
        const double x = a.data()[i];
        const double y = b.data()[i];
        if (!(x > head || y > head)) {
            continue;
        }
        sums.add(x, y);
        if (std::fabs(x - y) > apart) {
            disagreeing += 1.0;
        }
    }
    const double n = sums.n;
    Reliability result;
    if (n >= 2.0) {
        const double ncc = sums.ncc();
        result.ncc = std::isfinite(ncc) ? ncc : 0.0;
        result.disagreement = disagreeing / n;
    }
    char text[200];
    if (n < 2.0) {
        result.reason = "the corrected images hold no head to compare.";
    } else if (result.ncc < kLeastTrustedNCC) {
        std::snprintf(text, sizeof text,
                      "the corrected images agree with an NCC of only %.3f over the head "
                      "(at least %.2f expected).",
                      result.ncc, kLeastTrustedNCC);
        result.reason = text;
    } else if (result.disagreement > kMostTrustedDisagreement) {
        std::snprintf(text, sizeof text,
                      "the corrected images still disagree in %.1f %% of the head (at most "
                      "%.0f %% expected).",
                      100.0 * result.disagreement, 100.0 * kMostTrustedDisagreement);
        result.reason = text;
    }
    result.reliable = result.reason.empty();
    return result;
}
