// The trial kernels of a sweep of local trials, portable: the costs of every
// weight's trial at one visited voxel, from samples taken per voxel or from
// samples that a block of voxels shares. trialkernelsavx2.h holds their AVX2
// twins, which give the same bytes. The measure is a template argument, so
// the driver chooses it once per level.
#pragma once

#include <vector>

#include "estimateoptions.h"
#include "trialvisits.h"

namespace local_trials {

// Per-thread scratch of the trials of one voxel: its neighbourhood, the
// samples of one position for every weight (portable) or the samples that
// carry from one group of weights into the next (AVX2), and every weight's sums.
struct TrialScratch {
    explicit TrialScratch(const Level& level);

    void clearSums();

    std::vector<TrialVoxel> neighbourhood;
    std::vector<float> samples[2];
    std::vector<float> carried[2];
    // SSD: the sum of squared differences per weight. NCC: per weight the
    // sums of a, a², b, b² and ab, in this order.
    std::vector<double> squares;
    std::vector<float> sums[5];
    std::vector<double> costs;
};

// One row of a voxel's neighbourhood over shared samples: count consecutive
// entries from samples on, AP's weights and then PA's in each, with the
// modulated cost's slopes (zeros on the first and last row of the volume).
// Without slopes, or when shared samples carry their factors, no slopes.
struct SharedRow {
    const float* samples;
    int count;
    const float* mapSlope;
    const float* localSlope;
};

// Per-thread scratch of one voxel's trials over shared samples: its rows,
// and copies of the rows where it supplies leading samples itself.
struct SharedTrialScratch {
    explicit SharedTrialScratch(const Level& level) {
        const glm::ivec3 box = 2 * level.half + 1;
        rows.resize(static_cast<std::size_t>(box.y * box.z));
        own.resize(static_cast<std::size_t>(box.x * box.y * box.z) * 2 * level.weightCount +
                   kLanes);
        zeros.resize(static_cast<std::size_t>(box.x), 0.0f);
    }

    std::vector<SharedRow> rows;
    int rowCount = 0;
    std::vector<float> own;
    std::vector<float> zeros;
};

// The neighbourhood of a voxel, clipped to the volume, x innermost.
void collectNeighbourhood(const Level& level, glm::ivec3 centre, std::vector<TrialVoxel>& voxels);

// What a weight whose row falls outside leaves at a position: the sample of
// the weight before it, or for the first weight the value that earlier
// voxels left there.
float carriedSample(const Level& level, const Visits& visits, glm::ivec3 centre,
                    const TrialVoxel& voxel, Image image, const float* samples, int k);

// The Jacobian-modulated cost compares the samples times their factors
// under each weight's slope; the images keep the samples themselves.
void modulateSamples(const Level& level, float mapSlope, float localSlope, float* a, float* b);

// Every weight's sums over the neighbourhood in scratch, position after
// position: every weight's samples and then every weight's sums.
template <Measure measure>
void evaluateTrialsPortable(const Level& level, const Visits& visits, glm::ivec3 centre,
                            TrialScratch& scratch);

// Every weight's sums over the rows of shared samples in sharedScratch, in
// the order of the rows.
template <Measure measure>
void sumSharedPortable(const Level& level, const SharedTrialScratch& shared, TrialScratch& scratch);

// Every weight's sample at one position of one image for shared use, the
// carried ones as the trials carry them; returns the number of leading
// weights whose rows fall outside. When no row falls inside, no trial ever
// writes the position, and every weight carries the corrected image.
int fillSharedSamplesPortable(const Level& level, const TrialVoxel& voxel, Image image,
                              float* samples);

// The costs from every weight's sums over a neighbourhood of count positions,
// into scratch.costs: SSD, or NCC negated.
template <Measure measure>
void finishCosts(const Level& level, int positions, TrialScratch& scratch);

}  // namespace local_trials
