// Operations on voxel displacement maps (VDMs): a map holds, per voxel, a
// displacement in voxels along y, the phase-encoding axis. Applying a map d
// forwards gives D(x, y, z) = S(x, y + d(x, y, z), z); in reverse it uses -d.
// Besides whole-volume resampling (trilinear or cubic B-spline) the module
// resamples listed voxels under a trial change of the map, inverts maps, and
// counts and repairs folds (neighbours along y more than one voxel apart).
//
// Every apply operation writes into a destination that already has the
// source's dimensions and must not be the source itself.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "volume.h"

// Trilinear resampling of every voxel; samples that leave the volume along y
// fade to 0. Instances: float, double.
template <typename T>
void applyVdmYLinear(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm, bool reverse);

template <typename T>
void applyVdmYLinearReverse(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm);

// Cubic B-spline resampling of every voxel (coefficients outside the grid are
// 0). Instance: float.
template <typename T>
void applyVdmYSpline(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm, bool reverse);

template <typename T>
void applyVdmYSplineReverse(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm);

// The sample of one listed voxel in the fast local application: linear
// interpolation along y at row t of the column whose row 0 is column (rows
// lie nx apart). Written to out only when t lies strictly inside
// (0, lastRow), so that both neighbours exist; otherwise, and for a NaN t,
// out keeps its value. Returns whether it wrote.
template <typename T>
inline bool sampleColumnStrictlyInside(T& out, const T* column, int nx, float t, float lastRow) {
    if (t > 0.0f && t < lastRow) {
        const int below = static_cast<int>(t);
        const int above = static_cast<int>(t + 1.0f);
        const float f = t - static_cast<float>(below);
        out = f * column[above * nx] + (1.0f - f) * column[below * nx];
        return true;
    }
    return false;
}

// Resamples only the voxels in positions, along y only, under the map plus
// weight times the local map; entry i of localPositions is where entry i of
// positions reads the local map. A voxel whose sample does not lie strictly
// inside (0, ny - 1) keeps its value; unlisted voxels are never touched.
// Positions are trusted to lie inside their volumes. Instance: float.
template <typename T>
void applyVdmPlusLocalYLinearFast(Volume<T>& dst, const Volume<T>& src, const Volume<float>& vdm,
                                  const std::vector<glm::ivec3>& positions,
                                  const Volume<float>& localVdm,
                                  const std::vector<glm::ivec3>& localPositions, float weight,
                                  bool reverse);

template <typename T>
void applyVdmPlusLocalYLinearReverseFast(Volume<T>& dst, const Volume<T>& src,
                                         const Volume<float>& vdm,
                                         const std::vector<glm::ivec3>& positions,
                                         const Volume<float>& localVdm,
                                         const std::vector<glm::ivec3>& localPositions,
                                         float weight);

// The map that undoes the position mapping y -> y + d of a fold-free map,
// column by column. Rows that no pair of mapped positions brackets take the
// value of the nearest bracketed row of their column (0 if there is none), so
// that the y-derivative of the result is 0 there. Instance: float.
template <typename T>
Volume<T> invertVDM(const Volume<T>& vdm);

// Number of neighbour pairs along y whose displacements differ by more than 1.
// Instance: float.
template <typename T>
int nrOfErrorsInVDM(const Volume<T>& vdm);

// Moves every such pair 0.1 closer, pass after pass, until no column folds;
// returns the number of adjustments. Pairs with a NaN are no folds; pairs that
// an adjustment cannot narrow (infinite or huge values) are left as they are.
// Instance: float.
template <typename T>
int smoothErrors(Volume<T>& vdm);
