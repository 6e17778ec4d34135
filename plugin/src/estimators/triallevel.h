// What one level's sweep of local trials reads, laid out for the trials: the
// map, the local map, both inputs with their columns contiguous, the weights
// padded to whole groups of lanes, and the positions of a neighbourhood with
// what a trial there reads. The visit decisions, the trial kernels and the
// parallel driver of the sweep share these.
#pragma once

#include <memory>
#include <vector>

#include "localtrials.h"
#include "vdm.h"
#include "volume.h"

namespace local_trials {

// A voxel is visited when either working image is brighter than this.
constexpr float kBrightVoxel = 100.0f;
// The weights are evaluated in groups of this many, one AVX2 register of floats.
constexpr int kLanes = 8;

// AP is corrected by the map applied forwards, PA by the map applied in reverse.
enum Image : int { kAP = 0, kPA = 1 };
constexpr float kDirection[2] = {1.0f, -1.0f};

// What a sweep reads, as arrays in storage order.
struct Level {
    glm::ivec3 dims;
    glm::ivec3 half;  // half-widths of the local map
    int lx;
    int ly;
    const float* map;
    const float* local;
    const float* corrected[2];
    // Both inputs with every column contiguous, (z * nx + x) * ny + y, so
    // that the rows a position's trials read lie side by side. A few values
    // of padding let a window of kLanes rows start at any row.
    std::unique_ptr<float[]> columns[2];
    // The trial weights, padded to whole groups with copies of the last one;
    // the padding lanes are computed and never read.
    std::vector<float> weights;
    int weightCount;
    float lastRow;
    // The Jacobian-modulated cost's slopes, or none.
    const float* mapSlope = nullptr;
    const float* localSlope = nullptr;
    // Whether every value of the local map has the same bits, as in the
    // estimate task's boxes of ones.
    bool uniformLocal = false;
    // With slopes, whether the local slope is 0 everywhere (the finest level
    // of the task's schedule): then t' = slope + w·0 gives every weight the
    // same factor at a position, and shared samples carry their factors.
    bool flatLocalSlope = false;

    int index(glm::ivec3 p) const { return (p.z * dims.y + p.y) * dims.x + p.x; }
    int paddedCount() const { return static_cast<int>(weights.size()); }
};

Level makeLevel(const Volume<float>& vdm, const TrialImages& images, const Volume<float>& localMap,
                const std::vector<float>& weights);

// One position of a neighbourhood, with what a trial there reads.
struct TrialVoxel {
    int index;
    int columnStart;  // where the position's column starts in Level::columns
    float row;
    float localValue;    // the local map where it covers the position
    float displacement;  // the start map at the position
    // The modulated cost's t' = slope + w·localSlope at the position.
    float slope;
    float localSlope;
};

// The sample row of a trial, in the order in which the fast local application forms it.
inline float trialRow(const TrialVoxel& voxel, float weight, float direction) {
    const float change = voxel.localValue * weight + voxel.displacement;
    return voxel.row + change * direction;
}

// What the trials of one visited voxel leave in an image at a position of its
// neighbourhood: the sample of the last weight whose row falls inside. False
// when no row does, and the position keeps what it held.
inline bool lastTrialSample(const Level& level, const TrialVoxel& voxel, Image image,
                            float& value) {
    const float* column = level.columns[image].get() + voxel.columnStart;
    for (int k = level.weightCount - 1; k >= 0; --k) {
        if (sampleColumnStrictlyInside(value, column, 1,
                                       trialRow(voxel, level.weights[k], kDirection[image]),
                                       level.lastRow)) {
            return true;
        }
    }
    return false;
}

inline glm::ivec3 positionOf(const Level& level, int index) {
    const int row = index / level.dims.x;
    return glm::ivec3(index - row * level.dims.x, row % level.dims.y, row / level.dims.y);
}

}  // namespace local_trials
