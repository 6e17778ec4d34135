// Full estimate: column-wise start, then levels of local trials, weighted
// smoothing and fold repair, optionally with intensity correction.
#include "vdmestimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <utility>

#include "assertion.h"
#include "distance.h"
#include "estimatelog.h"
#include "jacobian.h"
#include "localtrials.h"
#include "parallel.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "volumegauss.h"

namespace {

// Smoothing weight of the voxels a level does not optimise; those it does get 1.
constexpr float kUnvisitedWeight = 0.25f;

const char* measureName(Measure measure) {
    return measure == Measure::SSD ? "SSD" : "NCC";
}

// The measure the estimate reports besides the one that steers it.
Measure otherMeasure(Measure measure) {
    return measure == Measure::SSD ? Measure::NCC : Measure::SSD;
}

double wholeImageMeasure(Measure measure, const Volume<float>& a, const Volume<float>& b) {
    return measure == Measure::SSD ? ssd_norm(a, b) : ncc(a, b);
}

bool hasOddDimensions(const Volume<float>& localMap) {
    return localMap.nx() % 2 == 1 && localMap.ny() % 2 == 1 && localMap.nz() % 2 == 1;
}

// The images the trials compare: both inputs (intensity corrected or not) and
// their corrections by the current map.
struct WorkingImages {
    Volume<float> apInput;
    Volume<float> paInput;
    Volume<float> correctedAP;
    Volume<float> correctedPA;

    void correct(const Volume<float>& vdm) {
        applyVdmYLinear(correctedAP, apInput, vdm, false);
        applyVdmYLinearReverse(correctedPA, paInput, vdm);
    }

    TrialImages trialImages() const {
        return TrialImages{apInput, paInput, correctedAP, correctedPA};
    }
};

// ---------------------------------------------------------------------------
// Jacobian modulation. A trial compares A = AP(y + t)·(1 + t') with
// B = PA(y - t)·(1 - t') over the neighbourhood, both factors clipped at 0,
// where t = d + w·L is the trial map and t' = d' + w·S its slope: d' is the
// start-of-level map's central difference (0 on the first and last row of the
// volume, where t' is 0 altogether) and S the slope per unit weight that the
// trial stands for (trialSlopeMap). The working images stay unmodulated.

// The y-derivative, central difference, of a small volume that is 0 outside
// its grid.
Volume<double> centralDifferenceY(const Volume<double>& volume) {
    Volume<double> slope(volume.dimensions(), 0.0);
    for (int z = 0; z < volume.nz(); ++z) {
        for (int y = 0; y < volume.ny(); ++y) {
            for (int x = 0; x < volume.nx(); ++x) {
                const double next = y + 1 < volume.ny() ? volume.at(x, y + 1, z) : 0.0;
                const double previous = y > 0 ? volume.at(x, y - 1, z) : 0.0;
                slope.at(x, y, z) = 0.5 * (next - previous);
            }
        }
    }
    return slope;
}

// The local map smoothed, axis by axis, with the normalised 9-tap Gaussian of
// the level's smoothing width, on a grid padded by the kernel's half-width on
// every side so that nothing of it is cut off.
constexpr int kSmoothingHalfWidth = 4;

Volume<double> smoothedLocalChange(const Volume<float>& localMap, const glm::dvec3& sigma) {
    const glm::ivec3 pad(kSmoothingHalfWidth);
    Volume<double> padded(localMap.dimensions() + 2 * pad, 0.0);
    for (int z = 0; z < localMap.nz(); ++z) {
        for (int y = 0; y < localMap.ny(); ++y) {
            for (int x = 0; x < localMap.nx(); ++x) {
                padded.at(x + pad.x, y + pad.y, z + pad.z) = localMap.at(x, y, z);
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        double taps[2 * kSmoothingHalfWidth + 1];
        double sum = 0.0;
        for (int k = -kSmoothingHalfWidth; k <= kSmoothingHalfWidth; ++k) {
            taps[k + kSmoothingHalfWidth] = std::exp(-0.5 * k * k / (sigma[axis] * sigma[axis]));
            sum += taps[k + kSmoothingHalfWidth];
        }
        const Volume<double> source = padded;
        const glm::ivec3 dims = padded.dimensions();
        for (int z = 0; z < dims.z; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                for (int x = 0; x < dims.x; ++x) {
                    double value = 0.0;
                    for (int k = -kSmoothingHalfWidth; k <= kSmoothingHalfWidth; ++k) {
                        glm::ivec3 at(x, y, z);
                        at[axis] += k;
                        if (at[axis] >= 0 && at[axis] < dims[axis]) {
                            value += taps[k + kSmoothingHalfWidth] * source.at(at.x, at.y, at.z);
                        }
                    }
                    padded.at(x, y, z) = value / sum;
                }
            }
        }
    }
    return padded;
}

}  // namespace

Volume<float> trialSlopeMap(const Volume<float>& localMap, const glm::dvec3& sigma) {
    Volume<float> result(localMap.dimensions(), 0.0f);
    if (!(sigma.y > static_cast<double>(localMap.ny() / 2))) {
        return result;
    }
    const Volume<double> slope = centralDifferenceY(smoothedLocalChange(localMap, sigma));
    for (int z = 0; z < localMap.nz(); ++z) {
        for (int y = 0; y < localMap.ny(); ++y) {
            for (int x = 0; x < localMap.nx(); ++x) {
                result.at(x, y, z) = static_cast<float>(slope.at(
                    x + kSmoothingHalfWidth, y + kSmoothingHalfWidth, z + kSmoothingHalfWidth));
            }
        }
    }
    return result;
}

EstimateSchedule task_estimate_schedule(const glm::dvec3& voxel, const EstimateOptions& options) {
    struct LevelShape {
        int box;
        int first;
        int last;
        int stride;
        float step;
        double width;
        bool smoothChangeOnly = false;
    };
    constexpr LevelShape kLevels[] = {
        {7, -6, 6, 2, 0.4f, 12.0}, {5, -5, 5, 1, 0.3f, 6.0}, {5, -5, 5, 1, 0.15f, 2.0}};
    constexpr LevelShape kJacobianLevels[] = {{7, -6, 6, 2, 0.4f, 12.0},
                                              {5, -5, 5, 1, 0.3f, 8.4},
                                              {3, -2, 2, 1, 0.4f, 4.0},
                                              {5, -3, 3, 1, 0.2f, 2.5, true},
                                              {3, -3, 3, 1, 0.1f, 2.0, true}};
    EstimateSchedule schedule;
    schedule.prefilterSigma = glm::dvec3(0.5, 4.0 / voxel.y, 0.5);
    const auto addLevel = [&](const LevelShape& shape) {
        EstimateLevel level{
            Volume<float>(shape.box, shape.box, shape.box, 1.0f),
            {},
            glm::dvec3(shape.width / std::sqrt(voxel.x), shape.width / std::sqrt(voxel.y),
                       shape.width / std::sqrt(voxel.z)),
            shape.smoothChangeOnly};
        for (int i = shape.first; i <= shape.last; i += shape.stride) {
            level.weights.push_back(static_cast<float>(i) * shape.step);
        }
        schedule.levels.push_back(std::move(level));
    };
    if (options.jacobian) {
        for (const LevelShape& shape : kJacobianLevels) {
            addLevel(shape);
        }
    } else {
        for (const LevelShape& shape : kLevels) {
            addLevel(shape);
        }
    }
    if (options.start == StartEstimate::Transport) {
        schedule.start = StartEstimate::Transport;
        for (EstimateLevel& level : schedule.levels) {
            level.smoothChangeOnly = true;
        }
    }
    return schedule;
}

Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const glm::dvec3& prefilterSigma,
                           const std::vector<Volume<float>>& localMaps,
                           const std::vector<std::vector<float>>& weights,
                           const std::vector<glm::dvec3>& sigmas, const EstimateOptions& options,
                           TNKTLog& log) {
    PENDRA_ASSERT(vol_ap.dimensions() == vol_pa.dimensions());
    // A schedule that cannot be run is refused before any work: a missing
    // level entry, an empty trial list or an even local map would read
    // outside its container.
    PENDRA_ASSERT(weights.size() >= localMaps.size() && sigmas.size() >= localMaps.size());
    for (std::size_t level = 0; level < localMaps.size(); ++level) {
        PENDRA_ASSERT(!weights[level].empty());
        PENDRA_ASSERT(hasOddDimensions(localMaps[level]));
    }
    EstimateSchedule schedule;
    schedule.prefilterSigma = prefilterSigma;
    for (std::size_t level = 0; level < localMaps.size(); ++level) {
        schedule.levels.push_back(EstimateLevel{localMaps[level], weights[level], sigmas[level]});
    }
    return estimate_vdm(vol_ap, vol_pa, schedule, options, log);
}

Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const EstimateSchedule& schedule, const EstimateOptions& options,
                           TNKTLog& log, EstimateCounters* counters, EstimateFigures* figures,
                           PairRealignment* realignment) {
    PENDRA_ASSERT(vol_ap.dimensions() == vol_pa.dimensions());
    // A level that cannot be run is refused before any work: an empty trial
    // list or an even local map would read outside its container.
    for (const EstimateLevel& level : schedule.levels) {
        PENDRA_ASSERT(!level.weights.empty());
        PENDRA_ASSERT(hasOddDimensions(level.localMap));
    }
    if (counters != nullptr) {
        counters->visits.assign(schedule.levels.size(), 0);
        counters->trials.assign(schedule.levels.size(), 0);
    }

    EstimateFigures stated;
    Volume<float> vdm = startingMap(vol_ap, vol_pa,
                                    StartSettings{schedule.start, schedule.prefilterSigma,
                                                  schedule.startSmoothing, schedule.transport},
                                    log, &stated);

    const glm::ivec3 dims = vol_ap.dimensions();
    WorkingImages images{vol_ap, vol_pa, Volume<float>(dims), Volume<float>(dims)};
    // The Jacobian factors model the intensity change themselves.
    const bool intensityCorrection = options.intensityCorrection && !options.jacobian;
    const Measure steering = options.measure;
    const auto measure = [&](Measure which) {
        return options.jacobian
                   ? jacobianModulatedMeasure(which, images.correctedAP, images.correctedPA, vdm)
                   : wholeImageMeasure(which, images.correctedAP, images.correctedPA);
    };
    // The PA image the estimate compares: vol_pa, or as the realignment moved it.
    Volume<float> movedPA;
    const Volume<float>* paSource = &vol_pa;
    const auto realign = [&]() {
        if (realignment != nullptr && realignment->realign(vdm, movedPA)) {
            paSource = &movedPA;
            if (!intensityCorrection) {
                images.paInput = movedPA;
            }
        }
    };
    realign();
    if (intensityCorrection) {
        correctIntensities(images.apInput, images.paInput, vol_ap, *paSource, vdm);
    }
    images.correct(vdm);
    stated.measure = steering;
    stated.smoothed = measure(steering);
    log << measureName(steering) << " after applying smoothed VDM: " << logged(*stated.smoothed);
    log.flush();

    log << "\nStarting local optimizations";
    log.flush();
    const std::clock_t start = std::clock();

    for (std::size_t index = 0; index < schedule.levels.size(); ++index) {
        const EstimateLevel& level = schedule.levels[index];
        Volume<float> smoothingWeights(dims, kUnvisitedWeight);
        long long visits = 0;
        const Volume<float> mapBefore = level.smoothChangeOnly ? vdm : Volume<float>();
        // The sweep leaves the working images as they were; they are
        // recomputed from the new map below.
        if (options.jacobian) {
            const Volume<float> slope = mapSlope(vdm);
            const Volume<float> localSlope = trialSlopeMap(level.localMap, level.sigma);
            const TrialSlopes slopes{slope, localSlope};
            vdm =
                sweepLocalTrials(vdm, images.trialImages(), steering, level.localMap, level.weights,
                                 smoothingWeights, visits, TrialInstructions::Fastest, &slopes);
        } else {
            vdm = sweepLocalTrials(vdm, images.trialImages(), steering, level.localMap,
                                   level.weights, smoothingWeights, visits);
        }
        if (counters != nullptr) {
            counters->visits[index] = visits;
            counters->trials[index] = visits * static_cast<long long>(level.weights.size());
        }

        smoothLevelMap(vdm, mapBefore, level, smoothingWeights);
        const int adjustments = smoothErrors(vdm);
        log << "Smoothed (" << level.sigma.x << ") and needed " << adjustments
            << " iterations to improve inverse consistency";
        log.flush();
        stated.levels.push_back({level.sigma.x, adjustments, std::nullopt});

        realign();
        if (intensityCorrection) {
            correctIntensities(images.apInput, images.paInput, vol_ap, *paSource, vdm);
        }
        images.correct(vdm);
        stated.levels.back().measureAfter = measure(steering);
        log << "Finished iteration with " << measureName(steering) << ": "
            << logged(*stated.levels.back().measureAfter);
        log.flush();
    }

    stated.otherMeasure = otherMeasure(steering);
    stated.otherAfter = measure(*stated.otherMeasure);
    log << "Other distance measure " << measureName(*stated.otherMeasure) << ": "
        << logged(*stated.otherAfter);
    log.flush();
    stated.processorSeconds = (std::clock() - start) / 1000000.0;
    log << "\nTime taken: " << *stated.processorSeconds;
    log.flush();
    stateInverseConsistency(vdm, vol_ap, vol_pa, stated, log);
    if (figures != nullptr) {
        *figures = std::move(stated);
    }
    return vdm;
}

void smoothLevelMap(Volume<float>& vdm, const Volume<float>& mapBefore, const EstimateLevel& level,
                    const Volume<float>& smoothingWeights) {
    const Volume<float> kernel =
        createGaussianKernel3D<float>(glm::ivec3(9, 9, 9), level.sigma, glm::ivec3(0, 0, 0), false);
    if (level.smoothChangeOnly) {
        Volume<float> change = vdm - mapBefore;
        convolve3D(change, kernel, smoothingWeights, true);
        vdm = mapBefore + change;
    } else {
        convolve3D(vdm, kernel, smoothingWeights, true);
    }
}

double jacobianModulatedMeasure(Measure measure, const Volume<float>& correctedAP,
                                const Volume<float>& correctedPA, const Volume<float>& vdm) {
    PENDRA_ASSERT(correctedAP.dimensions() == vdm.dimensions() &&
                  correctedPA.dimensions() == vdm.dimensions());
    // The modulated images, element by element in parallel (the products of
    // multiplyByJacobianOfSlope); only the measure's sum runs in order.
    const Volume<float> slope = mapSlope(vdm);
    Volume<float> a(vdm.dimensions());
    Volume<float> b(vdm.dimensions());
    const float* slopes = slope.data();
    const float* apValues = correctedAP.data();
    const float* paValues = correctedPA.data();
    float* aValues = a.data();
    float* bValues = b.data();
    constexpr int kElementsPerTask = 1 << 14;
    parallel::forRange(vdm.size(), kElementsPerTask, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            aValues[i] = apValues[i] * jacobianFactor(slopes[i], false);
            bValues[i] = paValues[i] * jacobianFactor(slopes[i], true);
        }
    });
    return wholeImageMeasure(measure, a, b);
}

void correctIntensities(Volume<float>& apOutput, Volume<float>& paOutput,
                        const Volume<float>& apSource, const Volume<float>& paSource,
                        const Volume<float>& vdm) {
    // g is the y-derivative of the inverse map: 1 + g is the stretch of the
    // inverse mapping y -> y + e(y), 1 - g that of its negation.
    PENDRA_ASSERT(apSource.dimensions() == vdm.dimensions());
    PENDRA_ASSERT(paSource.dimensions() == vdm.dimensions());
    const Volume<float> stretch = getSimpleYDerivative(invertVDM(vdm));
    const int count = vdm.size();
    const float* g = stretch.data();

    // Every element on its own, so the parts of a volume are done side by
    // side; one image at a time, which bounds the memory held at once.
    constexpr int kElementsPerTask = 1 << 14;
    const auto modulate = [&](Volume<float>& output, const Volume<float>& source, bool reverse) {
        Volume<float> sampled(vdm.dimensions());
        {
            Volume<float> factor(vdm.dimensions());
            float* f = factor.data();
            parallel::forRange(count, kElementsPerTask, [&](int first, int end) {
                for (int i = first; i < end; ++i) {
                    f[i] = reverse ? g[i] + 1.0f : (-g[i]) + 1.0f;
                }
            });
            applyVdmYLinear(sampled, factor, vdm, reverse);
        }
        // The products go over the sampled factors, since the output may be
        // the source itself.
        const float* in = source.data();
        float* factors = sampled.data();
        parallel::forRange(count, kElementsPerTask, [&](int first, int end) {
            for (int i = first; i < end; ++i) {
                factors[i] = in[i] * factors[i];
            }
        });
        output = std::move(sampled);
    };
    modulate(apOutput, apSource, false);
    modulate(paOutput, paSource, true);
}

int indexLowestAbsoluteValue(const std::vector<float>& values) {
    if (values.size() < 2) {
        return 0;
    }
    std::size_t lowest = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (std::fabs(values[i]) < std::fabs(values[lowest])) {
            lowest = i;
        }
    }
    return static_cast<int>(lowest);
}
