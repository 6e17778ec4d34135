// The agreement of a corrected pair over the head.
#include "reliability.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

#include "assertion.h"
#include "correlationsums.h"
#include "parallel.h"
#include "rankedvalue.h"
#include "volumegauss.h"

namespace {

// Scores how well two corrected images match and turns the score into a verdict with a reason.
// Both images are cleaned of non-finite values and smoothed, then one brightness level, the larger
// of the two, sets which voxels are compared and how far they may differ. A single pass over those
// voxels gathers the correlation and the count of disagreements, and the two figures are then held
// against their limits in turn.
constexpr int kElementsPerTask = 1 << 14;
// The bright level is taken from every kSampleStep-th voxel.
constexpr int kSampleStep = 5;

// The 99th percentile of the finite values above 0, from every
// kSampleStep-th voxel.
float brightLevel(const Volume<float>& volume) {
    const SampledValues sample(volume.size(), kSampleStep, [&](int i, std::vector<float>& values) {
        const float value = volume.data()[i];
        if (std::isfinite(value) && value > 0.0f) {
            values.push_back(value);
        }
    });
    const std::size_t count = sample.size();
    // An image without a positive finite sample gives level 0, so the other image alone sets the
    // thresholds.
    if (count == 0) {
        return 0.0f;
    }
    // The truncated rank stays below count: 250 values give rank 247, a single value rank 0.
    return valueAtRank(sample.ranges(),
                       static_cast<std::size_t>(0.99 * static_cast<double>(count)));
}

// Both images with NaN and infinite values as 0, smoothed by one voxel side
// by side.
std::vector<Volume<float>> finiteSmoothed(const Volume<float>& a, const Volume<float>& b) {
    std::vector<Volume<float>> finite;
    for (const Volume<float>* volume : {&a, &b}) {
        Volume<float> copy(volume->dimensions());
        parallel::forRange(copy.size(), kElementsPerTask, [&](int first, int end) {
            for (int i = first; i < end; ++i) {
                const float value = volume->data()[i];
                // A NaN left in place would spread to its neighbours in the smoothing.
                copy.data()[i] = std::isfinite(value) ? value : 0.0f;
            }
        });
        finite.push_back(std::move(copy));
    }
    return getAppliedGauss<float>({&finite[0], &finite[1]}, glm::dvec3(1.0), glm::ivec3(0));
}

}  // namespace

Reliability assessReliability(const Volume<float>& correctedAP, const Volume<float>& correctedPA) {
    PENDRA_ASSERT(correctedAP.dimensions() == correctedPA.dimensions());
    const std::vector<Volume<float>> smoothed = finiteSmoothed(correctedAP, correctedPA);
    const Volume<float>& a = smoothed[0];
    const Volume<float>& b = smoothed[1];
    const float bright = std::max(brightLevel(a), brightLevel(b));
    // With a bright level of 1000, voxels above 150 in either image are compared, and a difference
    // above 200 counts as disagreement.
    const float head = kReliabilityHeadFraction * bright;
    const float apart = kDisagreementFraction * bright;

    CorrelationSums sums;
    double disagreeing = 0.0;
    for (int i = 0; i < a.size(); ++i) {
        const double x = a.data()[i];
        const double y = b.data()[i];
        // One bright side is enough, so tissue present in only one image counts against the pair.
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
        // A NaN would slip through the less-than test below; as 0 it fails it.
        result.ncc = std::isfinite(ncc) ? ncc : 0.0;
        result.disagreement = disagreeing / n;
    }
    char text[200];
    if (n < 2.0) {
        // The first failing test gives the reason, so a low NCC hides a high disagreement.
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
    // The verdict rests on the reason alone, so a further test must set a non-empty one to fail
    // the map.
    result.reliable = result.reason.empty();
    return result;
}
