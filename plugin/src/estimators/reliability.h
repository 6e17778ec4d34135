// How far an estimate's corrected pair can be trusted: the NCC of the two
// corrected images over the head, and the fraction of the head where they
// still disagree. A map below kLeastTrustedNCC or above
// kMostTrustedDisagreement is called unreliable.
#pragma once

#include <string>

#include "volume.h"

// The corrected images are compared over the head: the voxels where either,
// smoothed by one voxel, exceeds kHeadFraction of the larger of the two
// images' 99th percentiles (the bright tissue).
constexpr float kReliabilityHeadFraction = 0.15f;
// A head voxel disagrees where the smoothed images differ by more than this
// fraction of the bright tissue's value.
constexpr float kDisagreementFraction = 0.2f;

// On the synthetic heads of bench/motion_bench even the uncorrected pairs agree
// with an NCC near 0.9 and disagree in 4 to 8 % of the head, and a good estimate
// on a small, coarse pair may reach only 0.8: the thresholds catch a map or a
// pair that is plainly wrong, not one that is merely less accurate.
constexpr double kLeastTrustedNCC = 0.7;
constexpr double kMostTrustedDisagreement = 0.3;

struct Reliability {
    double ncc = 0.0;           // over the head; 0 when it cannot be formed
    double disagreement = 1.0;  // fraction of the head voxels, 0 to 1
    bool reliable = false;
    // Why the map is unreliable, as a sentence; empty when it is reliable.
    std::string reason;
};

// correctedAP and correctedPA: the pair corrected by the map (and moved onto
// one grid), as the estimate compares them.
Reliability assessReliability(const Volume<float>& correctedAP, const Volume<float>& correctedPA);
