// How the report turns an image into its own drawing convention (that of
// Volume3: x towards the subject's right, y towards posterior, z towards
// superior), from the image's voxel-to-world transform: each voxel axis goes
// to the anatomical axis it lies closest to, reversed where it points the
// other way. Axial views then have anterior up and coronal and axial views
// the subject's left on the left (the neurological convention).
#pragma once

#include <array>
#include <string>

#include "slices.h"

namespace report {

// The steps of the three voxel axes in world coordinates (x right, y
// anterior, z superior, as NIfTI's qform and sform give them): columns[c]
// is the step of voxel axis c.
using AxisSteps = std::array<std::array<double, 3>, 3>;

struct Orientation {
    // Display axis d holds voxel axis voxelAxis[d], reversed when reversed[d].
    std::array<int, 3> voxelAxis = {0, 1, 2};
    std::array<bool, 3> reversed = {false, false, false};
};

Orientation orientationOf(const AxisSteps& columns);

// The volume as the report draws it: its values and voxel size moved to the
// display axes.
Volume3 reoriented(const Volume3& volume, const Orientation& orientation);

// Where voxel axis c points, or the opposite way when negative: "left",
// "right", "anterior", "posterior", "superior" or "inferior".
std::string directionOf(const AxisSteps& columns, int axis, bool negative);

// The sentence that says how the pictures are drawn, for the page: turned
// by the image's transform, or as stored (projects, which hold none).
std::string orientationNote();
std::string storedOrientationNote();

}  // namespace report
