/*
 * Turns a volume into what the report draws: a grey window, the slices to show and their pixels. A
 * caller first gets a Window from robustWindow, whose top then decides which voxels count as head
 * in sliceCentre and mosaicIndices. The indices they choose go to displaySlice, together with a
 * pixel size from displayPixelMm. displayPosition applies the same geometry the other way, so
 * marks land on the picture if it is given the same plane and pixel size. No state is kept between
 * calls, and axesOf is the one place that defines how a plane lies in the volume.
 */
#include "slices.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace report {
namespace {

// The axes of the display: which volume axis runs across (u) and down (v),
// and whether down runs against the axis (superior at the top).
struct Axes {
    int across;
    int down;
    bool downReversed;
    // The axis the slice index counts along. Together with across and down it makes a permutation
    // of 0, 1 and 2, which displaySlice relies on to fill all three voxel coordinates.
    int fixed;
};

// Only z is reversed: its index grows towards superior while display rows grow downwards. y
// already starts at anterior, so the axial view needs no flip.
Axes axesOf(Plane plane) {
    switch (plane) {
        case Plane::Axial:
            return {0, 1, false, 2};
        case Plane::Coronal:
            return {0, 2, true, 1};
        case Plane::Sagittal:
            return {1, 2, true, 0};
    }
    throw std::logic_error("unknown plane");
}

std::array<int, 3> extentsOf(const Volume3& volume) {
    return {volume.nx, volume.ny, volume.nz};
}

// Linear interpolation along one axis between voxel centres, the edge voxels
// repeated: the lower index and the weight of the upper one.
struct Sample {
    int lower;
    int upper;
    float weight;
};

// With extent 4, position 2.25 gives voxels 2 and 3 with weight 0.25. Position 3.4 is clamped to
// 3, where lower and upper are both 3 and the weight is 0, so no read passes the edge.
Sample sampleAt(double position, int extent) {
    const double clamped = std::clamp(position, 0.0, static_cast<double>(extent - 1));
    const int lower = static_cast<int>(std::floor(clamped));
    const int upper = std::min(lower + 1, extent - 1);
    return {lower, upper, static_cast<float>(clamped - lower)};
}

// Rounds to whole pixels and keeps at least one, so a thin volume still gives a picture: 64 voxels
// of 3 mm at 0.64 mm per pixel give 300.
int displayExtent(int voxels, double voxelMm, double pixelMm) {
    return std::max(1, static_cast<int>(std::lround(voxels * voxelMm / pixelMm)));
}

}  // namespace

float percentile(std::vector<float> values, double p) {
    // NaN has no place in an ordering, so it must go before nth_element compares the values.
    values.erase(
        std::remove_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); }),
        values.end());
    if (values.empty()) {
        return 0.0f;
    }
    // Ranks run from 0 to size - 1: with 1001 finite values, p = 99.5 gives rank 995.
    const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(std::lround(rank));
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

Window robustWindow(const std::vector<const Volume3*>& volumes, double lowPercentile,
                    double highPercentile) {
    std::vector<float> values;
    for (const Volume3* volume : volumes) {
        values.insert(values.end(), volume->values.begin(), volume->values.end());
    }
    Window window{percentile(values, lowPercentile), percentile(values, highPercentile)};
    // A constant image, or one without finite values, would give a window of no width; it is
    // widened by 1 above its low end.
    if (!(window.high > window.low)) {
        window.high = window.low + 1.0f;
    }
    return window;
}

const char* planeName(Plane plane) {
    switch (plane) {
        case Plane::Axial:
            return "axial";
        case Plane::Coronal:
            return "coronal";
        case Plane::Sagittal:
            return "sagittal";
    }
    return "";
}

// Counts the bright voxels per slice along each axis and sums their |displacement| in the same
// pass, then picks an index per axis. Bright voxels weigh equally in the centre, however bright
// they are. A map of another grid is ignored, as if none were given.
std::array<int, 3> sliceCentre(const Volume3& volume, const Window& window, const Volume3* map) {
    const float threshold = 0.25f * window.high;
    const std::array<int, 3> extents = extentsOf(volume);
    std::array<std::vector<double>, 3> count, displacement;
    for (int axis = 0; axis < 3; ++axis) {
        count[axis].assign(extents[axis], 0.0);
        displacement[axis].assign(extents[axis], 0.0);
    }
    const bool withMap = map != nullptr && map->sameGrid(volume);
    double sum[3] = {0.0, 0.0, 0.0};
    double total = 0.0;
    for (int z = 0; z < volume.nz; ++z) {
        for (int y = 0; y < volume.ny; ++y) {
            for (int x = 0; x < volume.nx; ++x) {
                // Written as a negated test so that NaN voxels are skipped too.
                if (!(volume.at(x, y, z) > threshold)) {
                    continue;
                }
                const int voxel[3] = {x, y, z};
                const float d = withMap ? std::abs(map->at(x, y, z)) : 0.0f;
                for (int axis = 0; axis < 3; ++axis) {
                    sum[axis] += voxel[axis];
                    count[axis][voxel[axis]] += 1.0;
                    // A non-finite displacement adds nothing, but its voxel still counts as head,
                    // which lowers that slice's mean.
                    displacement[axis][voxel[axis]] += std::isfinite(d) ? d : 0.0f;
                }
                total += 1.0;
            }
        }
    }
    if (total == 0.0) {
        return {volume.nx / 2, volume.ny / 2, volume.nz / 2};
    }
    std::array<int, 3> centre{};
    for (int axis = 0; axis < 3; ++axis) {
        centre[axis] = static_cast<int>(std::lround(sum[axis] / total));
        if (!withMap || axis != 2) {
            continue;
        }
        const double largest = *std::max_element(count[axis].begin(), count[axis].end());
        double best = -1.0;
        for (int i = 0; i < extents[axis]; ++i) {
            // With a largest count of 100, a slice of 40 head voxels is passed over, so a few
            // voxels at the edge of the head can't win on a high mean. The count test comes first
            // and also keeps the division from meeting a zero count. On a tie the lowest slice
            // stays.
            if (count[axis][i] >= 0.5 * largest && displacement[axis][i] / count[axis][i] > best) {
                best = displacement[axis][i] / count[axis][i];
                centre[axis] = i;
            }
        }
    }
    return centre;
}

std::vector<int> mosaicIndices(const Volume3& volume, const Window& window, Plane plane,
                               int count) {
    const int axis = axesOf(plane).fixed;
    const std::array<int, 3> extents = extentsOf(volume);
    const float threshold = 0.25f * window.high;
    int first = extents[axis], last = -1;
    for (int z = 0; z < volume.nz; ++z) {
        for (int y = 0; y < volume.ny; ++y) {
            for (int x = 0; x < volume.nx; ++x) {
                if (volume.at(x, y, z) > threshold) {
                    const int voxel[3] = {x, y, z};
                    first = std::min(first, voxel[axis]);
                    last = std::max(last, voxel[axis]);
                }
            }
        }
    }
    // No voxel was bright: first and last still hold their starting values, so the whole grid is
    // used.
    if (last < first) {
        first = 0;
        last = extents[axis] - 1;
    }
    // Within the head, one slice in from either end where it is thick enough.
    if (last - first >= 4) {
        ++first;
        --last;
    }
    std::vector<int> indices;
    for (int i = 0; i < count; ++i) {
        // A single slice takes the middle, which also avoids dividing by count - 1 = 0. For first
        // 10, last 20 and count 3 the positions are 10, 15 and 20.
        const double position = count == 1
                                    ? 0.5 * (first + last)
                                    : first + (last - first) * static_cast<double>(i) / (count - 1);
        const int index = static_cast<int>(std::lround(position));
        // Positions never decrease, so comparing with the last index is enough to drop repeats. A
        // thin head therefore yields fewer than count slices: 3 to 5 with count 5 gives 3, 4, 5.
        if (indices.empty() || indices.back() != index) {
            indices.push_back(index);
        }
    }
    return indices;
}

int fixedIndex(Plane plane, const std::array<int, 3>& centre) {
    return centre[axesOf(plane).fixed];
}

// Measures all three axes in mm, so views drawn with this one pixel size share a scale and keep
// their true proportions.
double displayPixelMm(const Volume3& volume, int largestPixels) {
    const double largestMm = std::max({volume.nx * volume.voxelMm[0], volume.ny * volume.voxelMm[1],
                                       volume.nz * volume.voxelMm[2]});
    return largestMm / std::max(1, largestPixels);
}

Slice displaySlice(const Volume3& volume, Plane plane, int index, double pixelMm) {
    const Axes axes = axesOf(plane);
    const std::array<int, 3> extents = extentsOf(volume);
    Slice slice;
    slice.width = displayExtent(extents[axes.across], volume.voxelMm[axes.across], pixelMm);
    slice.height = displayExtent(extents[axes.down], volume.voxelMm[axes.down], pixelMm);
    slice.values.resize(static_cast<std::size_t>(slice.width) * slice.height);
    // An index outside the volume shows the nearest edge slice. The axis must hold at least one
    // voxel, since clamp needs ordered bounds.
    const int fixed = std::clamp(index, 0, extents[axes.fixed] - 1);
    std::vector<Sample> across(slice.width);
    for (int c = 0; c < slice.width; ++c) {
        // The halves convert between pixel centres and voxel centres. With 2 mm voxels and 1 mm
        // pixels, columns 0, 1 and 2 fall at -0.25, 0.25 and 0.75; sampleAt clamps the first to 0.
        // The columns are the same for every row, so they are worked out once.
        across[c] =
            sampleAt((c + 0.5) * pixelMm / volume.voxelMm[axes.across] - 0.5, extents[axes.across]);
    }
    for (int r = 0; r < slice.height; ++r) {
        double position = (r + 0.5) * pixelMm / volume.voxelMm[axes.down] - 0.5;
        if (axes.downReversed) {
            // Flipped before sampling, so that row 0 reads from the top end of z.
            position = extents[axes.down] - 1 - position;
        }
        const Sample down = sampleAt(position, extents[axes.down]);
        for (int c = 0; c < slice.width; ++c) {
            const Sample& a = across[c];
            auto value = [&](int u, int v) {
                std::array<int, 3> voxel{};
                voxel[axes.across] = u;
                voxel[axes.down] = v;
                voxel[axes.fixed] = fixed;
                return volume.at(voxel[0], voxel[1], voxel[2]);
            };
            const float top = value(a.lower, down.lower) * (1.0f - a.weight) +
                              value(a.upper, down.lower) * a.weight;
            const float bottom = value(a.lower, down.upper) * (1.0f - a.weight) +
                                 value(a.upper, down.upper) * a.weight;
            slice.values[static_cast<std::size_t>(r) * slice.width + c] =
                top * (1.0f - down.weight) + bottom * down.weight;
        }
    }
    return slice;
}

// Inverts the mapping of displaySlice, including its flip. With 2 mm voxels and 1 mm pixels, voxel
// 0 lands at 0.5, midway between the two pixels that cover it. The result is neither rounded nor
// clamped, so a point outside the volume lands outside the picture.
std::array<double, 2> displayPosition(const Volume3& volume, Plane plane, double pixelMm, double x,
                                      double y, double z) {
    const Axes axes = axesOf(plane);
    const std::array<int, 3> extents = extentsOf(volume);
    const std::array<double, 3> voxel = {x, y, z};
    double down = voxel[axes.down];
    if (axes.downReversed) {
        down = extents[axes.down] - 1 - down;
    }
    return {(voxel[axes.across] + 0.5) * volume.voxelMm[axes.across] / pixelMm - 0.5,
            (down + 0.5) * volume.voxelMm[axes.down] / pixelMm - 0.5};
}

}  // namespace report
