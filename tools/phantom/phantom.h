// Synthetic head phantom: an AP/PA EPI pair acquired through a known, smooth,
// susceptibility-like displacement along y (the phase-encoding axis), with the
// true displacement and the object mask. Shared by the pendra command, the
// benchmarks and the tests.
//
// Conventions (those of the correction): the row at true position y appears in
// the AP image at y + d(y) and in the PA image at y - d(y), its intensity
// divided by the local stretch, so that
//   corrected_AP(x, y, z) = AP(x, y + d(x, y, z), z)
//   corrected_PA(x, y, z) = PA(x, y - d(x, y, z), z)
// restore the undistorted object. Anatomy: x runs left to right, y from
// anterior (y = 0) to posterior, z from inferior (z = 0) to superior.
//
// With a head motion the PA image is acquired of the head moved rigidly: the
// point at AP position r (millimetres) lies at R (r - c) + c + t in the PA
// scan, c the centre of the grid, R the rotation about x, then about y, then
// about z, and the field moves with the head; the distortion still acts along
// the grid's y axis of the PA image.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace phantom {

// The head's position in the PA scan relative to the AP scan.
struct HeadMotion {
    float translation[3] = {0.0f, 0.0f, 0.0f};  // mm along x, y, z
    float rotation[3] = {0.0f, 0.0f, 0.0f};     // degrees about x, y, z, in that order
};

struct Options {
    int nx = 96, ny = 96, nz = 64;
    float maxDisplacement = 5.0f;  // largest |displacement| in voxels
    float noiseLevel = 0.01f;      // noise SD as a fraction of the brightest tissue value
    std::uint32_t seed = 1;
    // 0: the standard head and field. Any other value varies, reproducibly,
    // the head's size and position in the field of view (it may be lowered so
    // that the inferior frontal field peaks near or below the first slice)
    // and the position, width and strength of every field source.
    std::uint32_t geometry = 0;
    // The steepest displacement difference between neighbouring rows that is
    // accepted; below 1, so that the acquisition never folds.
    float maxSlope = 0.6f;
    HeadMotion paMotion;
    // 1: the tissue at every voxel centre. n > 1: the mean over n^3 points
    // of the voxel, so that a moved head keeps its partial volumes.
    int supersampling = 1;
    // Strong-field and edge cases. The field sources' widths are multiplied
    // by fieldWidthScale (above 1: a broader field, so larger peaks stay
    // below the slope limit).
    float fieldWidthScale = 1.0f;
    // When finite, the head is raised or lowered so that the field is
    // strongest at this slice (0: the first slice, -1: just below it).
    float fieldPeakSlice = std::numeric_limits<float>::quiet_NaN();
    // The head's centre moved along y by this many voxels after the geometry
    // is chosen (negative: anterior, where the frontal field pushes the PA
    // image's signal out of the field of view).
    float headShiftY = 0.0f;
    // Signal lost in the AP image only where the field rises fastest along y
    // (the echo shift of one blip): the AP object is darkened by up to this
    // fraction at the steepest rise, so the two images no longer hold the
    // same signal.
    float apDropout = 0.0f;
};

struct Pair {
    int nx = 0, ny = 0, nz = 0;
    float voxelSize[3] = {2.5f, 2.5f, 2.5f};  // mm: InplaneResolutionX/Y, SliceThickness (gap 0)
    std::vector<float> ap, pa;                // acquired images, x fastest: (z*ny + y)*nx + x
    std::vector<float> displacement;          // true VDM d in voxels along y
    std::vector<std::uint8_t> mask;           // 1 inside the object
    // The true map of the PA image on its own grid (the field of the moved
    // head): corrected_PA(x, y, z) = PA(x, y - paDisplacement(x, y, z), z).
    // Equal to displacement without motion.
    std::vector<float> paDisplacement;
};

// Throws std::invalid_argument when a size is outside 8 to 1024, the grid has
// more than 2^26 voxels, a level is negative or not finite, the slope limit is
// not in (0, 1), a motion is not finite, the supersampling is not 1 to 8, the
// width scale is not positive, the dropout not in [0, 1), or the displacement
// is so large for the grid that the acquisition would fold.
Pair makePair(const Options& options);

}  // namespace phantom
