// Speed of the displacement operations: one local trial of the full estimate
// (both fast local applications plus the positional measure over a 7 x 7 x 7
// box) and the whole-volume linear and B-spline applications.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>

#include "distance.h"
#include "vdm.h"
#include "volume.h"

namespace {

// All benchmarks here share this size: 128 x 128 x 64 is 1,048,576 voxels, which is also the item
// count of one whole-volume pass.
const glm::ivec3 kDims(128, 128, 64);

// A smooth head-like blob with values up to about 1000.
Volume<float> blob(glm::ivec3 dims, float shift) {
    Volume<float> volume(dims);
    const glm::vec3 centre = glm::vec3(dims) * 0.5f;
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Distance from the centre in units of 0.3 of each dimension, so the blob scales
                // with dims. The shift moves the peak towards lower y: for kDims the centre is y =
                // 64, so a shift of 1.5 peaks at y = 62.5 and -1.5 at 65.5, three voxels apart.
                const glm::vec3 d =
                    (glm::vec3(x, y + shift, z) - centre) / (glm::vec3(dims) * 0.3f);
                // The ripple uses the unshifted coordinates, so it is the same in both images of a
                // pair and only the blob moves. Far from the centre it dominates and values can be
                // negative.
                volume.at(x, y, z) = 1000.0f * std::exp(-glm::dot(d, d)) +
                                     50.0f * std::sin(0.3f * x + 0.2f * y + 0.1f * z);
            }
        }
    }
    return volume;
}

Volume<float> displacementField(glm::ivec3 dims) {
    Volume<float> map(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Values stay within 2 voxels either way, and the slope along y is at most 2 x
                // 0.07 = 0.14 per voxel, far below the 1 at which neighbours would fold.
                map.at(x, y, z) = 2.0f * std::sin(0.05f * x + 0.07f * y) * std::cos(0.09f * z);
            }
        }
    }
    return map;
}

Volume<float> localShape(int width) {
    Volume<float> local(width, width, width);
    // Integer half width: 7 gives 3, the exact middle of the indices 0 to 6. An even width would
    // put the peak off centre.
    const int h = width / 2;
    for (int z = 0; z < width; ++z) {
        for (int y = 0; y < width; ++y) {
            for (int x = 0; x < width; ++x) {
                const float r2 =
                    static_cast<float>((x - h) * (x - h) + (y - h) * (y - h) + (z - h) * (z - h));
                // The peak is 1 at the middle; one voxel away it is exp(-1/4), about 0.78, and at
                // the corners of a width of 7 (r2 = 27) about 0.001.
                local.at(x, y, z) = std::exp(-r2 / 4.0f);
            }
        }
    }
    return local;
}

struct TrialSetup {
    Volume<float> ap = blob(kDims, 1.5f);
    Volume<float> pa = blob(kDims, -1.5f);
    Volume<float> map = displacementField(kDims);
    Volume<float> local = localShape(7);
    Volume<float> correctedAp{kDims};
    Volume<float> correctedPa{kDims};
    std::vector<glm::ivec3> positions;
    std::vector<glm::ivec3> localPositions;

    TrialSetup() {
        // Both corrected images are filled over the whole volume first, because the trials name
        // only the box positions and BM_PositionalSsd reads the images without applying anything
        // itself.
        applyVdmYLinear(correctedAp, ap, map, false);
        applyVdmYLinearReverse(correctedPa, pa, map);
        const glm::ivec3 centre = kDims / 2;
        for (int z = -3; z <= 3; ++z) {
            for (int y = -3; y <= 3; ++y) {
                for (int x = -3; x <= 3; ++x) {
                    // The two lists run in step: entry i of localPositions is the place in the
                    // local map that belongs to entry i of positions. The offset 3 ties the box to
                    // localShape(7), so volume voxel (64, 64, 32) meets the local peak at (3, 3,
                    // 3). Change both together.
                    positions.push_back(centre + glm::ivec3(x, y, z));
                    localPositions.emplace_back(x + 3, y + 3, z + 3);
                }
            }
        }
    }
};

// One trial of the full estimate: both fast applications, then the measure
// over the same positions.
template <double (*Measure)(const Volume<float>&, const Volume<float>&,
                            const std::vector<glm::ivec3>&)>
void BM_LocalTrial(benchmark::State& state) {
    // Built before the timed loop, so making the images and the first whole-volume application are
    // not measured.
    TrialSetup s;
    float weight = 0.5f;
    for (auto _ : state) {
        applyVdmPlusLocalYLinearFast(s.correctedAp, s.ap, s.map, s.positions, s.local,
                                     s.localPositions, weight, false);
        applyVdmPlusLocalYLinearReverseFast(s.correctedPa, s.pa, s.map, s.positions, s.local,
                                            s.localPositions, weight);
        benchmark::DoNotOptimize(Measure(s.correctedAp, s.correctedPa, s.positions));
        // The sign flips after each trial, so consecutive iterations apply +0.5 and -0.5 times the
        // local map rather than repeating one result.
        weight = -weight;
    }
    // Items are box voxels, 7 x 7 x 7 = 343 per trial, so the rate is comparable with the two
    // half-trial benchmarks below.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.positions.size()));
}
BENCHMARK(BM_LocalTrial<ssd<float>>)->Name("BM_LocalTrialSsd");
BENCHMARK(BM_LocalTrial<ncc<float>>)->Name("BM_LocalTrialNcc");

void BM_ApplyVdmYLinear(benchmark::State& state) {
    const Volume<float> source = blob(kDims, 0.0f);
    const Volume<float> map = displacementField(kDims);
    Volume<float> result(kDims);
    for (auto _ : state) {
        applyVdmYLinear(result, source, map, false);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * source.size());
}
BENCHMARK(BM_ApplyVdmYLinear)->Unit(benchmark::kMillisecond);

void BM_ApplyVdmYSpline(benchmark::State& state) {
    // Same source, map and size as the linear benchmark, so the difference in time is due to the
    // interpolation.
    const Volume<float> source = blob(kDims, 0.0f);
    const Volume<float> map = displacementField(kDims);
    Volume<float> result(kDims);
    for (auto _ : state) {
        applyVdmYSpline(result, source, map, false);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * source.size());
}
BENCHMARK(BM_ApplyVdmYSpline)->Unit(benchmark::kMillisecond);

// The two halves of a trial on their own: one fast local application, and
// the positional SSD whose double-precision sum is a serial chain.
void BM_FastLocalApplication(benchmark::State& state) {
    TrialSetup s;
    for (auto _ : state) {
        applyVdmPlusLocalYLinearFast(s.correctedAp, s.ap, s.map, s.positions, s.local,
                                     s.localPositions, 0.5f, false);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.positions.size()));
}
BENCHMARK(BM_FastLocalApplication);

void BM_PositionalSsd(benchmark::State& state) {
    TrialSetup s;
    for (auto _ : state) {
        // The images do not change between iterations; DoNotOptimize keeps the otherwise unused
        // sum from being dropped.
        benchmark::DoNotOptimize(ssd(s.correctedAp, s.correctedPa, s.positions));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.positions.size()));
}
BENCHMARK(BM_PositionalSsd);

}  // namespace

BENCHMARK_MAIN();
