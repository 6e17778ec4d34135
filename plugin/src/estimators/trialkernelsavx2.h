// The AVX2 twins of the portable trial kernels (trialkernels.h), for x86-64
// processors that have AVX2 (processor::hasAVX2); they give the same bytes.
#pragma once

#include "trialkernels.h"

#if defined(__x86_64__)

namespace local_trials {

// evaluateTrialsPortable, a group of eight weights after group, position
// after position, each lane summing its own weight's terms in position order
// in registers. modulated: the terms are those of the samples times their
// Jacobian factors, with the operations of modulateSamples.
template <Measure measure, bool modulated>
__attribute__((target("avx2"))) void evaluateTrialsAVX2(const Level& level, const Visits& visits,
                                                        glm::ivec3 centre, TrialScratch& scratch);

// sumSharedPortable, two groups of eight weights at a time.
template <Measure measure, bool modulated>
__attribute__((target("avx2"))) void sumSharedAVX2(const Level& level,
                                                   const SharedTrialScratch& shared,
                                                   TrialScratch& scratch);

// fillSharedSamplesPortable with the rows and the interpolation of eight
// weights at once; group holds one position's samples for whole groups of
// weights (Level::paddedCount).
__attribute__((target("avx2"))) int fillSharedSamplesAVX2(const Level& level,
                                                          const TrialVoxel& voxel, Image image,
                                                          float* group, float* samples);

}  // namespace local_trials

#endif
