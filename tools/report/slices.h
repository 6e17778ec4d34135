// Views of a volume for the report: robust intensity windows, the point
// through which the slices pass, and the three orthogonal slices resampled to
// square display pixels.
#pragma once

#include <array>
#include <vector>

namespace report {

// A volume as the report sees it: values x fastest, then y, then z, and the
// voxel size in mm. x runs left to right, y from anterior (0) to posterior, z
// from inferior (0) to superior.
struct Volume3 {
    int nx = 0, ny = 0, nz = 0;
    std::array<double, 3> voxelMm = {1.0, 1.0, 1.0};
    std::vector<float> values;

    float at(int x, int y, int z) const {
        return values[(static_cast<std::size_t>(z) * ny + y) * nx + x];
    }
    bool sameGrid(const Volume3& other) const {
        return nx == other.nx && ny == other.ny && nz == other.nz;
    }
};

// The grey-value window of one or more volumes of the same kind: the given
// percentiles of all their finite values, so that a few very bright or dark
// voxels do not wash out the picture.
struct Window {
    float low = 0.0f;
    float high = 1.0f;
};
Window robustWindow(const std::vector<const Volume3*>& volumes, double lowPercentile = 0.5,
                    double highPercentile = 99.5);

// The p-th percentile (0 to 100, nearest rank) of the finite values; 0 when
// there are none.
float percentile(std::vector<float> values, double p);

enum class Plane {
    Axial,     // z fixed: x across, anterior at the top
    Coronal,   // y fixed: x across, superior at the top
    Sagittal,  // x fixed: anterior at the left, superior at the top
};
constexpr std::array<Plane, 3> kPlanes = {Plane::Axial, Plane::Coronal, Plane::Sagittal};
const char* planeName(Plane plane);

// Voxel indices (x, y, z) of the slices through the head: the voxels brighter
// than a quarter of the window's top (not the background). Without a map, the
// centre of those voxels; with a map of the same grid, the axial slice is the
// one where the head's mean |displacement| is largest, among the slices that
// hold at least half as much of the head as the largest one, so that the
// axial view shows the distortion where it is worst (the other two views stay
// central: the midline sagittal and the coronal through the middle). The
// middle of the grid when no voxel is bright.
std::array<int, 3> sliceCentre(const Volume3& volume, const Window& window,
                               const Volume3* map = nullptr);

// count indices of the plane's fixed axis spread evenly through the head
// (the voxels brighter than a quarter of the window's top), from its second
// slice to its last but one, so that every picture of a mosaic holds head;
// through the whole grid when no voxel is bright.
std::vector<int> mosaicIndices(const Volume3& volume, const Window& window, Plane plane, int count);

// The index of the plane's fixed axis in a centre.
int fixedIndex(Plane plane, const std::array<int, 3>& centre);

// A slice as displayed: values row after row from the top, each display
// pixel pixelMm wide and high.
struct Slice {
    int width = 0;
    int height = 0;
    std::vector<float> values;

    float at(int column, int row) const {
        return values[static_cast<std::size_t>(row) * width + column];
    }
};

// The slice of the plane through index (of the plane's fixed axis), resampled
// bilinearly (between voxel centres, the edge voxels repeated) to pixels of
// pixelMm.
Slice displaySlice(const Volume3& volume, Plane plane, int index, double pixelMm);

// The size of display pixels that makes the largest of the three views
// largestPixels wide or high.
double displayPixelMm(const Volume3& volume, int largestPixels);

// Where voxel coordinates land in a display slice: the display column and
// row of the centre of the voxel (x, y, z) projected onto the plane.
std::array<double, 2> displayPosition(const Volume3& volume, Plane plane, double pixelMm, double x,
                                      double y, double z);

}  // namespace report
