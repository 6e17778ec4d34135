// Problems of a NIfTI input; see nifti_check.h.
#include "nifti_check.h"

#include <stdexcept>

#include "bids_sidecar.h"
#include "nifti_image.h"
#include "series_map.h"

namespace pendra {
namespace {

// The message without a leading "path: ", which the caller puts first.
std::string withoutPath(const std::string& message, const std::string& path) {
    // "a.nii: no such file" with the path "a.nii" becomes "no such file". The search starts and
    // ends at position 0, so a path named further on in the message stays.
    const std::string prefix = path + ": ";
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace

std::string niftiFileProblem(const std::string& path) {
    std::optional<NiftiImage> image;
    try {
        // Loads the voxel data as well as the header, so data that cannot be read counts as a
        // problem too.
        image.emplace(NiftiImage::read(path));
    } catch (const std::exception& problem) {
        return withoutPath(problem.what(), path);
    }
    const std::string sidecarPath = sidecarPathOf(path);
    std::optional<Sidecar> sidecar;
    try {
        sidecar = readSidecar(sidecarPath);
    } catch (const std::exception& problem) {
        return "its sidecar " + sidecarPath + ": " + withoutPath(problem.what(), sidecarPath);
    }
    // The axes are compared only when both sources name one; a sidecar without a direction or a
    // header without a phase axis is no contradiction. The header gives a bare axis letter, so the
    // sidecar's sign plays no part.
    if (sidecar && sidecar->phaseEncoding) {
        const std::optional<char> headerAxis = dimInfoAxis(image->header().phase_dim);
        if (headerAxis && *headerAxis != sidecar->phaseEncoding->axis) {
            return "its sidecar " + sidecarPath + " gives PhaseEncodingDirection " +
                   toString(*sidecar->phaseEncoding) + ", but its header gives " +
                   std::string(1, *headerAxis) +
                   " as its phase-encoding axis (dim_info); estimate and apply refuse it unless "
                   "--pe gives the direction";
        }
    }
    return std::string();
}

}  // namespace pendra
