// Wall time of every step of the full estimate, on the synthetic head phantom
// at the demo's size (96 x 96 x 64) and at 128 x 96 x 24, with the estimate
// task's schedule: the steps are run one by one here, in the estimate's order,
// and the map they give is checked against estimate_vdm's byte for byte, so
// the times belong to the estimate's own work. Each step's time is the
// minimum over the runs; the thread count is the environment's
// (PENDRA_THREADS, all hardware threads when it is not set).
//
//   estimate_steps_bench [--runs N] [--ic] [--ncc] [--jacobian] [--save PREFIX]
//
// --save writes estimate_vdm's maps to PREFIX<size>.raw (raw floats).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "distance.h"
#include "jacobian.h"
#include "localtrials.h"
#include "parallel.h"
#include "phantom.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "vdmestimate.h"
#include "volumegauss.h"

namespace {

// Callback given to each TNKTLog here; it drops the text, so a message causes no console output
// inside a timed section.
void discardMessage(char*) {}

struct Settings {
    int runs = 3;
    // SSD unless --ncc.
    EstimateOptions estimate = [] {
        EstimateOptions options;
        options.measure = Measure::SSD;
        return options;
    }();
    // Where the maps of estimate_vdm are written, raw floats, when not empty.
    std::string savePrefix;
};

// Step names in the order of their first use, with their times of one run.
class StepTimes {
  public:
    // Runs work, adds its wall time under step and hands back its result by value, so a call can
    // be wrapped in place. Calls with the same name add up within one StepTimes.
    template <typename Work>
    auto time(const std::string& step, Work&& work) {
        const auto start = std::chrono::steady_clock::now();
        // The clock is read in the destructor, which runs after the return value has been built.
        // The time therefore covers the whole of work(), and one return statement serves for
        // results of any type.
        struct Record {
            StepTimes& times;
            const std::string& step;
            std::chrono::steady_clock::time_point start;
            ~Record() {
                times.add(step,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count());
            }
        } record{*this, step, start};
        return work();
    }

    void add(const std::string& step, double seconds) {
        // This lookup has to come before the += below, because operator[] inserts the missing name
        // and the step would then never enter order_.
        if (seconds_.find(step) == seconds_.end()) {
            order_.push_back(step);
        }
        seconds_[step] += seconds;
    }

    const std::vector<std::string>& order() const { return order_; }
    // A step that was never timed gives 0.0, which would win the minimum in report; the runs
    // compared there share settings and schedule, so they time the same steps.
    double seconds(const std::string& step) const {
        const auto found = seconds_.find(step);
        return found == seconds_.end() ? 0.0 : found->second;
    }

  private:
    std::vector<std::string> order_;
    std::map<std::string, double> seconds_;
};

// The map matters only with the Jacobian option, where the measure is modulated by it; otherwise
// the two corrected images alone decide the value.
double measure(const Settings& s, Measure which, const Volume<float>& a, const Volume<float>& b,
               const Volume<float>& vdm) {
    if (s.estimate.jacobian) {
        return jacobianModulatedMeasure(which, a, b, vdm);
    }
    return which == Measure::SSD ? ssd_norm(a, b) : ncc(a, b);
}

Measure otherMeasure(Measure measure) {
    return measure == Measure::SSD ? Measure::NCC : Measure::SSD;
}

// The estimate's steps, as estimate_vdm runs them.
Volume<float> runSteps(const Settings& s, const Volume<float>& ap, const Volume<float>& pa,
                       const EstimateSchedule& schedule, StepTimes& times) {
    TNKTLog log(discardMessage);
    const glm::ivec3 dims = ap.dimensions();
    const glm::ivec3 zero(0, 0, 0);
    // Two images times two derivative orders, none and first in y, make the four smoothings. The
    // volumes are dropped and only their count is returned. The "(again, alone)" in the name is
    // what report looks for to leave a step out of the sum.
    times.time("column-wise: 4 prefilter smoothings (again, alone)", [&] {
        return getAppliedGaussPerOrder<float>({&ap, &pa}, schedule.prefilterSigma,
                                              {zero, glm::ivec3(0, 1, 0)})
            .size();
    });
    times.time("column-wise: log measures (again, alone)", [&] {
        Volume<float> a(dims);
        Volume<float> b(dims);
        applyVdmYLinear(a, ap, Volume<float>(dims, 0.5f), false);
        applyVdmYLinearReverse(b, pa, Volume<float>(dims, 0.5f));
        return ssd_norm(ap, pa) + ssd_norm(a, b);
    });
    Volume<float> vdm = times.time("column-wise estimate (whole)", [&] {
        return simpleVDMestimate(ap, pa, schedule.prefilterSigma, log);
    });
    times.time("start smoothing applyGauss", [&] {
        applyGauss(vdm, schedule.startSmoothing, zero, true);
        return 0;
    });
    // With intensity correction these are refilled from ap and pa for the current map; without it
    // they stay as the plain images.
    Volume<float> apInput = ap;
    Volume<float> paInput = pa;
    Volume<float> correctedAP(dims);
    Volume<float> correctedPA(dims);
    // The Jacobian option takes precedence: with both options set, correctIntensities is not run.
    const bool intensity = s.estimate.intensityCorrection && !s.estimate.jacobian;
    // Captures by reference, so each call uses the map as it stands then. It has to run after
    // every change of vdm, before the next measure or sweep reads the corrected images.
    // Intensities come first because the resampling reads apInput and paInput.
    const auto correct = [&] {
        if (intensity) {
            times.time("correctIntensities", [&] {
                correctIntensities(apInput, paInput, ap, pa, vdm);
                return 0;
            });
        }
        times.time("images.correct (forward + reverse)", [&] {
            applyVdmYLinear(correctedAP, apInput, vdm, false);
            applyVdmYLinearReverse(correctedPA, paInput, vdm);
            return 0;
        });
    };
    // Collects results of the timed steps so that the optimiser cannot discard the calls as
    // unused; the comparison near the end makes the sum observable.
    double sink = 0.0;
    correct();
    sink += times.time("whole-image measure", [&] {
        return measure(s, s.estimate.measure, correctedAP, correctedPA, vdm);
    });
    const float kUnvisitedWeight = 0.25f;
    for (const EstimateLevel& level : schedule.levels) {
        // Made anew for each level, so the weights of one level's sweep do not carry over into the
        // smoothing of the next.
        Volume<float> smoothingWeights(dims, kUnvisitedWeight);
        long long visits = 0;
        const TrialImages images{apInput, paInput, correctedAP, correctedPA};
        // Has to be taken before the sweep replaces vdm. Levels that do not smooth the change only
        // pass an empty volume on to smoothLevelMap.
        const Volume<float> mapBefore = level.smoothChangeOnly ? vdm : Volume<float>();
        if (s.estimate.jacobian) {
            // Both slope computations use one step name, so their times appear as a single line.
            // This one needs the map from before the sweep, the same map the corrected images were
            // made with.
            const Volume<float> slope =
                times.time("mapSlope + trialSlopeMap", [&] { return mapSlope(vdm); });
            const Volume<float> localSlope = times.time("mapSlope + trialSlopeMap", [&] {
                return trialSlopeMap(level.localMap, level.sigma);
            });
            const TrialSlopes slopes{slope, localSlope};
            vdm = times.time("sweepLocalTrials", [&] {
                return sweepLocalTrials(vdm, images, s.estimate.measure, level.localMap,
                                        level.weights, smoothingWeights, visits,
                                        TrialInstructions::Fastest, &slopes);
            });
        } else {
            vdm = times.time("sweepLocalTrials", [&] {
                return sweepLocalTrials(vdm, images, s.estimate.measure, level.localMap,
                                        level.weights, smoothingWeights, visits);
            });
        }
        times.time("convolve3D (with its kernel)", [&] {
            smoothLevelMap(vdm, mapBefore, level, smoothingWeights);
            return 0;
        });
        sink += times.time("smoothErrors", [&] { return smoothErrors(vdm); });
        correct();
        sink += times.time("whole-image measure", [&] {
            return measure(s, s.estimate.measure, correctedAP, correctedPA, vdm);
        });
    }
    // The measure not used for the estimate, NCC for an SSD run. With three levels the step
    // "whole-image measure" thus sums five calls: one at the start, one per level and this one.
    sink += times.time("whole-image measure", [&] {
        return measure(s, otherMeasure(s.estimate.measure), correctedAP, correctedPA, vdm);
    });
    sink += times.time("nrOfErrorsInVDM", [&] { return nrOfErrorsInVDM(vdm); });
    if (sink == 12345.678) {
        std::printf(" ");
    }
    return vdm;
}

int report(const Settings& s, const char* name, const phantom::Options& options) {
    const phantom::Pair pair = phantom::makePair(options);
    Volume<float> ap(pair.nx, pair.ny, pair.nz);
    Volume<float> pa(pair.nx, pair.ny, pair.nz);
    ap.copyData(pair.ap.data());
    pa.copyData(pair.pa.data());
    // The timed estimate and the single steps share this schedule; the byte comparison below
    // depends on that.
    const EstimateSchedule schedule = task_estimate_schedule(
        glm::dvec3(pair.voxelSize[0], pair.voxelSize[1], pair.voxelSize[2]), s.estimate);

    TNKTLog log(discardMessage);
    double wholeBest = 1e30;
    Volume<float> reference;
    for (int run = 0; run < s.runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        reference = estimate_vdm(ap, pa, schedule, s.estimate, log);
        wholeBest = std::min(
            wholeBest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // One record per run, so the minimum can be taken for each step separately. Needs s.runs of at
    // least 1, since runs.front() is read below; main clamps it.
    std::vector<StepTimes> runs(static_cast<std::size_t>(s.runs));
    Volume<float> map;
    for (StepTimes& times : runs) {
        map = runSteps(s, ap, pa, schedule, times);
    }
    // Dimensions are compared first, so memcmp reads equal sizes. The byte test is stricter than
    // ==: 0.0 and -0.0 count as different.
    if (map.dimensions() != reference.dimensions() ||
        std::memcmp(map.data(), reference.data(), static_cast<std::size_t>(map.sizeInBytes())) !=
            0) {
        std::fprintf(stderr, "%s: the steps give another map than estimate_vdm\n", name);
        return 1;
    }
    if (!s.savePrefix.empty()) {
        const std::string path = s.savePrefix + name + ".raw";
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(reference.data(), 1, static_cast<std::size_t>(reference.sizeInBytes()),
                        file);
            std::fclose(file);
        }
    }
    std::printf("%s, %d threads, %s%s%s: estimate_vdm %.3f s (minimum of %d runs)\n", name,
                parallel::threadCount(), s.estimate.measure == Measure::SSD ? "SSD" : "NCC",
                s.estimate.intensityCorrection ? ", intensity correction" : "",
                s.estimate.jacobian ? ", Jacobian" : "", wholeBest, s.runs);
    // Adds the steps' minima, which may stem from different runs. Steps of 10 and 20 ms in one run
    // and 12 and 15 ms in another give 25 ms, less than either run's total.
    double sum = 0.0;
    for (const std::string& step : runs.front().order()) {
        double best = 1e30;
        for (const StepTimes& times : runs) {
            best = std::min(best, times.seconds(step));
        }
        // These steps repeat work already inside "column-wise estimate (whole)" and would be
        // counted twice.
        if (step.find("(again, alone)") == std::string::npos) {
            sum += best;
        }
        std::printf("  %-52s %8.1f ms\n", step.c_str(), best * 1000.0);
    }
    std::printf("  %-52s %8.1f ms\n", "sum of the steps", sum * 1000.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!InitMKLAccess()) {
        std::fprintf(stderr, "the host's FFT service could not be bound\n");
        return 1;
    }
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so "--runs abc" means one run. The ++i
            // consumes the value; a trailing --runs without one is ignored.
            s.runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--ic") == 0) {
            s.estimate.intensityCorrection = true;
        } else if (std::strcmp(argv[i], "--ncc") == 0) {
            s.estimate.measure = Measure::NCC;
        } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
            s.savePrefix = argv[++i];
        } else if (std::strcmp(argv[i], "--jacobian") == 0) {
            s.estimate.jacobian = true;
        }
    }
    phantom::Options wide;
    wide.nx = 128;
    wide.ny = 96;
    wide.nz = 24;
    int status = report(s, "96x96x64", phantom::Options());
    // The second size is run even when the first failed, and a failure of either leaves the exit
    // status at 1.
    status = report(s, "128x96x24", wide) != 0 ? 1 : status;
    return status;
}
