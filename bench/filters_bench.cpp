// Speed of the filters on a 128 x 128 x 64 volume: Gaussian smoothing through
// the FFT for growing sigma (its cost must not grow with sigma), cubic
// B-spline coefficients plus evaluation at every voxel, and the weighted
// direct convolution with a 9 x 9 x 9 kernel.
#include <cmath>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "MKLBridge.h"
#include "bspline.h"
#include "volume.h"
#include "volumegauss.h"

namespace {

const glm::ivec3 kDims(128, 128, 64);

Volume<float> phantom() {
    Volume<float> volume(kDims);
    for (int z = 0; z < kDims.z; ++z) {
        for (int y = 0; y < kDims.y; ++y) {
            for (int x = 0; x < kDims.x; ++x) {
                volume.at(x, y, z) =
                    100.0f + 40.0f * std::sin(0.11f * x) * std::cos(0.07f * y) + 0.5f * z;
            }
        }
    }
    return volume;
}

void BM_ApplyGauss(benchmark::State& state) {
    const Volume<float> source = phantom();
    const glm::dvec3 sigma(static_cast<double>(state.range(0)));
    for (auto _ : state) {
        Volume<float> smoothed = getAppliedGauss(source, sigma, glm::ivec3(0));
        benchmark::DoNotOptimize(smoothed.data());
    }
    state.SetItemsProcessed(state.iterations() * source.size());
}
BENCHMARK(BM_ApplyGauss)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// Coefficients of the whole volume, then one evaluation per voxel at a
// fractional displacement along y, as the spline correction of a map does.
void BM_BSpline3D(benchmark::State& state) {
    const Volume<float> source = phantom();
    std::vector<double> samples(source.data(), source.data() + source.size());
    std::vector<double> coefficients(samples.size());
    std::vector<double> xs, ys, zs;
    xs.reserve(samples.size());
    ys.reserve(samples.size());
    zs.reserve(samples.size());
    for (int z = 0; z < kDims.z; ++z) {
        for (int y = 0; y < kDims.y; ++y) {
            for (int x = 0; x < kDims.x; ++x) {
                xs.push_back(x);
                ys.push_back(y + 0.3 + 0.5 * std::sin(0.05 * x));
                zs.push_back(z);
            }
        }
    }
    std::vector<double> values(samples.size());
    const int count = static_cast<int>(samples.size());
    for (auto _ : state) {
        computeBSplineCoeff3D(samples.data(), kDims.x, kDims.y, kDims.z, coefficients.data());
        evalBSpline3D(coefficients.data(), kDims.x, kDims.y, kDims.z, xs.data(), ys.data(),
                      zs.data(), count, values.data());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BSpline3D)->Unit(benchmark::kMillisecond);

// Normalised convolution with weights that exclude a background slab.
void BM_Convolve3D(benchmark::State& state) {
    const Volume<float> source = phantom();
    const Volume<float> kernel =
        createGaussianKernel3D<float>({9, 9, 9}, glm::dvec3(1.5), glm::ivec3(0), false);
    Volume<float> weights(kDims, 1.0f);
    for (int z = 0; z < 8; ++z) {
        for (int y = 0; y < kDims.y; ++y) {
            for (int x = 0; x < kDims.x; ++x) {
                weights.at(x, y, z) = 0.0f;
            }
        }
    }
    for (auto _ : state) {
        Volume<float> image = source;
        convolve3D(image, kernel, weights, true);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * source.size());
}
BENCHMARK(BM_Convolve3D)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The FFT service is bound exactly as the plug-in binds it from the host.
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service is missing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
