// One level's sweep of local trials, the parallel driver: a pass in storage
// order decides the visits (trialvisits.h), and the trials of the visited
// voxels follow it in parallel, each task on scratch of its own. The costs of
// one voxel's trials come from the trial kernels (trialkernels.h, and their
// AVX2 twins in trialkernelsavx2.h), which a variant of the cost replaces;
// what a trial leaves in the images (lastTrialSample and the samples it
// carries) stays as it is. Under a local map of one value (the estimate
// task's boxes) the trials of a block of voxels share their samples
// (sharedsamples.h); a variant of the cost changes both paths alike.
#include "localtrials.h"

#include <algorithm>
#include <cstddef>

#include "assertion.h"
#include "parallel.h"
#include "processor.h"
#include "sharedsamples.h"
#include "trialkernelsavx2.h"

namespace {

using namespace local_trials;

constexpr float kVisitedWeight = 1.0f;
// Visited voxels per parallel task: enough to amortise the task's scratch.
constexpr int kVoxelsPerTask = 32;

// The costs of every weight's trial at one visited voxel, into scratch.costs:
// SSD, or NCC negated, of the two images over the neighbourhood in list
// order, each weight's sums kept apart and in that order.
template <bool useAVX2, Measure measure>
void evaluateTrials(const Level& level, const Visits& visits, glm::ivec3 centre,
                    TrialScratch& scratch) {
    collectNeighbourhood(level, centre, scratch.neighbourhood);
    scratch.clearSums();
#if defined(__x86_64__)
    if constexpr (useAVX2) {
        const bool modulated = level.mapSlope != nullptr;
        modulated ? evaluateTrialsAVX2<measure, true>(level, visits, centre, scratch)
                  : evaluateTrialsAVX2<measure, false>(level, visits, centre, scratch);
    } else {
        evaluateTrialsPortable<measure>(level, visits, centre, scratch);
    }
#else
    evaluateTrialsPortable<measure>(level, visits, centre, scratch);
#endif
    finishCosts<measure>(level, static_cast<int>(scratch.neighbourhood.size()), scratch);
}

// evaluateTrials over the samples that the voxel's segment shares.
template <bool useAVX2, Measure measure>
void evaluateSharedTrials(const Level& level, const Visits& visits, glm::ivec3 centre,
                          const SharedSamples& shared, SharedTrialScratch& sharedScratch,
                          TrialScratch& scratch) {
    const int positions = gatherSharedRows(level, visits, centre, shared, sharedScratch);
    scratch.clearSums();
#if defined(__x86_64__)
    if constexpr (useAVX2) {
        const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
        modulated ? sumSharedAVX2<measure, true>(level, sharedScratch, scratch)
                  : sumSharedAVX2<measure, false>(level, sharedScratch, scratch);
    } else {
        sumSharedPortable<measure>(level, sharedScratch, scratch);
    }
#else
    sumSharedPortable<measure>(level, sharedScratch, scratch);
#endif
    finishCosts<measure>(level, positions, scratch);
}

// The first lowest cost; a later cost replaces the choice only when strictly
// lower, so a NaN never replaces and a NaN first cost is never replaced.
std::size_t indexOfFirstLowest(const std::vector<double>& costs) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < costs.size(); ++i) {
        if (costs[i] < costs[chosen]) {
            chosen = i;
        }
    }
    return chosen;
}

// The trials of a voxel read only the visits of the voxels before it, so
// they start as soon as the pass in storage order has passed it.
// Returns the number of visits.
template <bool useAVX2, Measure measure>
int runSweep(const Level& level, float* updated, float* smoothing) {
    const int count = level.dims.x * level.dims.y * level.dims.z;
    Visits visits(count);
    const auto choose = [&](int index, const TrialScratch& scratch) {
        smoothing[index] = kVisitedWeight;
        updated[index] = level.weights[indexOfFirstLowest(scratch.costs)] + updated[index];
    };
    if (!level.uniformLocal) {
        parallel::forProducedRange(
            [&](const parallel::ReadyItems& ready) {
                decideVisits(level, visits,
                             [&](int rows) { ready(visits.visitedBefore(rows * level.dims.x)); });
            },
            kVoxelsPerTask,
            [&](int begin, int end) {
                TrialScratch scratch(level);
                for (int n = begin; n < end; ++n) {
                    const int index = visits.visitedIndex(n);
                    evaluateTrials<useAVX2, measure>(level, visits, positionOf(level, index),
                                                     scratch);
                    choose(index, scratch);
                }
            });
        return visits.visitedBefore(count);
    }
    const Segments segments(level);
    parallel::forProducedRange(
        [&](const parallel::ReadyItems& ready) {
            decideVisitsOfUniformLocal(level, visits,
                                       [&](int rows) { ready(segments.decided(rows)); });
        },
        1,
        [&](int begin, int end) {
            TrialScratch scratch(level);
            SharedTrialScratch sharedScratch(level);
            SharedSamples shared(level);
            for (int segment = begin; segment < end; ++segment) {
                const glm::ivec3 first = segments.first(segment);
                const glm::ivec3 last = segments.end(segment);
                shared.compute<useAVX2>(level, visits, first, last);
                forEachVisited(level, visits, first, last, [&](int index) {
                    evaluateSharedTrials<useAVX2, measure>(level, visits, positionOf(level, index),
                                                           shared, sharedScratch, scratch);
                    choose(index, scratch);
                });
            }
        });
    return visits.visitedBefore(count);
}

bool hasOddDimensions(const Volume<float>& localMap) {
    return localMap.nx() % 2 == 1 && localMap.ny() % 2 == 1 && localMap.nz() % 2 == 1;
}

}  // namespace

Volume<float> sweepLocalTrials(const Volume<float>& vdm, const TrialImages& images, Measure measure,
                               const Volume<float>& localMap, const std::vector<float>& weights,
                               Volume<float>& smoothingWeights, long long& visits,
                               TrialInstructions instructions, const TrialSlopes* slopes,
                               TrialSamples samples) {
    const glm::ivec3 dims = vdm.dimensions();
    PENDRA_ASSERT(images.apInput.dimensions() == dims && images.paInput.dimensions() == dims);
    PENDRA_ASSERT(images.correctedAP.dimensions() == dims &&
                  images.correctedPA.dimensions() == dims);
    PENDRA_ASSERT(smoothingWeights.dimensions() == dims);
    PENDRA_ASSERT(!weights.empty());
    PENDRA_ASSERT(hasOddDimensions(localMap));

    if (slopes != nullptr) {
        PENDRA_ASSERT(slopes->mapSlope.dimensions() == dims &&
                      slopes->localSlope.dimensions() == localMap.dimensions());
    }
    Level level = makeLevel(vdm, images, localMap, weights);
    if (slopes != nullptr) {
        level.mapSlope = slopes->mapSlope.data();
        level.localSlope = slopes->localSlope.data();
        level.flatLocalSlope =
            std::all_of(level.localSlope, level.localSlope + slopes->localSlope.size(),
                        [](float slope) { return slope == 0.0f; });
    }
    level.uniformLocal = level.uniformLocal && samples == TrialSamples::Shared;
    level.flatLocalSlope = level.flatLocalSlope && level.uniformLocal;
    // The copy of the map runs over slices in parallel, which spreads its
    // first touch over the threads.
    Volume<float> newMap(dims);
    const std::size_t slice = static_cast<std::size_t>(dims.x) * dims.y;
    parallel::forRange(dims.z, 1, [&](int zBegin, int zEnd) {
        std::copy(vdm.data() + zBegin * slice, vdm.data() + zEnd * slice,
                  newMap.data() + zBegin * slice);
    });
    // The instruction set and the measure are chosen here, once for the level.
    const bool useAVX2 = instructions == TrialInstructions::Fastest && processor::hasAVX2();
    float* updated = newMap.data();
    float* smoothing = smoothingWeights.data();
    if (measure == Measure::SSD) {
        visits = useAVX2 ? runSweep<true, Measure::SSD>(level, updated, smoothing)
                         : runSweep<false, Measure::SSD>(level, updated, smoothing);
    } else {
        visits = useAVX2 ? runSweep<true, Measure::NCC>(level, updated, smoothing)
                         : runSweep<false, Measure::NCC>(level, updated, smoothing);
    }
    return newMap;
}
