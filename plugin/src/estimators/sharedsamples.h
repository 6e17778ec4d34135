// The samples that the trials of a block of voxels share under a local map
// of one value (the estimate task's boxes). A trial's row at position p with
// weight w is then p.y + (value·w + d(p))·direction whichever voxel's
// neighbourhood holds p, so are its samples, except those of the leading
// weights whose rows fall outside: they carry what earlier voxels left at p.
// The samples of every position of a segment's neighbourhoods are computed
// once, and every visited voxel of the segment sums its terms over them in
// its own position order, the same operations on the same values as the
// trials of a general local map. A segment is a block of a few rows and
// columns in a few consecutive slices, so that its samples stay few and are
// shared by many voxels.
#pragma once

#include <limits>
#include <vector>

#include "trialkernels.h"

namespace local_trials {

constexpr int kSlicesPerSegment = 4;
constexpr int kRowsPerSegment = 16;
constexpr int kColumnsPerSegment = 32;

struct Segments {
    explicit Segments(const Level& level)
        : dims(level.dims),
          columnBlocks((level.dims.x + kColumnsPerSegment - 1) / kColumnsPerSegment),
          perSlab((level.dims.y + kRowsPerSegment - 1) / kRowsPerSegment * columnBlocks),
          count((level.dims.z + kSlicesPerSegment - 1) / kSlicesPerSegment * perSlab) {}

    // The segments all of whose rows are decided, given the rows decided.
    int decided(int rows) const {
        const int z = rows / dims.y;
        if (z >= dims.z) {
            return count;
        }
        const int slab = z / kSlicesPerSegment;
        const int lastSlice =
            std::min(slab * kSlicesPerSegment + kSlicesPerSegment - 1, dims.z - 1);
        return slab * perSlab +
               (z == lastSlice ? (rows - z * dims.y) / kRowsPerSegment * columnBlocks : 0);
    }
    glm::ivec3 first(int segment) const {
        const int slab = segment / perSlab;
        const int inSlab = segment - slab * perSlab;
        const int rowBlock = inSlab / columnBlocks;
        return glm::ivec3((inSlab - rowBlock * columnBlocks) * kColumnsPerSegment,
                          rowBlock * kRowsPerSegment, slab * kSlicesPerSegment);
    }
    // One past the last column, row and slice.
    glm::ivec3 end(int segment) const {
        return glm::min(
            first(segment) + glm::ivec3(kColumnsPerSegment, kRowsPerSegment, kSlicesPerSegment),
            dims);
    }

    glm::ivec3 dims;
    int columnBlocks;
    int perSlab;
    int count;
};

// Calls visit(index) for the visited voxels from begin to end (exclusive) in
// every dimension, in storage order.
template <typename Visit>
void forEachVisited(const Level& level, const Visits& visits, glm::ivec3 begin, glm::ivec3 end,
                    Visit visit) {
    for (int z = begin.z; z < end.z; ++z) {
        for (int y = begin.y; y < end.y; ++y) {
            const int rowStart = (z * level.dims.y + y) * level.dims.x;
            const int last = visits.visitedBefore(rowStart + end.x);
            for (int n = visits.visitedBefore(rowStart + begin.x); n < last; ++n) {
                visit(visits.visitedIndex(n));
            }
        }
    }
}

// The samples of the positions a segment's visited voxels' neighbourhoods
// hold, every weight's for both images, with the number of leading weights
// per position and image whose samples each voxel supplies itself.
class SharedSamples {
  public:
    explicit SharedSamples(const Level& level)
        : nx_(level.dims.x),
          width_(kColumnsPerSegment + 2 * level.half.x),
          weights_(level.weightCount),
          slices_(kSlicesPerSegment + 2 * level.half.z),
          rows_(kRowsPerSegment + 2 * level.half.y),
          samples_(static_cast<std::size_t>(slices_) * rows_ * width_ * 2 * weights_ + kLanes,
                   0.0f),
          leading_(static_cast<std::size_t>(slices_) * rows_ * width_ * 2, 0),
          spans_(static_cast<std::size_t>(slices_) * rows_),
          group_(static_cast<std::size_t>(level.paddedCount()), 0.0f) {}

    // Computes the samples for the visited voxels of slices [begin.z, end.z)
    // and rows [begin.y, end.y).
    template <bool useAVX2>
    void compute(const Level& level, const Visits& visits, glm::ivec3 begin, glm::ivec3 end);

    // The entry of a position; entries of a row are consecutive.
    int entry(int x, int y, int z) const {
        return ((z - origin_.z) * rows_ + y - origin_.y) * width_ + x - origin_.x;
    }
    // Both images' samples of an entry, AP's weights and then PA's.
    const float* samples(int entry) const { return samples_.data() + entry * 2 * weights_; }
    int leading(int entry, Image image) const { return leading_[entry * 2 + image]; }
    // Whether a position from x = low to high of row y in slice z has leading weights.
    bool anyLeading(int low, int high, int y, int z) const {
        const Span& span = spans_[(z - origin_.z) * rows_ + y - origin_.y];
        return span.leadingLow <= high && span.leadingHigh >= low;
    }

  private:
    // The columns of a row that neighbourhoods reach, and those of them with
    // leading weights.
    struct Span {
        int low = std::numeric_limits<int>::max();
        int high = -1;
        int leadingLow = std::numeric_limits<int>::max();
        int leadingHigh = -1;
    };

    int nx_;
    int width_;
    int weights_;
    int slices_;
    int rows_;
    glm::ivec3 origin_{0};
    // ((slice · rows + row) · width + x) · 2 + image, then the weights; a few
    // values of padding let a group of kLanes weights start at the last one.
    std::vector<float> samples_;
    std::vector<int> leading_;
    std::vector<Span> spans_;
    // One position's samples for whole groups of weights.
    std::vector<float> group_;
};

// The rows of a visited voxel's neighbourhood, in the order of
// collectNeighbourhood, into scratch; returns the number of positions.
int gatherSharedRows(const Level& level, const Visits& visits, glm::ivec3 centre,
                     const SharedSamples& shared, SharedTrialScratch& scratch);

}  // namespace local_trials
