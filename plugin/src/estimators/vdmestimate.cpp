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
#include "jacobian.h"
#include "simplevdmestimate.h"
#include "vdm.h"
#include "volumegauss.h"

namespace {

// A voxel is optimised when either corrected image is brighter than this.
constexpr float kBrightVoxel = 100.0f;
// Smoothing weights of the voxels a level did not and did optimise.
constexpr float kUnvisitedWeight = 0.25f;
constexpr float kVisitedWeight = 1.0f;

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
};

// What the trials of one visited voxel need of one voxel of its neighbourhood
// and what does not change from weight to weight: its index, the index of row
// 0 of its column, its row, and the local and start map values it reads,
// gathered once per visited voxel.
struct TrialVoxel {
    int index;
    int columnStart;
    float row;
    float localValue;
    float displacement;
};

// The neighbourhood of one voxel, clipped to the volume: positions lists the
// voxels (x innermost) for the measures, voxels the same voxels with what
// their trials read. The local map is read at the matching voxel of its own
// grid. The lists are cleared, not freed, so their capacity serves every voxel.
void collectNeighbourhood(glm::ivec3 centre, const Volume<float>& vdm,
                          const Volume<float>& localMap, std::vector<glm::ivec3>& positions,
                          std::vector<TrialVoxel>& voxels) {
    positions.clear();
    voxels.clear();
    const glm::ivec3 dims = vdm.dimensions();
    const glm::ivec3 halfWidth = localMap.dimensions() / 2;
    const glm::ivec3 low = glm::max(centre - halfWidth, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + halfWidth, dims - 1);
    const glm::ivec3 toLocal = halfWidth - centre;
    const float* map = vdm.data();
    const float* local = localMap.data();
    const int lx = localMap.nx();
    const int ly = localMap.ny();
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            const int rowStart = (zz * dims.y + yy) * dims.x;
            const int localRowStart = ((zz + toLocal.z) * ly + yy + toLocal.y) * lx + toLocal.x;
            for (int xx = low.x; xx <= high.x; ++xx) {
                positions.emplace_back(xx, yy, zz);
                const int index = rowStart + xx;
                voxels.push_back(TrialVoxel{index, zz * dims.y * dims.x + xx,
                                            static_cast<float>(yy), local[localRowStart + xx],
                                            map[index]});
            }
        }
    }
}

// One trial: the forward and the reverse fast local application of the map
// plus weight times the local map, fused into one walk over the neighbourhood.
// The sample row is y + (L(q)·w + d)·s with s = +1 for AP and -1 for PA, the
// same single-precision expression in the same order; the two images are
// distinct and each voxel's value depends on the inputs only, so interleaving
// the two applications changes no value.
void resampleTrial(const std::vector<TrialVoxel>& voxels, float weight, WorkingImages& images) {
    constexpr float kForward = 1.0f;
    constexpr float kReverse = -1.0f;
    const int nx = images.apInput.nx();
    const float lastRow = static_cast<float>(images.apInput.ny() - 1);
    const float* apSource = images.apInput.data();
    const float* paSource = images.paInput.data();
    float* correctedAP = images.correctedAP.data();
    float* correctedPA = images.correctedPA.data();
    for (const TrialVoxel& voxel : voxels) {
        const float change = voxel.localValue * weight + voxel.displacement;
        sampleColumnStrictlyInside(correctedAP[voxel.index], apSource + voxel.columnStart, nx,
                                   voxel.row + change * kForward, lastRow);
        sampleColumnStrictlyInside(correctedPA[voxel.index], paSource + voxel.columnStart, nx,
                                   voxel.row + change * kReverse, lastRow);
    }
}

// ---------------------------------------------------------------------------
// Jacobian modulation. A trial compares A = AP(y + t)·(1 + t') with
// B = PA(y - t)·(1 - t') over the neighbourhood, both factors clipped at 0,
// where t = d + w·L is the trial map and t' = d' + w·S its slope: d' is the
// start-of-level map's central difference (0 on the first and last row of the
// volume, where t' is 0 altogether) and S the slope per unit weight that the
// trial stands for (trialSlopeMap). The working images stay unmodulated.

// What the modulation of one level reads: the slope of the start-of-level map
// and the y-derivative of the local change per unit weight, on the local
// map's grid.
struct LevelSlopes {
    Volume<float> mapSlope;
    Volume<float> localSlope;
};

// One neighbourhood voxel's part of t', in the order of the trial voxels.
struct SlopeVoxel {
    float slope;
    float localSlope;
};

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

namespace {

// The slopes of the neighbourhood voxels, in the order of collectNeighbourhood.
// On the first and last row of the volume t' is 0, so the local part is too.
void collectSlopes(glm::ivec3 centre, const LevelSlopes& level, const glm::ivec3& localDims,
                   std::vector<SlopeVoxel>& slopes) {
    slopes.clear();
    const glm::ivec3 dims = level.mapSlope.dimensions();
    const glm::ivec3 halfWidth = localDims / 2;
    const glm::ivec3 low = glm::max(centre - halfWidth, glm::ivec3(0));
    const glm::ivec3 high = glm::min(centre + halfWidth, dims - 1);
    const glm::ivec3 toLocal = halfWidth - centre;
    for (int zz = low.z; zz <= high.z; ++zz) {
        for (int yy = low.y; yy <= high.y; ++yy) {
            const bool edgeRow = yy == 0 || yy == dims.y - 1;
            for (int xx = low.x; xx <= high.x; ++xx) {
                const float local =
                    edgeRow ? 0.0f
                            : level.localSlope.at(xx + toLocal.x, yy + toLocal.y, zz + toLocal.z);
                slopes.push_back(SlopeVoxel{level.mapSlope.at(xx, yy, zz), local});
            }
        }
    }
}

// The trial cost over the neighbourhood with both images multiplied by their
// Jacobian factors under the trial map: the same arithmetic as ssd and ncc
// over a position list (float differences into a double sum; float sums for
// NCC), with SSD lower-is-better and NCC negated.
double modulatedTrialCost(bool useSSD, const std::vector<TrialVoxel>& voxels,
                          const std::vector<SlopeVoxel>& slopes, float weight,
                          const WorkingImages& images) {
    const float* correctedAP = images.correctedAP.data();
    const float* correctedPA = images.correctedPA.data();
    const std::size_t count = voxels.size();
    if (useSSD) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const float slope = slopes[i].slope + weight * slopes[i].localSlope;
            const float a = correctedAP[voxels[i].index] * jacobianFactor(slope, false);
            const float b = correctedPA[voxels[i].index] * jacobianFactor(slope, true);
            const double difference = a - b;
            sum += difference * difference;
        }
        return sum;
    }
    float sumA = 0.0f, sumAA = 0.0f, sumB = 0.0f, sumBB = 0.0f, sumAB = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float slope = slopes[i].slope + weight * slopes[i].localSlope;
        const float a = correctedAP[voxels[i].index] * jacobianFactor(slope, false);
        const float b = correctedPA[voxels[i].index] * jacobianFactor(slope, true);
        sumA += a;
        sumAA += a * a;
        sumB += b;
        sumBB += b * b;
        sumAB += a * b;
    }
    const float n = static_cast<float>(count);
    const float numerator = sumAB * n - sumB * sumA;
    const float varianceA = sumAA * n - sumA * sumA;
    const float varianceB = sumBB * n - sumB * sumB;
    return -(static_cast<double>(numerator) / (std::sqrt(static_cast<double>(varianceB)) *
                                               std::sqrt(static_cast<double>(varianceA))));
}

// ---------------------------------------------------------------------------

// The first lowest cost; a later cost replaces the choice only when strictly
// lower, so a NaN never replaces and a NaN first cost is never replaced.
std::size_t indexOfFirstLowest(const std::vector<double>& costs) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < costs.size(); ++i) {
        if (costs[i] < costs[chosen]) {
            chosen = i;
        }
    }
    return chosen;
}

// One sweep of local trials over every bright voxel. The trials are made
// against vdm, the map at the start of the level, and resample the working
// images in place: later voxels see (and are chosen by) those changes, and the
// images keep the last trial's values. Returns the updated map, with the
// smoothing weight of every optimised voxel raised in smoothingWeights.
// visits counts the optimised voxels. With level slopes, the trial costs are
// the Jacobian-modulated ones.
Volume<float> sweepLocalTrials(const Volume<float>& vdm, WorkingImages& images, bool useSSD,
                               const Volume<float>& localMap, const std::vector<float>& weights,
                               Volume<float>& smoothingWeights, long long& visits,
                               const LevelSlopes* levelSlopes = nullptr) {
    const glm::ivec3 dims = vdm.dimensions();
    Volume<float> newMap = vdm;
    const float* correctedAP = images.correctedAP.data();
    const float* correctedPA = images.correctedPA.data();
    float* updated = newMap.data();
    float* smoothing = smoothingWeights.data();

    std::vector<glm::ivec3> positions;
    std::vector<TrialVoxel> voxels;
    std::vector<double> costs;
    std::vector<SlopeVoxel> slopes;
    positions.reserve(static_cast<std::size_t>(localMap.size()));
    voxels.reserve(static_cast<std::size_t>(localMap.size()));
    costs.reserve(weights.size());

    int index = 0;
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x, ++index) {
                if (!(correctedAP[index] > kBrightVoxel || correctedPA[index] > kBrightVoxel)) {
                    continue;
                }
                ++visits;
                collectNeighbourhood(glm::ivec3(x, y, z), vdm, localMap, positions, voxels);
                costs.clear();
                if (levelSlopes != nullptr) {
                    collectSlopes(glm::ivec3(x, y, z), *levelSlopes, localMap.dimensions(), slopes);
                    for (const float weight : weights) {
                        resampleTrial(voxels, weight, images);
                        costs.push_back(modulatedTrialCost(useSSD, voxels, slopes, weight, images));
                    }
                } else {
                    for (const float weight : weights) {
                        resampleTrial(voxels, weight, images);
                        costs.push_back(
                            useSSD ? ssd(images.correctedAP, images.correctedPA, positions)
                                   : -ncc(images.correctedAP, images.correctedPA, positions));
                    }
                }
                smoothing[index] = kVisitedWeight;
                updated[index] = weights[indexOfFirstLowest(costs)] + updated[index];
            }
        }
    }
    return newMap;
}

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
                           TNKTLog& log, bool useJacobian) {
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
    return estimate_vdm(vol_ap, vol_pa, schedule, useSSD, useIntensityCorrection, log, nullptr,
                        useJacobian);
}

Volume<float> estimate_vdm(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                           const EstimateSchedule& schedule, bool useSSD,
                           bool useIntensityCorrection, TNKTLog& log, EstimateCounters* counters,
                           bool useJacobian) {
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
    // The Jacobian factors model the intensity change themselves.
    if (useJacobian) {
        useIntensityCorrection = false;
    }
    const auto measure = [&](bool ssdMeasure) {
        return useJacobian ? jacobianModulatedMeasure(ssdMeasure, images.correctedAP,
                                                      images.correctedPA, vdm)
                           : wholeImageMeasure(ssdMeasure, images.correctedAP, images.correctedPA);
    };
    if (useIntensityCorrection) {
        correctIntensities(images.apInput, images.paInput, vol_ap, vol_pa, vdm);
    }
    images.correct(vdm);
    log << measureName(useSSD) << " after applying smoothed VDM: " << measure(useSSD);
    log.flush();

    log << "\nStarting local optimizations";
    log.flush();
    const std::clock_t start = std::clock();

    for (std::size_t index = 0; index < schedule.levels.size(); ++index) {
        const EstimateLevel& level = schedule.levels[index];
        Volume<float> smoothingWeights(dims, kUnvisitedWeight);
        long long visits = 0;
        if (useJacobian) {
            const LevelSlopes slopes{mapSlope(vdm), trialSlopeMap(level.localMap, level.sigma)};
            vdm = sweepLocalTrials(vdm, images, useSSD, level.localMap, level.weights,
                                   smoothingWeights, visits, &slopes);
        } else {
            vdm = sweepLocalTrials(vdm, images, useSSD, level.localMap, level.weights,
                                   smoothingWeights, visits);
        }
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
        log << "Finished iteration with " << measureName(useSSD) << ": " << measure(useSSD);
        log.flush();
    }

    log << "Other distance measure " << measureName(!useSSD) << ": " << measure(!useSSD);
    log.flush();
    log << "\nTime taken: " << (std::clock() - start) / 1000000.0;
    log.flush();
    log << "Inverse consistency check VDM: "
        << (nrOfErrorsInVDM(vdm) == 0 ? "PASSED" : "some inconsistencies found");
    log.flush();
    return vdm;
}

double jacobianModulatedMeasure(bool useSSD, const Volume<float>& correctedAP,
                                const Volume<float>& correctedPA, const Volume<float>& vdm) {
    Volume<float> a = correctedAP;
    Volume<float> b = correctedPA;
    multiplyByJacobian(a, vdm, false);
    multiplyByJacobian(b, vdm, true);
    return wholeImageMeasure(useSSD, a, b);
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
