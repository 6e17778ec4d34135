// Usable volumes, their rigid alignment to a reference and their robust mean.
#include "volumeaverage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>

#include "assertion.h"
#include "correlationsums.h"
#include "parallel.h"
#include "rankedvalue.h"
#include "rigidalignment.h"

namespace {

// The head, for the correlations: voxels above this fraction of the image's
// largest finite value.
constexpr float kHeadFraction = 0.1f;
// Values further than this many robust standard deviations from the voxel's
// median are weighted down (a Huber weight).
constexpr double kOutlierDeviations = 3.0;
// The robust standard deviation of a normal variable per median absolute
// deviation.
constexpr double kDeviationsPerMedianDeviation = 1.4826;

constexpr int kElementsPerTask = 1 << 14;
// The robust spread is taken from every kSampleStep-th voxel.
constexpr int kSampleStep = 7;

// The largest finite value, at least 0. Each part's largest, then the
// largest of those: a maximum does not depend on the order it is taken in.
float largestFinite(const Volume<float>& volume) {
    const int parts = (volume.size() + kElementsPerTask - 1) / kElementsPerTask;
    std::vector<float> largestOfPart(static_cast<std::size_t>(parts), 0.0f);
    parallel::forRange(parts, 1, [&](int firstPart, int endPart) {
        for (int part = firstPart; part < endPart; ++part) {
            float largest = 0.0f;
            const int end = std::min(volume.size(), (part + 1) * kElementsPerTask);
            for (int i = part * kElementsPerTask; i < end; ++i) {
                const float value = volume.data()[i];
                if (std::isfinite(value)) {
                    largest = std::max(largest, value);
                }
            }
            largestOfPart[static_cast<std::size_t>(part)] = largest;
        }
    });
    float largest = 0.0f;
    for (const float value : largestOfPart) {
        largest = std::max(largest, value);
    }
    return largest;
}

// The NCC of a and b over the voxels where head exceeds threshold and both
// are finite; 0 when either side does not vary there.
double headCorrelation(const Volume<float>& a, const Volume<float>& b, const Volume<float>& head,
                       float threshold) {
    CorrelationSums sums;
    for (int i = 0; i < a.size(); ++i) {
        const double x = a.data()[i];
        const double y = b.data()[i];
        if (!(head.data()[i] > threshold) || !std::isfinite(x) || !std::isfinite(y)) {
            continue;
        }
        sums.add(x, y);
    }
    return sums.ncc();
}

// NaN and infinite values become 0, so that the alignment's interpolation
// does not spread them.
Volume<float> finiteCopy(const Volume<float>& volume) {
    Volume<float> copy(volume.dimensions());
    parallel::forRange(copy.size(), kElementsPerTask, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const float value = volume.data()[i];
            copy.data()[i] = std::isfinite(value) ? value : 0.0f;
        }
    });
    return copy;
}

// A motion below these moves no voxel of a head by more than about a tenth
// of a millimetre: the volume is used as it is, without the blur and the work
// of resampling.
constexpr double kNegligibleTranslation = 0.05;  // mm
constexpr double kNegligibleRotation = 0.05;     // degrees

bool isNegligible(const RigidMotion& motion) {
    for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(motion.translation[axis]) > kNegligibleTranslation ||
            std::fabs(motion.rotation[axis]) > kNegligibleRotation) {
            return false;
        }
    }
    return true;
}

float medianOf(float* values, int count) {
    if (count == 3) {
        return std::max(std::min(values[0], values[1]),
                        std::min(std::max(values[0], values[1]), values[2]));
    }
    std::sort(values, values + count);
    return count % 2 == 1 ? values[count / 2] : 0.5f * (values[count / 2 - 1] + values[count / 2]);
}

Volume<float> voxelMedian(const std::vector<const Volume<float>*>& volumes) {
    const glm::ivec3 dims = volumes.front()->dimensions();
    Volume<float> median(dims);
    parallel::forRange(median.size(), kElementsPerTask, [&](int first, int end) {
        std::vector<float> values(volumes.size());
        for (int i = first; i < end; ++i) {
            int finite = 0;
            for (const Volume<float>* volume : volumes) {
                const float value = volume->data()[i];
                if (std::isfinite(value)) {
                    values[finite++] = value;
                }
            }
            median.data()[i] = finite > 0 ? medianOf(values.data(), finite) : 0.0f;
        }
    });
    return median;
}

}  // namespace

std::string problemText(VolumeProblem problem, double correlation) {
    switch (problem) {
        case VolumeProblem::None:
            return "usable";
        case VolumeProblem::Blank:
            return "blank";
        case VolumeProblem::Constant:
            return "constant";
        case VolumeProblem::MostlyNotANumber:
            return "mostly NaN";
        case VolumeProblem::FarFromOthers: {
            char text[80];
            std::snprintf(text, sizeof text, "far from the other volumes (NCC %.2f)", correlation);
            return text;
        }
    }
    return "";
}

VolumeProblem volumeProblem(const Volume<float>& volume) {
    // Per part: its values that are not finite, its first finite value, and
    // whether another of its finite values differs from that one. The volume
    // varies where a part does or the parts' first values differ.
    struct Part {
        long long notFinite = 0;
        bool anyFinite = false;
        float first = 0.0f;
        bool varies = false;
    };
    const int partCount = (volume.size() + kElementsPerTask - 1) / kElementsPerTask;
    std::vector<Part> parts(static_cast<std::size_t>(partCount));
    parallel::forRange(partCount, 1, [&](int firstPart, int endPart) {
        for (int p = firstPart; p < endPart; ++p) {
            Part& part = parts[static_cast<std::size_t>(p)];
            const int end = std::min(volume.size(), (p + 1) * kElementsPerTask);
            for (int i = p * kElementsPerTask; i < end; ++i) {
                const float value = volume.data()[i];
                if (!std::isfinite(value)) {
                    ++part.notFinite;
                    continue;
                }
                if (!part.anyFinite) {
                    part.first = value;
                    part.anyFinite = true;
                } else if (value != part.first) {
                    part.varies = true;
                }
            }
        }
    });
    long long notFinite = 0;
    bool anyFinite = false;
    float first = 0.0f;
    bool varies = false;
    for (const Part& part : parts) {
        notFinite += part.notFinite;
        if (!part.anyFinite) {
            continue;
        }
        varies = varies || part.varies || (anyFinite && part.first != first);
        if (!anyFinite) {
            first = part.first;
            anyFinite = true;
        }
    }
    if (static_cast<double>(notFinite) > kMostNotANumber * static_cast<double>(volume.size())) {
        return VolumeProblem::MostlyNotANumber;
    }
    if (!varies) {
        return first == 0.0f ? VolumeProblem::Blank : VolumeProblem::Constant;
    }
    return VolumeProblem::None;
}

namespace {

Volume<float> robustMeanAround(const std::vector<const Volume<float>*>& volumes,
                               const Volume<float>* knownMedian);

}  // namespace

Volume<float> robustMean(const std::vector<const Volume<float>*>& volumes) {
    return robustMeanAround(volumes, nullptr);
}

namespace {

// The robust mean, with the volumes' voxel-wise median given when the caller
// has it.
Volume<float> robustMeanAround(const std::vector<const Volume<float>*>& volumes,
                               const Volume<float>* knownMedian) {
    PENDRA_ASSERT(!volumes.empty());
    const glm::ivec3 dims = volumes.front()->dimensions();
    for (const Volume<float>* volume : volumes) {
        PENDRA_ASSERT(volume->dimensions() == dims);
    }
    const int count = static_cast<int>(volumes.size());
    Volume<float> mean(dims, 0.0f);
    if (count < 3) {
        parallel::forRange(mean.size(), kElementsPerTask, [&](int first, int end) {
            for (int i = first; i < end; ++i) {
                double sum = 0.0;
                int finite = 0;
                for (const Volume<float>* volume : volumes) {
                    const float value = volume->data()[i];
                    if (std::isfinite(value)) {
                        sum += value;
                        ++finite;
                    }
                }
                mean.data()[i] = finite > 0 ? static_cast<float>(sum / finite) : 0.0f;
            }
        });
        return mean;
    }
    const Volume<float> median = knownMedian != nullptr ? *knownMedian : voxelMedian(volumes);
    // The spread of the values about their medians, over the voxels that
    // hold signal in the median, from a histogram-free sample: every
    // kSampleStep-th voxel keeps the work small and the result the same for
    // any number of threads.
    const float threshold = kHeadFraction * largestFinite(median);
    const SampledValues deviations(
        median.size(), kSampleStep, [&](int i, std::vector<float>& values) {
            if (!(median.data()[i] > threshold)) {
                return;
            }
            for (const Volume<float>* volume : volumes) {
                const float value = volume->data()[i];
                if (std::isfinite(value)) {
                    values.push_back(std::fabs(value - median.data()[i]));
                }
            }
        });
    double scale = 0.0;
    if (deviations.size() > 0) {
        scale =
            kDeviationsPerMedianDeviation * valueAtRank(deviations.ranges(), deviations.size() / 2);
    }
    const double limit = kOutlierDeviations * scale;
    parallel::forRange(mean.size(), kElementsPerTask, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const double centre = median.data()[i];
            double sum = 0.0, weights = 0.0;
            for (const Volume<float>* volume : volumes) {
                const double value = volume->data()[i];
                if (!std::isfinite(value)) {
                    continue;
                }
                const double distance = std::fabs(value - centre);
                const double weight = distance > limit && distance > 0.0 ? limit / distance : 1.0;
                sum += weight * value;
                weights += weight;
            }
            mean.data()[i] = weights > 0.0 ? static_cast<float>(sum / weights) : 0.0f;
        }
    });
    return mean;
}

}  // namespace

VolumeAverage averageVolumes(const std::vector<Volume<float>>& volumes, int preferred,
                             const glm::dvec3& voxelSize) {
    const int count = static_cast<int>(volumes.size());
    VolumeAverage result;
    result.verdicts.resize(volumes.size());
    std::vector<int> candidates;
    for (int i = 0; i < count; ++i) {
        result.verdicts[i].index = i;
        result.verdicts[i].problem = volumeProblem(volumes[i]);
    }
    // Candidates for the reference, the preferred one first.
    for (int k = 0; k < count; ++k) {
        const int i = ((preferred % count) + count + k) % count;
        if (count > 0 && result.verdicts[i].problem == VolumeProblem::None) {
            candidates.push_back(i);
        }
    }
    if (candidates.empty()) {
        return result;
    }
    std::vector<Volume<float>> finite(volumes.size());
    for (int i : candidates) {
        finite[i] = finiteCopy(volumes[i]);
    }
    // One width and every second voxel along each axis are enough for two
    // images of the same contrast, whose motion is small.
    AlignmentSchedule schedule;
    schedule.sigmas = {1.5};
    schedule.stride = 2;
    for (int reference : candidates) {
        std::vector<Volume<float>> aligned(volumes.size());
        std::vector<const Volume<float>*> usable;
        // The first alignment to the reference smooths and interpolates it,
        // the others take it from there.
        std::unique_ptr<RigidAligner> first;
        for (int i : candidates) {
            VolumeVerdict& verdict = result.verdicts[i];
            verdict.problem = VolumeProblem::None;
            verdict.correlation = 1.0;
            verdict.motion = RigidMotion();
            if (i == reference) {
                continue;
            }
            std::unique_ptr<RigidAligner> aligner =
                first ? std::make_unique<RigidAligner>(*first, finite[i])
                      : std::make_unique<RigidAligner>(finite[reference], finite[i], voxelSize,
                                                       schedule);
            verdict.motion = aligner->align(nullptr, RigidMotion()).motion;
            if (!first) {
                first = std::move(aligner);
            }
            if (isNegligible(verdict.motion)) {
                aligned[i] = volumes[i];
            } else {
                resampleMoved(aligned[i], volumes[i],
                              voxelTransform(verdict.motion, voxelSize, volumes[i].dimensions()));
            }
        }
        for (int i : candidates) {
            usable.push_back(i == reference ? &volumes[i] : &aligned[i]);
        }
        // Each volume against the others' median, or, with fewer than three,
        // against the reference.
        Volume<float> median;
        if (usable.size() > 1) {
            median = usable.size() >= 3 ? voxelMedian(usable) : finite[reference];
            const float threshold = kHeadFraction * largestFinite(median);
            // Each sum runs through its voxels in order; the volumes side by side.
            parallel::forRange(static_cast<int>(candidates.size()), 1, [&](int first, int end) {
                for (int k = first; k < end; ++k) {
                    const int i = candidates[static_cast<std::size_t>(k)];
                    if (usable.size() < 3 && i == reference) {
                        continue;
                    }
                    VolumeVerdict& verdict = result.verdicts[i];
                    verdict.correlation = headCorrelation(*usable[static_cast<std::size_t>(k)],
                                                          median, median, threshold);
                    if (verdict.correlation < kLeastVolumeCorrelation) {
                        verdict.problem = VolumeProblem::FarFromOthers;
                    }
                }
            });
        }
        if (result.verdicts[reference].problem != VolumeProblem::None) {
            continue;  // the reference itself is the odd one: try the next
        }
        std::vector<const Volume<float>*> kept;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (result.verdicts[candidates[k]].problem == VolumeProblem::None) {
                kept.push_back(usable[k]);
            }
        }
        result.reference = reference;
        // The median of the correlations is the robust mean's when no volume
        // was left out.
        const bool sameVolumes = kept.size() == usable.size() && usable.size() >= 3;
        result.average = robustMeanAround(kept, sameVolumes ? &median : nullptr);
        return result;
    }
    return result;
}
