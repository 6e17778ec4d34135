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
#include "localtrials.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "volumegauss.h"

namespace {

// Smoothing weight of the voxels a level does not optimise; those it does get 1.
constexpr float kUnvisitedWeight = 0.25f;

const char* measureName(bool useSSD) {
    return useSSD ? "SSD" : "NCC";
}

double wholeImageMeasure(bool useSSD, const Volume<float>& a, const Volume<float>& b) {
    return useSSD ? ssd_norm(a, b) : ncc(a, b);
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

}  // namespace

EstimateSchedule task_estimate_schedule(const glm::dvec3& voxel) {
    struct LevelShape {
        int box;
        int first;
        int last;
        int stride;
        float step;
        double width;
    };
    constexpr LevelShape kLevels[] = {
        {7, -6, 6, 2, 0.4f, 12.0}, {5, -5, 5, 1, 0.3f, 6.0}, {5, -5, 5, 1, 0.15f, 2.0}};
    EstimateSchedule schedule;
    schedule.prefilterSigma = glm::dvec3(0.5, 4.0 / voxel.y, 0.5);
    for (const LevelShape& shape : kLevels) {
        EstimateLevel level{
            Volume<float>(shape.box, shape.box, shape.box, 1.0f),
            {},
            glm::dvec3(shape.width / std::sqrt(voxel.x), shape.width / std::sqrt(voxel.y),
                       shape.width / std::sqrt(voxel.z))};
        for (int i = shape.first; i <= shape.last; i += shape.stride) {
            level.weights.push_back(static_cast<float>(i) * shape.step);
        }
        schedule.levels.push_back(std::move(level));
    }
    return schedule;
}

Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const glm::dvec3& prefilterSigma, bool useSSD,
                           const std::vector<Volume<float>>& localMaps,
                           const std::vector<std::vector<float>>& weights,
                           const std::vector<glm::dvec3>& sigmas, bool useIntensityCorrection,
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
    return estimate_vdm(vol_ap, vol_pa, schedule, useSSD, useIntensityCorrection, log);
}

Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const EstimateSchedule& schedule, bool useSSD,
                           bool useIntensityCorrection, TNKTLog& log, EstimateCounters* counters) {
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

    Volume<float> vdm = simpleVDMestimate(vol_ap, vol_pa, schedule.prefilterSigma, log);
    applyGauss(vdm, schedule.startSmoothing, glm::ivec3(0, 0, 0), true);

    const glm::ivec3 dims = vol_ap.dimensions();
    WorkingImages images{vol_ap, vol_pa, Volume<float>(dims), Volume<float>(dims)};
    if (useIntensityCorrection) {
        correctIntensities(images.apInput, images.paInput, vol_ap, vol_pa, vdm);
    }
    images.correct(vdm);
    log << measureName(useSSD) << " after applying smoothed VDM: "
        << wholeImageMeasure(useSSD, images.correctedAP, images.correctedPA);
    log.flush();

    log << "\nStarting local optimizations";
    log.flush();
    const std::clock_t start = std::clock();

    for (std::size_t index = 0; index < schedule.levels.size(); ++index) {
        const EstimateLevel& level = schedule.levels[index];
        Volume<float> smoothingWeights(dims, kUnvisitedWeight);
        long long visits = 0;
        // The sweep leaves the working images as they were; they are
        // recomputed from the new map below.
        vdm = sweepLocalTrials(vdm, images.trialImages(), useSSD, level.localMap, level.weights,
                               smoothingWeights, visits);
        if (counters != nullptr) {
            counters->visits[index] = visits;
            counters->trials[index] = visits * static_cast<long long>(level.weights.size());
        }

        // Voxels optimised at this level count four times as much as the rest.
        const Volume<float> kernel = createGaussianKernel3D<float>(glm::ivec3(9, 9, 9), level.sigma,
                                                                   glm::ivec3(0, 0, 0), false);
        convolve3D(vdm, kernel, smoothingWeights, true);
        const int adjustments = smoothErrors(vdm);
        log << "Smoothed (" << level.sigma.x << ") and needed " << adjustments
            << " iterations to improve inverse consistency";
        log.flush();

        if (useIntensityCorrection) {
            correctIntensities(images.apInput, images.paInput, vol_ap, vol_pa, vdm);
        }
        images.correct(vdm);
        log << "Finished iteration with " << measureName(useSSD) << ": "
            << wholeImageMeasure(useSSD, images.correctedAP, images.correctedPA);
        log.flush();
    }

    log << "Other distance measure " << measureName(!useSSD) << ": "
        << wholeImageMeasure(!useSSD, images.correctedAP, images.correctedPA);
    log.flush();
    log << "\nTime taken: " << (std::clock() - start) / 1000000.0;
    log.flush();
    log << "Inverse consistency check VDM: "
        << (nrOfErrorsInVDM(vdm) == 0 ? "PASSED" : "some inconsistencies found");
    log.flush();
    return vdm;
}

void correctIntensities(Volume<float>& apOutput, Volume<float>& paOutput,
                        const Volume<float>& apSource, const Volume<float>& paSource,
                        const Volume<float>& vdm) {
    // g is the y-derivative of the inverse map: 1 + g is the stretch of the
    // inverse mapping y -> y + e(y), 1 - g that of its negation.
    const Volume<float> stretch = getSimpleYDerivative(invertVDM(vdm));

    const Volume<float> apFactor = (-stretch) + 1.0f;
    Volume<float> apFactorSampled(vdm.dimensions());
    applyVdmYLinear(apFactorSampled, apFactor, vdm, false);
    apOutput = apSource * apFactorSampled;

    const Volume<float> paFactor = stretch + 1.0f;
    Volume<float> paFactorSampled(vdm.dimensions());
    applyVdmYLinearReverse(paFactorSampled, paFactor, vdm);
    paOutput = paSource * paFactorSampled;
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
