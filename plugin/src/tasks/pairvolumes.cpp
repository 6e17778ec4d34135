// The chosen volume checked, or every usable volume averaged.
#include "pairvolumes.h"

#include "stringmanipulation.h"
#include "volumeaverage.h"

namespace {

std::string indexText(long long index) {
    return to_string(index);
}

}  // namespace

// The result refers to an element of volumes, not to a copy, so the vector must outlive it and
// stay unchanged while it is used.
const Volume<float>& usableVolume(const std::vector<Volume<float>>& volumes, unsigned index,
                                  const std::string& path) {
    const VolumeProblem problem = volumeProblem(volumes[index]);
    if (problem != VolumeProblem::None) {
        // The volume is judged by itself and compared with no other, so there is no correlation to
        // state and 0.0 fills the argument.
        throw UnusableVolumeError("Cannot use volume " + indexText(index) + " of file " + path +
                                  ", which is " + problemText(problem, 0.0) + ".");
    }
    return volumes[index];
}

Volume<float> averagedVolume(const std::vector<Volume<float>>& volumes, unsigned index,
                             const glm::dvec3& voxelSize, const std::string& path, TNKTLog& log) {
    VolumeAverage average = averageVolumes(volumes, static_cast<int>(index), voxelSize);
    // A negative reference means that no volume was usable. The error then lists the verdict of
    // every volume, and nothing has been logged yet.
    if (average.reference < 0) {
        std::string reasons;
        for (const VolumeVerdict& verdict : average.verdicts) {
            reasons += (reasons.empty() ? "volume " : ", volume ") + indexText(verdict.index) +
                       " is " + problemText(verdict.problem, verdict.correlation);
        }
        throw UnusableVolumeError("Cannot use any volume of file " + path + ": " + reasons + ".");
    }
    int kept = 0;
    for (const VolumeVerdict& verdict : average.verdicts) {
        if (verdict.problem != VolumeProblem::None) {
            log << "Left out volume " << indexText(verdict.index) << " of " << path << ": "
                << problemText(verdict.problem, verdict.correlation) << ".";
            log.flush();
        } else {
            ++kept;
        }
    }
    // One volume left means that nothing was averaged, also for a project that holds just one.
    // With three volumes and one left out, kept is 2 and the other line is written.
    if (kept == 1) {
        log << "Using volume " << indexText(average.reference) << " of " << path
            << ", its only usable volume.";
    } else {
        log << "Averaged " << kept << " volumes of " << path << ", aligned to volume "
            << indexText(average.reference) << ".";
    }
    log.flush();
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // volume would be copied.
    return std::move(average.average);
}
