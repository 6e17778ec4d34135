// Element-wise volume arithmetic against a plain copy of the same bytes: the
// operations are single passes over memory, so they should cost about what
// moving the bytes costs. Bytes processed counts the bytes of one volume.
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "volume.h"

namespace {

const glm::ivec3 kDims{256, 256, 128};

Volume<float> ramp(float start) {
    Volume<float> volume(kDims);
    for (int i = 0; i < volume.size(); ++i) {
        volume.data()[i] = start + static_cast<float>(i % 1000) * 0.001f;
    }
    return volume;
}

void setBytes(benchmark::State& state, const Volume<float>& volume) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * volume.sizeInBytes());
}

void BM_MemcpyVolumeBytes(benchmark::State& state) {
    const Volume<float> source = ramp(1.0f);
    Volume<float> target(kDims, 0.0f);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), static_cast<size_t>(source.sizeInBytes()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, source);
}
BENCHMARK(BM_MemcpyVolumeBytes)->Unit(benchmark::kMillisecond);

// A result volume is a fresh buffer: at this size the allocator maps new pages
// from the kernel for every result, which this copy pays as well.
void BM_MemcpyIntoNewVolume(benchmark::State& state) {
    const Volume<float> source = ramp(1.0f);
    for (auto _ : state) {
        Volume<float> target(kDims);
        std::memcpy(target.data(), source.data(), static_cast<size_t>(source.sizeInBytes()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, source);
}
BENCHMARK(BM_MemcpyIntoNewVolume)->Unit(benchmark::kMillisecond);

void BM_VolumePlusVolume(benchmark::State& state) {
    const Volume<float> a = ramp(1.0f);
    const Volume<float> b = ramp(2.0f);
    for (auto _ : state) {
        Volume<float> sum = a + b;
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, a);
}
BENCHMARK(BM_VolumePlusVolume)->Unit(benchmark::kMillisecond);

void BM_VolumeTimesScalar(benchmark::State& state) {
    const Volume<float> a = ramp(1.0f);
    const float scale = 1.5f;
    for (auto _ : state) {
        Volume<float> product = a * scale;
        benchmark::DoNotOptimize(product.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, a);
}
BENCHMARK(BM_VolumeTimesScalar)->Unit(benchmark::kMillisecond);

// The in-place forms allocate nothing: the pure cost of the pass.
void BM_VolumePlusAssignVolume(benchmark::State& state) {
    Volume<float> a = ramp(1.0f);
    const Volume<float> b = ramp(2.0f);
    for (auto _ : state) {
        a += b;
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, a);
}
BENCHMARK(BM_VolumePlusAssignVolume)->Unit(benchmark::kMillisecond);

void BM_VolumeTimesAssignScalar(benchmark::State& state) {
    Volume<float> a = ramp(1.0f);
    for (auto _ : state) {
        a *= 1.0f;
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, a);
}
BENCHMARK(BM_VolumeTimesAssignScalar)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
