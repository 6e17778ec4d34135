// One level's sweep of local trials of the full estimate. The voxels are
// taken in storage order; a voxel is visited when either working image is
// brighter than 100 there, and a visited voxel tries every weight of the list:
// it resamples both images over its neighbourhood under the map plus the
// weight times the local map centred on it, and keeps the weight whose trial
// costs least. The trials leave their samples in the images, so what a later
// voxel sees (its visit test, and the neighbourhood positions whose sample
// falls outside the image along y) depends on the trials before it.
//
// That dependency is made explicit instead of being carried by the images: a
// trial's sample at a position depends only on the inputs, the map, the local
// map and the weight, so the value an image holds at a position is the sample
// of the last trial there that fell inside, which follows from which earlier
// voxels were visited. A cheap pass in storage order decides the visits; the
// trials of the visited voxels then run in parallel, each on scratch of its
// own, and read earlier voxels' samples through the visits. Maps are the same
// byte for byte for any number of threads and for both instruction sets.
#pragma once

#include <vector>

#include "estimateoptions.h"
#include "volume.h"

// The images one level's trials compare. The sweep reads them and never
// writes them: callers recompute the corrected images after every level.
struct TrialImages {
    const Volume<float>& apInput;
    const Volume<float>& paInput;
    // apInput with the level's start map applied forwards, paInput with it
    // applied in reverse: the images before the first trial.
    const Volume<float>& correctedAP;
    const Volume<float>& correctedPA;
};

// The slopes of a Jacobian-modulated trial cost: a trial with weight w
// compares AP(y + t)·(1 + t') with PA(y - t)·(1 - t'), both factors clipped
// at 0 (jacobianFactor), where t' = mapSlope + w·localSlope. mapSlope has the
// map's grid; localSlope the local map's, and it counts as 0 on the first and
// last row of the volume. The working images stay unmodulated.
struct TrialSlopes {
    const Volume<float>& mapSlope;
    const Volume<float>& localSlope;
};

// The trial costs of one voxel are computed for all weights at once; Fastest
// uses AVX2 for that where the processor has it, Portable never does. Both
// give the same bytes.
enum class TrialInstructions { Fastest, Portable };

// Where the trials under a local map of one value (the estimate task's boxes)
// take their samples from: Shared computes every position's samples once for
// a block of voxels, which is possible because they do not depend on the voxel
// whose neighbourhood holds the position; PerVoxel resamples in every trial,
// as for any other local map. Both give the same bytes.
enum class TrialSamples { Shared, PerVoxel };

// Runs one sweep against vdm, the map at the start of the level, and returns
// the updated map: every visited voxel adds its chosen weight (the first of
// equal lowest costs under measure: SSD, or NCC negated, over its
// neighbourhood) to its own
// value, and its smoothing weight becomes 1; visits is the number of visited
// voxels. localMap has odd dimensions and weights is not empty. With slopes,
// the costs are the Jacobian-modulated ones.
Volume<float> sweepLocalTrials(const Volume<float>& vdm, const TrialImages& images, Measure measure,
                               const Volume<float>& localMap, const std::vector<float>& weights,
                               Volume<float>& smoothingWeights, long long& visits,
                               TrialInstructions instructions = TrialInstructions::Fastest,
                               const TrialSlopes* slopes = nullptr,
                               TrialSamples samples = TrialSamples::Shared);
