// Wall time of pendra estimate's default estimate (the transport estimate with
// the head motion and every volume) against the estimate the plug-in runs
// without its new parameters (the full estimate from the column-wise start,
// without the Jacobian, one volume), through the engine on a pair held in
// memory, so that the figures hold the estimate's work without the reading and
// writing of files. Phantoms: the synthetic head without motion at
// 96 x 96 x 40 and 128 x 128 x 60 voxels, one volume at noise 0.01 and three
// at noise 0.03 (independent noise each); every case on one thread and on all.
// The time target: the default at most twice the other, on either count of
// threads.
//
// Then the default estimate's steps alone, on the three-volume pairs: the
// volume average of one side, the transport estimate, the column sums'
// search for a motion (on a pair without it), the corrected pair and its
// reliability figures, and the weighted smoothing of the map.
//
// Every estimate case reports the FNV-1a hash of its maps' bytes (map_hash,
// the low 32 bits), so that a change meant to keep the maps byte for byte can
// be checked against the figures of the build before it.
//
//   default_estimate_bench [Google Benchmark options, e.g. --benchmark_filter=Estimate]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "engine.h"
#include "kernelreuse.h"
#include "mapsmoothing.h"
#include "motionestimate.h"
#include "phantom.h"
#include "reliability.h"
#include "rigidalignment.h"
#include "threads_setting.h"
#include "transportestimate.h"
#include "volumeaverage.h"

namespace {

void discardMessage(char*) {}

struct Size {
    int nx, ny, nz;
};

const Size kSizes[] = {{96, 96, 40}, {128, 128, 60}};

// The pair of one size and volume count, made once.
struct Problem {
    std::vector<Volume<float>> ap, pa;
    glm::dvec3 voxelSize{2.5};
    // The transport estimate of the first volumes, for the steps after it.
    Volume<float> map;
};

const Problem& problem(int sizeIndex, int volumes) {
    static std::map<std::pair<int, int>, Problem> made;
    const auto key = std::make_pair(sizeIndex, volumes);
    auto found = made.find(key);
    if (found != made.end()) {
        return found->second;
    }
    Problem& result = made[key];
    for (int t = 0; t < volumes; ++t) {
        phantom::Options options;
        options.nx = kSizes[sizeIndex].nx;
        options.ny = kSizes[sizeIndex].ny;
        options.nz = kSizes[sizeIndex].nz;
        options.noiseLevel = volumes > 1 ? 0.03f : 0.01f;
        options.seed = 7 + static_cast<std::uint32_t>(t);
        const phantom::Pair pair = phantom::makePair(options);
        Volume<float> ap(pair.nx, pair.ny, pair.nz);
        Volume<float> pa(pair.nx, pair.ny, pair.nz);
        ap.copyData(pair.ap.data());
        pa.copyData(pair.pa.data());
        result.ap.push_back(std::move(ap));
        result.pa.push_back(std::move(pa));
        result.voxelSize = glm::dvec3(pair.voxelSize[0], pair.voxelSize[1], pair.voxelSize[2]);
    }
    TNKTLog log(discardMessage);
    result.map =
        transportVDMestimate(result.ap.front(), result.pa.front(), TransportSettings{}, log);
    return result;
}

// Keeps the maps the engine saves, in memory.
class MemoryMaps : public MapStore {
  public:
    Volume<float> load(const std::string& path) override { return saved_.at(path); }
    void save(const Volume<float>& map, MapRole, const std::string& path) override {
        saved_[path] = map;
    }

  private:
    std::map<std::string, Volume<float>> saved_;
};

std::uint32_t hashOf(const Volume<float>& map, std::uint32_t hash = 2166136261u) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(map.data());
    for (int i = 0; i < map.sizeInBytes(); ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

enum class Estimate { Default, Specified };

EstimateRequest requestOf(Estimate estimate) {
    EstimateRequest request;
    if (estimate == Estimate::Default) {
        request.algorithm = Algorithm::Transport;
        request.estimate.jacobian = true;
        request.motion = true;
        request.allVolumes = true;
    }
    return request;
}

// Threads 0: every hardware thread (or PENDRA_THREADS).
void estimateCase(benchmark::State& state, int sizeIndex, int volumes, Estimate estimate,
                  int threads) {
    const Problem& pair = problem(sizeIndex, volumes);
    EstimateRequest request = requestOf(estimate);
    request.threads = threads;
    TNKTLog log(discardMessage);
    std::uint32_t hash = 0;
    for (auto _ : state) {
        // The engine takes the images by value: their copy is not timed.
        state.PauseTiming();
        EstimateImages images{{"ap", pair.ap, pair.voxelSize}, {"pa", pair.pa, pair.voxelSize}};
        MemoryMaps maps;
        state.ResumeTiming();
        const EstimateResult result = runEstimate(std::move(images), request, maps, log);
        hash = hashOf(result.secondMap, hashOf(result.firstMap));
        benchmark::DoNotOptimize(hash);
    }
    state.counters["map_hash"] = static_cast<double>(hash);
}

void registerEstimates() {
    for (int sizeIndex = 0; sizeIndex < 2; ++sizeIndex) {
        for (const int volumes : {1, 3}) {
            for (const Estimate estimate : {Estimate::Default, Estimate::Specified}) {
                for (const int threads : {1, 0}) {
                    const Size& size = kSizes[sizeIndex];
                    const std::string name =
                        std::string("Estimate/") +
                        (estimate == Estimate::Default ? "default" : "specified") + "/" +
                        std::to_string(size.nx) + "x" + std::to_string(size.ny) + "x" +
                        std::to_string(size.nz) + "/volumes:" + std::to_string(volumes) +
                        (threads == 1 ? "/threads:1" : "/threads:all");
                    benchmark::RegisterBenchmark(name.c_str(), estimateCase, sizeIndex, volumes,
                                                 estimate, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
}

// The default estimate's steps, on the three-volume pair.
enum class Step { VolumeAverage, Transport, MotionProbe, Reliability, Smoothing };

void stepCase(benchmark::State& state, int sizeIndex, Step step, int threads) {
    const Problem& pair = problem(sizeIndex, 3);
    const pendra_test::ThreadsSetting limit(threads == 1 ? "1" : nullptr);
    TNKTLog log(discardMessage);
    const Volume<float>& ap = pair.ap.front();
    const Volume<float>& pa = pair.pa.front();
    const Volume<float>& map = pair.map;
    const Volume<float> weights(ap.dimensions(), 1.0f);
    for (auto _ : state) {
        // As in the engine: each kernel transformed once per step.
        const KernelReuse kernels;
        switch (step) {
            case Step::VolumeAverage:
                benchmark::DoNotOptimize(averageVolumes(pair.ap, 0, pair.voxelSize).average);
                break;
            case Step::Transport:
                benchmark::DoNotOptimize(transportVDMestimate(ap, pa, TransportSettings{}, log));
                break;
            case Step::MotionProbe: {
                // What estimate_with_motion_from_levels looks for first on a
                // pair without motion: the column sums' motion at every second
                // voxel with the tilts held, then with them fitted, both on
                // one set of prepared images.
                AlignmentSchedule prepared;
                prepared.comparison = AlignmentComparison::ColumnSums;
                const RigidAligner images(ap, pa, pair.voxelSize, prepared);
                for (const bool holdTilts : {true, false}) {
                    AlignmentSchedule schedule = prepared;
                    schedule.holdTilts = holdTilts;
                    schedule.stride = 2;
                    benchmark::DoNotOptimize(
                        RigidAligner(images, schedule).align(nullptr, RigidMotion()).motion);
                }
                break;
            }
            case Step::Reliability: {
                const CorrectedPair corrected =
                    correctedPair(ap, pa, map, RigidMotion(), pair.voxelSize, true);
                benchmark::DoNotOptimize(assessReliability(corrected.ap, corrected.pa).ncc);
                break;
            }
            case Step::Smoothing: {
                Volume<float> smoothed = map;
                smoothMapWeighted(smoothed, weights, glm::dvec3(1.2, 1.2, 0.8), FaceModel::Linear);
                benchmark::DoNotOptimize(smoothed.data());
                break;
            }
        }
    }
}

void registerSteps() {
    const std::pair<Step, const char*> steps[] = {
        {Step::VolumeAverage, "volume average (3 volumes)"},
        {Step::Transport, "transport estimate"},
        {Step::MotionProbe, "motion probe (column sums)"},
        {Step::Reliability, "corrected pair + reliability"},
        {Step::Smoothing, "weighted smoothing (linear)"},
    };
    for (int sizeIndex = 0; sizeIndex < 2; ++sizeIndex) {
        for (const auto& [step, stepName] : steps) {
            for (const int threads : {1, 0}) {
                const Size& size = kSizes[sizeIndex];
                const std::string name = std::string("Step/") + stepName + "/" +
                                         std::to_string(size.nx) + "x" + std::to_string(size.ny) +
                                         "x" + std::to_string(size.nz) +
                                         (threads == 1 ? "/threads:1" : "/threads:all");
                benchmark::RegisterBenchmark(name.c_str(), stepCase, sizeIndex, step, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service could not be bound\n");
        return 1;
    }
    registerEstimates();
    registerSteps();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
