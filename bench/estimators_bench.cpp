// Speed and memory of the two displacement estimates on the synthetic head
// phantom (96 x 96 x 64 voxels, displacements of up to 5 voxels): the
// column-wise estimate, and the full estimate with the estimate task's
// three-level schedule, each for SSD and NCC, with and without intensity
// correction, and with the Jacobian-modulated cost; and the sweeps of local
// trials alone.
//
//   estimators_bench                  time every case (Google Benchmark)
//   estimators_bench --peak_memory    peak resident memory, one process per case
//
// The threads:N cases give the speed-up curve (N threads); the others use the
// default, PENDRA_THREADS or all hardware threads.
//
// Besides the time, each full case reports the voxels visited over all levels
// and the trials made (visits times weights), as counted by the estimate, and
// the error of the map against the true displacement inside the head.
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
#include "jacobian.h"
#include "localtrials.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "threads_setting.h"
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
    // The threads of the case; nullptr keeps the default.
    const char* threads = nullptr;
    Size size = Size::Demo;
    bool useJacobian = false;
};

const Case kCases[] = {
    {"ColumnWise", false, true, false},
    {"Full/SSD", true, true, false},
    {"Full/SSD/IC", true, true, true},
    {"Full/NCC", true, false, false},
    {"Full/NCC/IC", true, false, true},
    // The speed-up curve.
    {"Full/SSD/threads:1", true, true, false, "1"},
    {"Full/SSD/threads:2", true, true, false, "2"},
    {"Full/SSD/threads:4", true, true, false, "4"},
    {"Full/SSD/threads:8", true, true, false, "8"},
    {"Full/SSD/threads:16", true, true, false, "16"},
    {"Full/SSD/128x96x24", true, true, false, nullptr, Size::Wide},
    {"Full/SSD/128x96x24/threads:1", true, true, false, "1", Size::Wide},
    // The Jacobian-modulated cost.
    {"Full/SSD/J", true, true, false, nullptr, Size::Demo, true},
    {"Full/NCC/J", true, false, false, nullptr, Size::Demo, true},
    {"Full/SSD/J/threads:1", true, true, false, "1", Size::Demo, true},
    {"Full/NCC/threads:1", true, false, false, "1"},
    {"Full/NCC/J/threads:1", true, false, false, "1", Size::Demo, true},
};

using CaseThreads = pendra_test::ThreadsSetting;

// The phantom pair with the estimate task's prefilter and schedule for its voxel size.
struct Problem {
    phantom::Pair pair;
    Volume<float> ap, pa;
    EstimateSchedule schedule;
    EstimateSchedule jacobianSchedule;

    explicit Problem(const phantom::Options& options) : pair(phantom::makePair(options)) {
        ap = Volume<float>(pair.nx, pair.ny, pair.nz);
        pa = Volume<float>(pair.nx, pair.ny, pair.nz);
        ap.copyData(pair.ap.data());
        pa.copyData(pair.pa.data());
        const glm::dvec3 voxel(pair.voxelSize[0], pair.voxelSize[1], pair.voxelSize[2]);
        schedule = task_estimate_schedule(voxel);
        EstimateOptions jacobian;
        jacobian.jacobian = true;
        jacobianSchedule = task_estimate_schedule(voxel, jacobian);
    }

    Volume<float> run(const Case& c, TNKTLog& log, EstimateCounters* counters = nullptr) const {
        if (!c.fullEstimate) {
            return simpleVDMestimate(ap, pa, schedule.prefilterSigma, log);
        }
        EstimateOptions options;
        options.measure = c.useSSD ? Measure::SSD : Measure::NCC;
        options.intensityCorrection = c.useIntensityCorrection;
        options.jacobian = c.useJacobian;
        return estimate_vdm(ap, pa, c.useJacobian ? jacobianSchedule : schedule, options, log,
                            counters);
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

long long total(const std::vector<long long>& perLevel) {
    long long sum = 0;
    for (const long long count : perLevel) {
        sum += count;
    }
    return sum;
}

void runEstimate(benchmark::State& state, const Case& c) {
    const Problem& p = problem(c.size);
    TNKTLog log(discardMessage);
    Volume<float> vdm;
    EstimateCounters counters;
    {
        const CaseThreads threads(c.threads);
        for (auto _ : state) {
            vdm = p.run(c, log, &counters);
            benchmark::DoNotOptimize(vdm.data());
        }
    }
    state.counters["rmse_vox"] = p.rmseInside(vdm);
    state.counters["rmse_zero_vox"] = p.rmseInside(Volume<float>(p.ap.dimensions(), 0.0f));
    if (c.fullEstimate) {
        const double runs = static_cast<double>(state.iterations());
        const double trials = static_cast<double>(total(counters.trials));
        state.counters["visits"] = static_cast<double>(total(counters.visits));
        state.counters["trials"] = trials;
        state.counters["trials_per_s"] =
            benchmark::Counter(trials * runs, benchmark::Counter::kIsRate);
    }
}

// The sweeps of local trials alone: the three levels of the schedule, each
// from the smoothed column-wise start, with the samples shared or resampled
// per voxel (the same maps).
struct SweepCase {
    const char* name;
    Measure measure;
    bool useJacobian;
    TrialSamples samples;
    const char* threads;
};

const SweepCase kSweepCases[] = {
    {"Sweeps/SSD/shared/threads:1", Measure::SSD, false, TrialSamples::Shared, "1"},
    {"Sweeps/SSD/perVoxel/threads:1", Measure::SSD, false, TrialSamples::PerVoxel, "1"},
    {"Sweeps/NCC/shared/threads:1", Measure::NCC, false, TrialSamples::Shared, "1"},
    {"Sweeps/NCC/perVoxel/threads:1", Measure::NCC, false, TrialSamples::PerVoxel, "1"},
    {"Sweeps/SSD/J/shared/threads:1", Measure::SSD, true, TrialSamples::Shared, "1"},
    {"Sweeps/SSD/J/perVoxel/threads:1", Measure::SSD, true, TrialSamples::PerVoxel, "1"},
    {"Sweeps/SSD/shared", Measure::SSD, false, TrialSamples::Shared, nullptr},
    {"Sweeps/SSD/perVoxel", Measure::SSD, false, TrialSamples::PerVoxel, nullptr},
};

void runSweeps(benchmark::State& state, const SweepCase& c) {
    const Problem& p = problem(Size::Demo);
    TNKTLog log(discardMessage);
    Volume<float> start = simpleVDMestimate(p.ap, p.pa, p.schedule.prefilterSigma, log);
    applyGauss(start, p.schedule.startSmoothing, glm::ivec3(0, 0, 0), true);
    Volume<float> correctedAP(p.ap.dimensions());
    Volume<float> correctedPA(p.ap.dimensions());
    applyVdmYLinear(correctedAP, p.ap, start, false);
    applyVdmYLinearReverse(correctedPA, p.pa, start);
    const TrialImages images{p.ap, p.pa, correctedAP, correctedPA};
    const Volume<float> mapSlopes = mapSlope(start);
    std::vector<Volume<float>> localSlopes;
    for (const EstimateLevel& level : p.schedule.levels) {
        localSlopes.push_back(trialSlopeMap(level.localMap, level.sigma));
    }
    long long visits = 0;
    const CaseThreads threads(c.threads);
    for (auto _ : state) {
        for (std::size_t i = 0; i < p.schedule.levels.size(); ++i) {
            const EstimateLevel& level = p.schedule.levels[i];
            const TrialSlopes slopes{mapSlopes, localSlopes[i]};
            Volume<float> smoothingWeights(start.dimensions(), 0.25f);
            const Volume<float> map = sweepLocalTrials(
                start, images, c.measure, level.localMap, level.weights, smoothingWeights, visits,
                TrialInstructions::Fastest, c.useJacobian ? &slopes : nullptr, c.samples);
            benchmark::DoNotOptimize(map.data());
        }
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
            "%-28s peak %7.1f MiB = %5.1f input volumes; before the estimate %6.1f MiB, "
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
    for (const SweepCase& c : kSweepCases) {
        benchmark::RegisterBenchmark(c.name, runSweeps, c)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
