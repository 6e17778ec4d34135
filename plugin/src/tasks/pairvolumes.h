// The image of each project that an estimate compares: the chosen volume when
// it is usable, or, with every volume, the robust average of the usable
// volumes aligned to the chosen one (volumeaverage.h). Volumes left out are
// named in the log; a project without a usable volume is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "volume.h"

// A project whose chosen volume, or every volume, cannot be used.
struct UnusableVolumeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The chosen volume (an index already checked against the count), refused
// when it is blank, constant or mostly NaN:
//   "Cannot use volume 0 of file a.fmr, which is blank."
const Volume<float>& usableVolume(const std::vector<Volume<float>>& volumes, unsigned index,
                                  const std::string& path);

// The average of the usable volumes around the chosen one, in the project's
// orientation (voxelSize in mm, that orientation). Writes
//   "Left out volume 2 of a.fmr: blank."
// for every volume left out and then
//   "Averaged 3 volumes of a.fmr, aligned to volume 0."
// (or "Using volume 0 of a.fmr, its only usable volume."); refuses a project
// without a usable volume:
//   "Cannot use any volume of file a.fmr: volume 0 is blank, volume 1 is constant."
Volume<float> averagedVolume(const std::vector<Volume<float>>& volumes, unsigned index,
                             const glm::dvec3& voxelSize, const std::string& path, TNKTLog& log);
