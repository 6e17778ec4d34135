// The total readout time from a BIDS sidecar; see readout_time.h.
#include "readout_time.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace pendra {

std::optional<ReadoutTime> readoutTimeOf(const Sidecar& sidecar, int voxelsAlongPhaseEncoding) {
    // A stated total is used as it is and wins over the derived values, which need a matrix size.
    if (sidecar.totalReadoutTime) {
        return ReadoutTime{*sidecar.totalReadoutTime, sidecar.path, "TotalReadoutTime"};
    }
    const bool matrixGiven = sidecar.reconMatrixPE.has_value();
    const int matrix = sidecar.reconMatrixPE.value_or(voxelsAlongPhaseEncoding);
    // The readout spans matrix - 1 echo spacings, so fewer than two lines would give a time of
    // zero or less.
    if (matrix < 2) {
        return std::nullopt;
    }
    // Without ReconMatrixPE the message says which number stood for it.
    const std::string lines = matrixGiven ? "ReconMatrixPE" : std::to_string(matrix);
    const std::string note =
        matrixGiven ? "" : ", " + lines + " being the image's voxels along its phase-encoding axis";
    // A spacing of 0.0005 s and 64 lines give 0.0005 x 63 = 0.0315 s.
    if (sidecar.effectiveEchoSpacing) {
        return ReadoutTime{*sidecar.effectiveEchoSpacing * (matrix - 1), sidecar.path,
                           "EffectiveEchoSpacing x (" + lines + " - 1)" + note};
    }
    // 1 / (bandwidth x matrix) is the echo spacing, so 20 Hz per pixel and 64 lines give 63 /
    // 1280, about 0.0492 s.
    if (sidecar.bandwidthPerPixelPhaseEncode) {
        return ReadoutTime{
            (matrix - 1) / (*sidecar.bandwidthPerPixelPhaseEncode * matrix), sidecar.path,
            "(" + lines + " - 1) / (BandwidthPerPixelPhaseEncode x " + lines + ")" + note};
    }
    return std::nullopt;
}

std::string noReadoutTimeReason(const std::string& imagePath,
                                const std::optional<Sidecar>& sidecar) {
    if (!sidecar) {
        return "it has no sidecar " + sidecarPathOf(imagePath);
    }
    // For a sidecar that readoutTimeOf found no time in: if a spacing or bandwidth is there, only
    // the matrix size can have been lacking.
    if (sidecar->effectiveEchoSpacing || sidecar->bandwidthPerPixelPhaseEncode) {
        return "its sidecar " + sidecar->path +
               " gives an echo spacing but neither ReconMatrixPE nor a known phase-encoding axis";
    }
    return "its sidecar " + sidecar->path +
           " gives none of TotalReadoutTime, EffectiveEchoSpacing, BandwidthPerPixelPhaseEncode";
}

bool sameReadoutTime(double a, double b) {
    // Equal within 0.1 % of the larger value: 0.05 and 0.05004 agree, 0.05 and 0.0501 do not.
    return std::fabs(a - b) <= 1e-3 * std::max(std::fabs(a), std::fabs(b));
}

std::string readoutText(double seconds) {
    std::ostringstream text;
    // The stream's default of six significant digits leaves out trailing zeros: "0.0315 s".
    text << seconds << " s";
    return text.str();
}

}  // namespace pendra
