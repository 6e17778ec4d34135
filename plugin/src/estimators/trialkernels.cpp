// The portable trial kernels: every weight's samples at a position one
// after the other, then every weight's sums, in list order.
#include "trialkernels.h"

#include <algorithm>
#include <cstddef>

#include "distance.h"
#include "jacobian.h"

namespace local_trials {

namespace {

// The samples of every weight's trial at one position of one image.
void sampleWeightsPortable(const Level& level, const Visits& visits, glm::ivec3 centre,
                           const TrialVoxel& voxel, Image image, float* samples) {
    // Columns are stored with y contiguous, which is why the samples below are read with a stride
    // of 1 from columnStart.
    const float* column = level.columns[image].get() + voxel.columnStart;
    for (int k = 0; k < level.weightCount; ++k) {
        // The weights must run in ascending order: when a weight's row falls outside,
        // carriedSample reads samples[k - 1], which has to be final by then.
        if (!sampleColumnStrictlyInside(samples[k], column, 1,
                                        trialRow(voxel, level.weights[k], kDirection[image]),
                                        level.lastRow)) {
            samples[k] = carriedSample(level, visits, centre, voxel, image, samples, k);
        }
    }
}

// Adds one position to every weight's running sums and resets nothing, so the sums must be cleared
// before another voxel's trials begin. SSD accumulates in double, the five NCC sums in float, so
// the order of the positions can affect the rounding of the result.
template <Measure measure>
void accumulatePortable(int count, const float* a, const float* b, TrialScratch& scratch) {
    if constexpr (measure == Measure::SSD) {
        double* squares = scratch.squares.data();
        for (int k = 0; k < count; ++k) {
            squares[k] += measure_terms::squaredDifference(a[k], b[k]);
        }
        return;
    }
    float* sumA = scratch.sums[0].data();
    float* sumA2 = scratch.sums[1].data();
    float* sumB = scratch.sums[2].data();
    float* sumB2 = scratch.sums[3].data();
    float* sumAB = scratch.sums[4].data();
    for (int k = 0; k < count; ++k) {
        sumA[k] += a[k];
        sumA2[k] += a[k] * a[k];
        sumB[k] += b[k];
        sumB2[k] += b[k] * b[k];
        sumAB[k] += a[k] * b[k];
    }
}

}  // namespace

TrialScratch::TrialScratch(const Level& level) {
    const std::size_t lanes = static_cast<std::size_t>(level.paddedCount());
    // The full box, before any clipping: a half of (1, 1, 1) gives 3 * 3 * 3 = 27 positions. A
    // clipped neighbourhood is never larger, so collectNeighbourhood can append without
    // reallocating.
    const std::size_t positions = static_cast<std::size_t>(
        (2 * level.half.x + 1) * (2 * level.half.y + 1) * (2 * level.half.z + 1));
    neighbourhood.reserve(positions);
    for (int image : {kAP, kPA}) {
        samples[image].resize(lanes);
        carried[image].resize(positions);
    }
    squares.resize(lanes);
    for (std::vector<float>& s : sums) {
        s.resize(lanes);
    }
    costs.resize(static_cast<std::size_t>(level.weightCount));
}

void TrialScratch::clearSums() {
    std::fill(squares.begin(), squares.end(), 0.0);
    for (std::vector<float>& s : sums) {
        std::fill(s.begin(), s.end(), 0.0f);
    }
}

// Clipping changes which voxels are visited but not how they map into the local box. With a half
// of 2 and a centre at x = 0, xx runs from 0 to 2 and toLocal.x is 2, so local columns 2 to 4 are
// read.
void collectNeighbourhood(const Level& level, glm::ivec3 centre, std::vector<TrialVoxel>& voxels) {
    voxels.clear();
    const glm::ivec3 low = glm::max(centre - level.half, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + level.half, level.dims - 1);
    const glm::ivec3 toLocal = level.half - centre;
    const int nx = level.dims.x;
    const int ny = level.dims.y;
    const bool modulated = level.mapSlope != nullptr;
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            // Two layouts meet here: the maps run along x first, the image columns along y first.
            // With nx = 4 and ny = 3, voxel (1, 2, 0) has index 2 * 4 + 1 = 9, while its column
            // starts at 1 * 3 = 3.
            const int rowStart = (zz * ny + yy) * nx;
            const int localRowStart =
                ((zz + toLocal.z) * level.ly + yy + toLocal.y) * level.lx + toLocal.x;
            const bool edgeRow = yy == 0 || yy == ny - 1;
            for (int xx = low.x; xx <= high.x; ++xx) {
                const int index = rowStart + xx;
                // Field by field in place: a voxel made on the stack and then
                // copied stalls on the copy's wide load.
                TrialVoxel& voxel = voxels.emplace_back();
                voxel.index = index;
                voxel.columnStart = (zz * nx + xx) * ny;
                voxel.row = static_cast<float>(yy);
                voxel.localValue = level.local[localRowStart + xx];
                voxel.displacement = level.map[index];
                voxel.slope = modulated ? level.mapSlope[index] : 0.0f;
                // On the first and last row a trial leaves the slope as it is, whatever its
                // weight; the map's own slope still counts there.
                voxel.localSlope =
                    modulated && !edgeRow ? level.localSlope[localRowStart + xx] : 0.0f;
            }
        }
    }
}

// Carrying chains: if weights 3 and 4 both fall outside, both end up with the sample of weight 2.
// The entries before k must therefore still be plain samples, not yet multiplied by their factors.
float carriedSample(const Level& level, const Visits& visits, glm::ivec3 centre,
                    const TrialVoxel& voxel, Image image, const float* samples, int k) {
    return k == 0 ? valueBefore(level, visits, centre, positionOf(level, voxel.index), image)
                  : samples[k - 1];
}

// Works in place. Both images share one slope per weight and differ only in the flag passed to
// jacobianFactor. With a map slope of 0.1, a local slope of 0.2 and a weight of 0.5, the slope is
// 0.2.
void modulateSamples(const Level& level, float mapSlope, float localSlope, float* a, float* b) {
    for (int k = 0; k < level.weightCount; ++k) {
        const float slope = mapSlope + level.weights[k] * localSlope;
        a[k] = a[k] * jacobianFactor(slope, false);
        b[k] = b[k] * jacobianFactor(slope, true);
    }
}

// Expects the neighbourhood to be collected and the sums cleared beforehand. The sample buffers
// hold one position at a time and are overwritten by the next.
template <Measure measure>
void evaluateTrialsPortable(const Level& level, const Visits& visits, glm::ivec3 centre,
                            TrialScratch& scratch) {
    float* apSamples = scratch.samples[kAP].data();
    float* paSamples = scratch.samples[kPA].data();
    const bool modulated = level.mapSlope != nullptr;
    for (const TrialVoxel& voxel : scratch.neighbourhood) {
        sampleWeightsPortable(level, visits, centre, voxel, kAP, apSamples);
        sampleWeightsPortable(level, visits, centre, voxel, kPA, paSamples);
        // Only after all weights are sampled, since carried samples must be taken over without the
        // factor of the weight they come from.
        if (modulated) {
            modulateSamples(level, voxel.slope, voxel.localSlope, apSamples, paSamples);
        }
        accumulatePortable<measure>(level.weightCount, apSamples, paSamples, scratch);
    }
}

template <Measure measure>
void sumSharedPortable(const Level& level, const SharedTrialScratch& shared,
                       TrialScratch& scratch) {
    const int count = level.weightCount;
    float* a = scratch.samples[kAP].data();
    float* b = scratch.samples[kPA].data();
    // With a flat local slope the shared samples are summed as they stand, without applying
    // factors here.
    const bool modulated = level.mapSlope != nullptr && !level.flatLocalSlope;
    for (int r = 0; r < shared.rowCount; ++r) {
        const SharedRow& row = shared.rows[r];
        for (int i = 0; i < row.count; ++i) {
            // Each position takes 2 * count floats. With 5 weights, position 3 starts at 30: AP in
            // 30 to 34, PA in 35 to 39.
            const float* samples = row.samples + i * 2 * count;
            if (!modulated) {
                accumulatePortable<measure>(count, samples, samples + count, scratch);
                continue;
            }
            // Modulation overwrites its input, and these samples serve other voxels too, so it
            // works on copies in the scratch.
            std::copy(samples, samples + count, a);
            std::copy(samples + count, samples + 2 * count, b);
            modulateSamples(level, row.mapSlope[i], row.localSlope[i], a, b);
            accumulatePortable<measure>(count, a, b, scratch);
        }
    }
}

// If only weights 2 and 3 of 5 fall inside, the result is 2 and weight 4 repeats weight 3. Entries
// 0 and 1 are then not usable as they are: their value depends on the visiting voxel, so the
// caller has to supply it.
int fillSharedSamplesPortable(const Level& level, const TrialVoxel& voxel, Image image,
                              float* samples) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    int leading = -1;
    for (int k = 0; k < level.weightCount; ++k) {
        if (sampleColumnStrictlyInside(samples[k], column, 1,
                                       trialRow(voxel, level.weights[k], kDirection[image]),
                                       level.lastRow)) {
            if (leading < 0) {
                leading = k;
            }
        } else if (k > 0) {
            samples[k] = samples[k - 1];
        }
    }
    // Returns 0 although no row fell inside, because every entry is filled and none is left for
    // the caller to supply.
    if (leading < 0) {
        std::fill(samples, samples + level.weightCount, level.corrected[image][voxel.index]);
        return 0;
    }
    return leading;
}

// NCC is negated so that a lower cost is better under either measure. The number of positions must
// be that of the positions actually summed, after clipping; SSD does not use it and is not
// averaged.
template <Measure measure>
void finishCosts(const Level& level, int positions, TrialScratch& scratch) {
    const float count = static_cast<float>(positions);
    for (int k = 0; k < level.weightCount; ++k) {
        if constexpr (measure == Measure::SSD) {
            scratch.costs[k] = scratch.squares[k];
        } else {
            measure_terms::CorrelationSums<float> sums;
            sums.sumA = scratch.sums[0][k];
            sums.sumA2 = scratch.sums[1][k];
            sums.sumB = scratch.sums[2][k];
            sums.sumB2 = scratch.sums[3][k];
            sums.sumAB = scratch.sums[4][k];
            scratch.costs[k] = -sums.correlation(count);
        }
    }
}

// The templates are defined in this source file, so other files can link only against the
// instantiations listed here; a further measure needs its own lines.
template void evaluateTrialsPortable<Measure::SSD>(const Level&, const Visits&, glm::ivec3,
                                                   TrialScratch&);
template void evaluateTrialsPortable<Measure::NCC>(const Level&, const Visits&, glm::ivec3,
                                                   TrialScratch&);
template void sumSharedPortable<Measure::SSD>(const Level&, const SharedTrialScratch&,
                                              TrialScratch&);
template void sumSharedPortable<Measure::NCC>(const Level&, const SharedTrialScratch&,
                                              TrialScratch&);
template void finishCosts<Measure::SSD>(const Level&, int, TrialScratch&);
template void finishCosts<Measure::NCC>(const Level&, int, TrialScratch&);

}  // namespace local_trials
