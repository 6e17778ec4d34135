// The volumes of one project made into the one image an estimate compares:
// each usable volume aligned rigidly to a reference volume and resampled onto
// it, then averaged voxel by voxel, robustly against a value that one volume
// alone holds. A volume that is blank, constant, mostly not a number, or whose
// correlation with the others stays below kLeastVolumeCorrelation is left
// out.
#pragma once

#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "rigidmotion.h"
#include "volume.h"

// A volume whose NCC with the voxel-wise median of the aligned volumes (with
// the reference alone when there are fewer than three) is below this, over
// the head, is left out as far from the others.
constexpr double kLeastVolumeCorrelation = 0.5;
// A volume more than this fraction of whose voxels are not finite is left out.
constexpr double kMostNotANumber = 0.5;

enum class VolumeProblem {
    None,
    Blank,             // every finite value is 0
    Constant,          // every finite value is the same, not 0
    MostlyNotANumber,  // more than kMostNotANumber of the voxels are NaN or infinite
    FarFromOthers,     // correlation below kLeastVolumeCorrelation
};

// "blank", "constant", "mostly NaN", "far from the other volumes (NCC 0.31)".
std::string problemText(VolumeProblem problem, double correlation);

// What became of one volume.
struct VolumeVerdict {
    int index = 0;
    VolumeProblem problem = VolumeProblem::None;
    // The NCC with the others (see kLeastVolumeCorrelation); 1 for the
    // reference and for a volume that is alone.
    double correlation = 1.0;
    // Its head motion relative to the reference (zero for the reference).
    RigidMotion motion;
};

struct VolumeAverage {
    // Empty when no volume is usable.
    Volume<float> average;
    // The volume the others were aligned to; -1 when none is usable.
    int reference = -1;
    // One entry per volume, in index order.
    std::vector<VolumeVerdict> verdicts;
};

// The problem of a volume on its own (blank, constant, mostly NaN), or None.
VolumeProblem volumeProblem(const Volume<float>& volume);

// The average of the usable volumes (all of the same dimensions) of voxel
// size voxelSize (mm). The reference is the preferred volume when it is usable
// and agrees with the others, else the first usable one after it (counting
// on from the start when the end is reached).
VolumeAverage averageVolumes(const std::vector<Volume<float>>& volumes, int preferred,
                             const glm::dvec3& voxelSize);

// The voxel-wise robust mean of equally sized volumes: with three or more the
// values far from the voxel's median (more than three robust standard
// deviations of all the volumes' differences from their medians) are given
// less weight; NaN and infinite values are left out, and a voxel without any
// finite value is 0.
Volume<float> robustMean(const std::vector<const Volume<float>*>& volumes);
