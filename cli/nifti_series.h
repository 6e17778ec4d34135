// The correction of a NIfTI series volume by volume (seriescorrection.h):
// memory stays the same for any number of volumes, and a .nii.gz is
// decompressed as it is read and compressed on all threads as it is
// written. The corrected image keeps the input's header and its data type
// when that holds every corrected value, as writeLike does for intensities;
// otherwise it is written as 32-bit float, which costs a second pass over
// the series in that rare case.
#pragma once

#include <string>

#include "seriescorrection.h"
#include "volume.h"

namespace pendra {

// Writes output: the image input corrected by correction, whose extents
// must be the image's. Nothing is left at output when it fails; throws
// std::runtime_error naming the file and the problem.
void correctNiftiSeries(const Correction& correction, const std::string& input,
                        const std::string& output, const SeriesProgress& progress);

}  // namespace pendra
