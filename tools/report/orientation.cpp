// The report's drawing convention from a voxel-to-world transform; see
// orientation.h.
#include "orientation.h"

#include <cmath>

namespace report {

// Settles one pair of axes per round, so three rounds give a permutation even for an oblique
// image, where two voxel axes may lean towards the same world axis. A voxel axis 0 with step (-2,
// 0, 0) goes to display axis 0, reversed.
Orientation orientationOf(const AxisSteps& columns) {
    // Greedily the largest remaining component: each voxel axis to one world
    // axis, and each world axis to one voxel axis.
    Orientation orientation;
    std::array<bool, 3> voxelUsed = {false, false, false};
    std::array<bool, 3> worldUsed = {false, false, false};
    for (int round = 0; round < 3; ++round) {
        int bestVoxel = -1, bestWorld = -1;
        // Below any magnitude, so a component of zero can still be chosen and the last axes are
        // paired too.
        double best = -1.0;
        for (int c = 0; c < 3; ++c) {
            for (int w = 0; w < 3; ++w) {
                // The strict comparison keeps the first of equal components: the lower voxel axis,
                // then the lower world axis.
                if (!voxelUsed[c] && !worldUsed[w] && std::fabs(columns[c][w]) > best) {
                    best = std::fabs(columns[c][w]);
                    bestVoxel = c;
                    bestWorld = w;
                }
            }
        }
        voxelUsed[bestVoxel] = worldUsed[bestWorld] = true;
        orientation.voxelAxis[bestWorld] = bestVoxel;
        // The signed step is read again because the search compared magnitudes only.
        const double step = columns[bestVoxel][bestWorld];
        // Display y runs towards posterior, against the world's y.
        orientation.reversed[bestWorld] = bestWorld == 1 ? step > 0.0 : step < 0.0;
    }
    return orientation;
}

Volume3 reoriented(const Volume3& volume, const Orientation& orientation) {
    const std::array<int, 3> in = {volume.nx, volume.ny, volume.nz};
    Volume3 out;
    std::array<int, 3> extents{};
    for (int d = 0; d < 3; ++d) {
        // Extents and voxel sizes move together, so each display axis keeps the spacing of the
        // voxel axis it shows.
        extents[d] = in[orientation.voxelAxis[d]];
        out.voxelMm[d] = volume.voxelMm[orientation.voxelAxis[d]];
    }
    out.nx = extents[0];
    out.ny = extents[1];
    out.nz = extents[2];
    out.values.resize(volume.values.size());
    // The loops run x fastest, then y, then z, so a running index fills the output in order.
    std::size_t index = 0;
    std::array<int, 3> voxel{};
    for (int z = 0; z < out.nz; ++z) {
        for (int y = 0; y < out.ny; ++y) {
            for (int x = 0; x < out.nx; ++x) {
                const int display[3] = {x, y, z};
                for (int d = 0; d < 3; ++d) {
                    // With an extent of 64, a reversed axis reads voxel 63 for display position 0.
                    // voxelAxis has to be a permutation, or one of the three voxel indices would
                    // never be set.
                    voxel[orientation.voxelAxis[d]] =
                        orientation.reversed[d] ? extents[d] - 1 - display[d] : display[d];
                }
                out.values[index++] = volume.at(voxel[0], voxel[1], voxel[2]);
            }
        }
    }
    return out;
}

std::string directionOf(const AxisSteps& columns, int axis, bool negative) {
    static const char* const names[3][2] = {
        {"right", "left"}, {"anterior", "posterior"}, {"superior", "inferior"}};
    // Looks at this voxel axis alone, without the one-to-one pairing of orientationOf, so for a
    // strongly oblique image the two can name different world axes. Equal components keep the
    // lower world axis.
    int world = 0;
    for (int w = 1; w < 3; ++w) {
        if (std::fabs(columns[axis][w]) > std::fabs(columns[axis][world])) {
            world = w;
        }
    }
    // The inequality flips the sign when negative is set: a step of -2 along x is "left", and
    // "right" with negative.
    const bool positive = (columns[axis][world] > 0.0) != negative;
    return names[world][positive ? 0 : 1];
}

std::string orientationNote() {
    return "Drawn from the image's voxel-to-world transform: axial views with anterior up, "
           "coronal and sagittal views with superior up, sagittal views with anterior on the "
           "left, and the subject's left on the left of axial and coronal views (neurological "
           "convention). Slices are counted from the subject's left (x), anterior (y) and "
           "inferior (z).";
}

std::string storedOrientationNote() {
    return "Drawn as the images store their voxels, which hold no orientation: x across every "
           "view, y (the projects' anterior to posterior) down the axial views, z up the coronal "
           "and sagittal views.";
}

}  // namespace report
