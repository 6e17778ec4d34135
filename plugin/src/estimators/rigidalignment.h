// Rigid alignment of one volume to another: the six parameters of a head
// motion (rigidmotion.h) and an intensity gain, found by Gauss-Newton on the
// squared difference
//   fixed(p) - gain * factor(p) * moving(T(p) + (0, -shift(p), 0))
// over the voxels where the smoothed fixed image is bright, from coarse to
// fine smoothing. The shift, in voxels along y of the moving grid, lets the
// moving image be a distorted one that a displacement map corrects in its
// own position; the factor is its Jacobian factor.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "rigidmotion.h"
#include "volume.h"

struct AlignmentInputs {
    const Volume<float>* fixed = nullptr;
    const Volume<float>* moving = nullptr;
    const Volume<float>* factor = nullptr;  // none: 1 everywhere
    const Volume<float>* shift = nullptr;   // none: 0 everywhere
};

struct AlignmentResult {
    RigidMotion motion;
    double gain = 1.0;
    // The NCC of the fixed image and the moved, corrected moving image over
    // the compared voxels at the finest smoothing.
    double correlation = 0.0;
};

// The smoothing widths, in voxels, from coarse to fine, and the iterations
// allowed at each.
struct AlignmentSchedule {
    std::vector<double> sigmas{2.0, 1.0};
    int iterations = 8;
};

AlignmentResult alignRigid(const AlignmentInputs& inputs, const glm::dvec3& voxelSize,
                           const RigidMotion& start,
                           const AlignmentSchedule& schedule = AlignmentSchedule());
