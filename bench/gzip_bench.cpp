// The gzip coders for NIfTI output, on one thread, on the bytes of an int16
// series like a functional run (a smooth head with noise): libdeflate at
// several efforts against zlib's deflate at its fastest and default levels,
// each over pieces of one member's size. Reported: uncompressed bytes per
// second and the compressed size as a fraction of the input. The writer is
// then measured on all threads (members compressed side by side).
//
//   gzip_bench
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "gzip_members.h"

namespace {

// Eight volumes of 128 x 96 x 24 int16 voxels, little-endian.
const std::vector<unsigned char>& seriesBytes() {
    static const std::vector<unsigned char> bytes = [] {
        const int nx = 128, ny = 96, nz = 24, volumes = 8;
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 25.0f);
        std::vector<unsigned char> result;
        result.reserve(static_cast<std::size_t>(nx) * ny * nz * volumes * 2);
        for (int t = 0; t < volumes; ++t) {
            for (int z = 0; z < nz; ++z) {
                for (int y = 0; y < ny; ++y) {
                    for (int x = 0; x < nx; ++x) {
                        const float u = 2.0f * x / (nx - 1) - 1.0f;
                        const float v = 2.0f * y / (ny - 1) - 1.0f;
                        const float w = 2.0f * z / (nz - 1) - 1.0f;
                        const bool inside = (u / 0.8f) * (u / 0.8f) + (v / 0.9f) * (v / 0.9f) +
                                                (w / 1.1f) * (w / 1.1f) <
                                            1.0f;
                        const float base =
                            20.0f +
                            (inside ? 800.0f + 400.0f * std::cos(6 * u) * std::sin(5 * v) : 0.0f);
                        const float value = std::max(
                            0.0f, std::nearbyint(base + noise(random) * (inside ? 1.3f : 0.3f)));
                        const auto element = static_cast<std::int16_t>(value);
                        result.push_back(static_cast<unsigned char>(element & 0xFF));
                        result.push_back(static_cast<unsigned char>((element >> 8) & 0xFF));
                    }
                }
            }
        }
        return result;
    }();
    return bytes;
}

void report(benchmark::State& state, std::size_t input, std::size_t output) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
    state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
}

void libdeflateMembers(benchmark::State& state) {
    const std::vector<unsigned char>& input = seriesBytes();
    const auto effort = static_cast<pendra::GzipEffort>(state.range(0));
    std::vector<unsigned char> out;
    for (auto _ : state) {
        out.clear();
        pendra::appendGzipMembers(input.data(), input.size(), effort, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, input.size(), out.size());
}

void libdeflateMembersAllThreads(benchmark::State& state) {
    const std::vector<unsigned char>& input = seriesBytes();
    const auto effort = static_cast<pendra::GzipEffort>(state.range(0));
    std::vector<unsigned char> out;
    for (auto _ : state) {
        out.clear();
        pendra::appendGzipMembersInParallel(input.data(), input.size(), effort, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, input.size(), out.size());
}

// zlib's deflate over the same pieces, each a gzip member of its own.
void zlibMembers(benchmark::State& state) {
    const std::vector<unsigned char>& input = seriesBytes();
    const int level = static_cast<int>(state.range(0));
    std::vector<unsigned char> out(input.size() * 2);
    std::size_t used = 0;
    for (auto _ : state) {
        used = 0;
        for (std::size_t begin = 0; begin < input.size(); begin += pendra::kGzipMemberBytes) {
            const std::size_t length = std::min(pendra::kGzipMemberBytes, input.size() - begin);
            z_stream stream{};
            if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                throw std::runtime_error("deflateInit2 failed");
            }
            stream.next_in = const_cast<unsigned char*>(input.data() + begin);
            stream.avail_in = static_cast<uInt>(length);
            stream.next_out = out.data() + used;
            stream.avail_out = static_cast<uInt>(out.size() - used);
            if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
                throw std::runtime_error("deflate did not finish");
            }
            used += stream.total_out;
            deflateEnd(&stream);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, input.size(), used);
}

}  // namespace

BENCHMARK(libdeflateMembers)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(zlibMembers)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(libdeflateMembersAllThreads)
    ->Arg(1)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
