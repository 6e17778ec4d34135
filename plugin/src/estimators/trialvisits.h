// Which voxels a sweep of local trials visits. A visit test reads the images
// as the trials of the voxels visited before it left them, so the visits are
// decided in storage order, in a cheap pass that the trials follow; the trials
// themselves read what earlier voxels left through the visits (valuesBefore).
#pragma once

#include <functional>

#include "storage.h"
#include "triallevel.h"

namespace local_trials {

// Which voxels the sweep visits, with the number of visited voxels before
// every index, so that a range of indices is tested for visits at once.
// The buffers never grow, so that the trials can read what is recorded while
// later indices are being recorded.
class Visits {
  public:
    explicit Visits(int count);

    // Indices are recorded in ascending order.
    void record(int index, bool visited) {
        visited_[index] = visited ? 1 : 0;
        before_[index + 1] = before_[index] + (visited ? 1 : 0);
        if (visited) {
            order_[before_[index]] = index;
        }
    }
    bool visited(int index) const { return visited_[index] != 0; }
    // Whether each voxel from rowStart on was visited (1) or not (0), all recorded.
    const unsigned char* row(int rowStart) const { return visited_.get() + rowStart; }
    // first <= last, both recorded.
    bool anyBetween(int first, int last) const { return before_[last + 1] != before_[first]; }
    // The number of visited voxels among the first count indices, all recorded.
    int visitedBefore(int count) const { return before_[count]; }
    // The index of the n-th visited voxel, counted from 0.
    int visitedIndex(int n) const { return order_[n]; }

  private:
    // The counts of visits run to count itself.
    static int countBelowLimit(int count);

    storage::Buffer<unsigned char> visited_;
    storage::Buffer<int> before_;
    storage::Buffer<int> order_;
};

// The values the images hold at position p when the voxel at centre comes to
// its visit test and trials, for the images asked for (wanted[image]): what
// the last earlier visited voxel whose trials wrote p left there, or the
// corrected image if none did. The earlier voxels whose neighbourhoods hold p
// lie in the local map's box around p; they are searched backwards from
// centre, a whole row of them skipped when none of it was visited, once for
// both images.
void valuesBefore(const Level& level, const Visits& visits, glm::ivec3 centre, glm::ivec3 p,
                  const bool wanted[2], float values[2]);

// valuesBefore for one image.
float valueBefore(const Level& level, const Visits& visits, glm::ivec3 centre, glm::ivec3 p,
                  Image image);

// The visits, decided in storage order: each visit test reads the images as
// the trials of the voxels visited before it left them. After every row it
// reports the number of rows decided so far.
void decideVisits(const Level& level, Visits& visits, const std::function<void(int)>& rowsDecided);

// decideVisits under a local map of one value (Level::uniformLocal), which
// finds every voxel's outcome without searching the earlier voxels.
void decideVisitsOfUniformLocal(const Level& level, Visits& visits,
                                const std::function<void(int)>& rowsDecided);

}  // namespace local_trials
