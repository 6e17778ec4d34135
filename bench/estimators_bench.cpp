// Speed and memory of the two displacement estimates on the synthetic head
// phantom (96 x 96 x 64 voxels, displacements of up to 5 voxels): the
// column-wise estimate, and the full estimate with the estimate task's
// three-level schedule, each for SSD and NCC, with and without intensity
// correction.
//
//   estimators_bench                  time every case (Google Benchmark)
//   estimators_bench --peak_memory    peak resident memory, one process per case
//
// The threads:N cases give the speed-up curve (PENDRA_THREADS=N); the others
// use the environment's setting, all hardware threads when it has none.
//
// Besides the time, each full case reports the voxels visited over all levels
// and the trials made (visits times weights), counted by a replay of the
// estimate's sweep that must reproduce its map exactly, and the error of the
// map against the true displacement inside the head.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "distance.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "vdmestimate.h"
#include "volumegauss.h"

extern char** environ;

namespace {

void discardMessage(char*) {}

// The phantom at the demo's size, and one of 128 x 96 x 24 voxels.
enum class Size { Demo, Wide };

struct Case {
    const char* name;
    bool fullEstimate;
    bool useSSD;
    bool useIntensityCorrection;
    // PENDRA_THREADS for the case; nullptr leaves it as the environment has it.
    const char* threads = nullptr;
    Size size = Size::Demo;
    // Replays the sweeps to count visits and trials (as long as one estimate
    // on one thread).
    bool census = true;
};

const Case kCases[] = {
    {"ColumnWise", false, true, false},
    {"Full/SSD", true, true, false},
    {"Full/SSD/IC", true, true, true},
    {"Full/NCC", true, false, false},
    {"Full/NCC/IC", true, false, true},
    // The speed-up curve.
    {"Full/SSD/threads:1", true, true, false, "1", Size::Demo, false},
    {"Full/SSD/threads:2", true, true, false, "2", Size::Demo, false},
    {"Full/SSD/threads:4", true, true, false, "4", Size::Demo, false},
    {"Full/SSD/threads:8", true, true, false, "8", Size::Demo, false},
    {"Full/SSD/threads:16", true, true, false, "16", Size::Demo, false},
    {"Full/SSD/128x96x24", true, true, false, nullptr, Size::Wide, false},
    {"Full/SSD/128x96x24/threads:1", true, true, false, "1", Size::Wide, false},
};

// Sets PENDRA_THREADS for its lifetime when the case names a number.
class CaseThreads {
  public:
    explicit CaseThreads(const char* threads) : active_(threads != nullptr) {
        if (!active_) {
            return;
        }
        if (const char* previous = std::getenv("PENDRA_THREADS")) {
            previous_ = previous;
            hadPrevious_ = true;
        }
        setenv("PENDRA_THREADS", threads, 1);
    }
    ~CaseThreads() {
        if (!active_) {
            return;
        }
        if (hadPrevious_) {
            setenv("PENDRA_THREADS", previous_.c_str(), 1);
        } else {
            unsetenv("PENDRA_THREADS");
        }
    }
    CaseThreads(const CaseThreads&) = delete;
    CaseThreads& operator=(const CaseThreads&) = delete;

  private:
    bool active_;
    bool hadPrevious_ = false;
    std::string previous_;
};

std::vector<float> weightSteps(int first, int last, int stride, float unit) {
    std::vector<float> weights;
    for (int i = first; i <= last; i += stride) {
        weights.push_back(static_cast<float>(i) * unit);
    }
    return weights;
}

// The phantom pair with the estimate task's prefilter and schedule for its voxel size.
struct Problem {
    phantom::Pair pair;
    Volume<float> ap, pa;
    glm::dvec3 prefilter;
    std::vector<Volume<float>> localMaps;
    std::vector<std::vector<float>> weights;
    std::vector<glm::dvec3> sigmas;

    explicit Problem(const phantom::Options& options) : pair(phantom::makePair(options)) {
        ap = Volume<float>(pair.nx, pair.ny, pair.nz);
        pa = Volume<float>(pair.nx, pair.ny, pair.nz);
        ap.copyData(pair.ap.data());
        pa.copyData(pair.pa.data());
        const glm::dvec3 voxel(pair.voxelSize[0], pair.voxelSize[1], pair.voxelSize[2]);
        prefilter = glm::dvec3(0.5, 4.0 / voxel.y, 0.5);
        localMaps = {Volume<float>(7, 7, 7, 1.0f), Volume<float>(5, 5, 5, 1.0f),
                     Volume<float>(5, 5, 5, 1.0f)};
        weights = {weightSteps(-6, 6, 2, 0.4f), weightSteps(-5, 5, 1, 0.3f),
                   weightSteps(-5, 5, 1, 0.15f)};
        sigmas = {12.0 / glm::sqrt(voxel), 6.0 / glm::sqrt(voxel), 2.0 / glm::sqrt(voxel)};
    }

    Volume<float> run(const Case& c, TNKTLog& log) const {
        if (!c.fullEstimate) {
            return simpleVDMestimate(ap, pa, prefilter, log);
        }
        return estimate_vdm(ap, pa, prefilter, c.useSSD, localMaps, weights, sigmas,
                            c.useIntensityCorrection, log);
    }

    double rmseInside(const Volume<float>& vdm) const {
        double sum = 0.0;
        int count = 0;
        for (std::size_t i = 0; i < pair.mask.size(); ++i) {
            if (pair.mask[i] != 0) {
                const double error = vdm.data()[i] - pair.displacement[i];
                sum += error * error;
                ++count;
            }
        }
        return std::sqrt(sum / count);
    }
};

phantom::Options wideOptions() {
    phantom::Options options;
    options.nx = 128;
    options.ny = 96;
    options.nz = 24;
    return options;
}

const Problem& problem(Size size) {
    if (size == Size::Wide) {
        static const Problem wide(wideOptions());
        return wide;
    }
    static const Problem demo{phantom::Options()};
    return demo;
}

struct Census {
    long long visits = 0;
    long long trials = 0;
    bool reproduced = false;
};

// Replays the full estimate step by step with the same operations, counting
// the visited voxels and the trials of every sweep.
Census countSweeps(const Problem& p, const Case& c, const Volume<float>& estimated) {
    TNKTLog log(discardMessage);
    Census census;
    Volume<float> vdm = simpleVDMestimate(p.ap, p.pa, p.prefilter, log);
    applyGauss(vdm, glm::dvec3(1.5, 1.5, 1.5), glm::ivec3(0, 0, 0), true);
    const glm::ivec3 dims = p.ap.dimensions();
    Volume<float> apInput = p.ap;
    Volume<float> paInput = p.pa;
    if (c.useIntensityCorrection) {
        correctIntensities(apInput, paInput, p.ap, p.pa, vdm);
    }
    Volume<float> correctedAP(dims);
    Volume<float> correctedPA(dims);
    applyVdmYLinear(correctedAP, apInput, vdm, false);
    applyVdmYLinearReverse(correctedPA, paInput, vdm);

    std::vector<glm::ivec3> positions;
    std::vector<glm::ivec3> local;
    for (std::size_t level = 0; level < p.localMaps.size(); ++level) {
        const Volume<float>& localMap = p.localMaps[level];
        const std::vector<float>& weights = p.weights[level];
        const glm::ivec3 h = localMap.dimensions() / 2;
        Volume<float> newMap = vdm;
        Volume<float> smoothingWeights(dims, 0.25f);
        for (int z = 0; z < dims.z; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                for (int x = 0; x < dims.x; ++x) {
                    if (!(correctedAP.at(x, y, z) > 100.0f || correctedPA.at(x, y, z) > 100.0f)) {
                        continue;
                    }
                    ++census.visits;
                    positions.clear();
                    local.clear();
                    for (int zz = std::max(z - h.z, 0); zz <= std::min(z + h.z, dims.z - 1); ++zz) {
                        for (int yy = std::max(y - h.y, 0); yy <= std::min(y + h.y, dims.y - 1);
                             ++yy) {
                            for (int xx = std::max(x - h.x, 0); xx <= std::min(x + h.x, dims.x - 1);
                                 ++xx) {
                                positions.emplace_back(xx, yy, zz);
                                local.emplace_back(xx - x + h.x, yy - y + h.y, zz - z + h.z);
                            }
                        }
                    }
                    std::size_t chosen = 0;
                    double lowest = 0.0;
                    for (std::size_t i = 0; i < weights.size(); ++i) {
                        applyVdmPlusLocalYLinearFast(correctedAP, apInput, vdm, positions, localMap,
                                                     local, weights[i], false);
                        applyVdmPlusLocalYLinearReverseFast(correctedPA, paInput, vdm, positions,
                                                            localMap, local, weights[i]);
                        const double cost = c.useSSD ? ssd(correctedAP, correctedPA, positions)
                                                     : -ncc(correctedAP, correctedPA, positions);
                        if (i == 0 || cost < lowest) {
                            chosen = i;
                            lowest = cost;
                        }
                        ++census.trials;
                    }
                    smoothingWeights.at(x, y, z) = 1.0f;
                    newMap.at(x, y, z) = weights[chosen] + newMap.at(x, y, z);
                }
            }
        }
        vdm = newMap;
        convolve3D(
            vdm,
            createGaussianKernel3D<float>(glm::ivec3(9), p.sigmas[level], glm::ivec3(0), false),
            smoothingWeights, true);
        smoothErrors(vdm);
        if (c.useIntensityCorrection) {
            correctIntensities(apInput, paInput, p.ap, p.pa, vdm);
        }
        applyVdmYLinear(correctedAP, apInput, vdm, false);
        applyVdmYLinearReverse(correctedPA, paInput, vdm);
    }
    census.reproduced = vdm == estimated;
    return census;
}

void runEstimate(benchmark::State& state, const Case& c) {
    const Problem& p = problem(c.size);
    TNKTLog log(discardMessage);
    Volume<float> vdm;
    {
        const CaseThreads threads(c.threads);
        for (auto _ : state) {
            vdm = p.run(c, log);
            benchmark::DoNotOptimize(vdm.data());
        }
    }
    state.counters["rmse_vox"] = p.rmseInside(vdm);
    state.counters["rmse_zero_vox"] = p.rmseInside(Volume<float>(p.ap.dimensions(), 0.0f));
    if (c.fullEstimate && c.census) {
        const Census census = countSweeps(p, c, vdm);
        if (!census.reproduced) {
            state.SkipWithError("the replayed sweep does not reproduce the estimate's map");
            return;
        }
        const double runs = static_cast<double>(state.iterations());
        state.counters["visits"] = static_cast<double>(census.visits);
        state.counters["trials"] = static_cast<double>(census.trials);
        state.counters["trials_per_s"] = benchmark::Counter(
            static_cast<double>(census.trials) * runs, benchmark::Counter::kIsRate);
    }
}

// Resident set size now, from /proc/self/statm, in KiB.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs one case once in this process and prints its peak resident memory.
int reportPeakMemory(const std::string& name) {
    for (const Case& c : kCases) {
        if (name != c.name) {
            continue;
        }
        const Problem& p = problem(c.size);
        const long before = residentKiB();
        const CaseThreads threads(c.threads);
        TNKTLog log(discardMessage);
        const Volume<float> vdm = p.run(c, log);
        benchmark::DoNotOptimize(vdm.data());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double volumeKiB = p.ap.sizeInBytes() / 1024.0;
        std::printf(
            "%-12s peak %7.1f MiB = %5.1f input volumes; before the estimate %6.1f MiB, "
            "added %5.1f input volumes\n",
            c.name, usage.ru_maxrss / 1024.0, usage.ru_maxrss / volumeKiB, before / 1024.0,
            (usage.ru_maxrss - before) / volumeKiB);
        return 0;
    }
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
}

// One fresh process per case, so that each peak is the case's own.
int reportPeakMemoryOfEveryCase(const char* program) {
    int status = 0;
    for (const Case& c : kCases) {
        std::string option = std::string("--peak_memory_case=") + c.name;
        char* arguments[] = {const_cast<char*>(program), option.data(), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        int childStatus = 0;
        waitpid(child, &childStatus, 0);
        status = status != 0 ? status : childStatus;
    }
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service could not be bound\n");
        return 1;
    }
    const std::string caseOption = "--peak_memory_case=";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peak_memory") == 0) {
            return reportPeakMemoryOfEveryCase(argv[0]);
        }
        if (std::strncmp(argv[i], caseOption.c_str(), caseOption.size()) == 0) {
            return reportPeakMemory(argv[i] + caseOption.size());
        }
    }
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(c.name, runEstimate, c)
            ->Unit(c.fullEstimate ? benchmark::kSecond : benchmark::kMillisecond)
            ->Iterations(c.fullEstimate ? 1 : 3)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
