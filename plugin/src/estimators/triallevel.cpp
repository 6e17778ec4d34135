// The level's arrays: the inputs transposed to contiguous columns, in
// parallel over the slices, and the weights padded to whole groups.
#include "triallevel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "parallel.h"

namespace local_trials {

Level makeLevel(const Volume<float>& vdm, const TrialImages& images, const Volume<float>& localMap,
                const std::vector<float>& weights) {
    Level level;
    level.dims = vdm.dimensions();
    level.half = localMap.dimensions() / 2;
    level.lx = localMap.nx();
    level.ly = localMap.ny();
    level.map = vdm.data();
    level.local = localMap.data();
    const int nx = level.dims.x;
    const int ny = level.dims.y;
    const Volume<float>* inputs[2] = {&images.apInput, &images.paInput};
    // Every element is written once, by the slices in parallel, so the
    // buffers' first touch is spread over the threads too.
    const std::size_t count = static_cast<std::size_t>(vdm.size());
    for (int image : {kAP, kPA}) {
        level.columns[image].reset(new float[count + kLanes]);
        std::fill_n(level.columns[image].get() + count, kLanes, 0.0f);
    }
    parallel::forRange(level.dims.z, 1, [&](int zBegin, int zEnd) {
        for (int image : {kAP, kPA}) {
            const float* input = inputs[image]->data();
            for (int z = zBegin; z < zEnd; ++z) {
                for (int y = 0; y < ny; ++y) {
                    const float* row = input + (z * ny + y) * nx;
                    float* column = level.columns[image].get() + z * nx * ny + y;
                    for (int x = 0; x < nx; ++x) {
                        column[x * ny] = row[x];
                    }
                }
            }
        }
    });
    level.corrected[kAP] = images.correctedAP.data();
    level.corrected[kPA] = images.correctedPA.data();
    level.weightCount = static_cast<int>(weights.size());
    const int groups = (level.weightCount + kLanes - 1) / kLanes;
    level.weights.assign(static_cast<std::size_t>(groups * kLanes), weights.back());
    std::copy(weights.begin(), weights.end(), level.weights.begin());
    level.lastRow = static_cast<float>(level.dims.y - 1);
    level.uniformLocal = std::all_of(level.local, level.local + localMap.size(), [&](float value) {
        return std::memcmp(&value, level.local, sizeof(float)) == 0;
    });
    return level;
}

}  // namespace local_trials
