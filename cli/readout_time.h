// The total readout time of an EPI series from the forms a BIDS sidecar may
// give it in. The first form the sidecar holds wins:
//   1. TotalReadoutTime
//   2. EffectiveEchoSpacing x (ReconMatrixPE - 1)
//   3. (ReconMatrixPE - 1) / (BandwidthPerPixelPhaseEncode x ReconMatrixPE),
//      the effective echo spacing being 1 / (BandwidthPerPixelPhaseEncode x
//      ReconMatrixPE)
// In 2 and 3 the image's own number of voxels along its phase-encoding axis
// stands for ReconMatrixPE when the sidecar does not give it.
#pragma once

#include <optional>
#include <string>

#include "bids_sidecar.h"

namespace pendra {

struct ReadoutTime {
    double seconds = 0.0;
    // Where it comes from, for messages: the sidecar's path ("d/run.json")
    // or the option, and the form ("TotalReadoutTime"; empty for an option).
    std::string source;
    std::string form;

    // "d/run.json (TotalReadoutTime)", "--readout-time"
    std::string sourceText() const { return form.empty() ? source : source + " (" + form + ")"; }
};

// The readout time the sidecar gives, or none. voxelsAlongPhaseEncoding is
// the image's extent along its phase-encoding axis, 0 when that axis is not
// known (the forms without ReconMatrixPE then give nothing).
std::optional<ReadoutTime> readoutTimeOf(const Sidecar& sidecar, int voxelsAlongPhaseEncoding);

// Why an image has no readout time, as a phrase: "it has no sidecar
// d/run.json", "its sidecar d/run.json gives none of TotalReadoutTime,
// EffectiveEchoSpacing, BandwidthPerPixelPhaseEncode".
std::string noReadoutTimeReason(const std::string& imagePath,
                                const std::optional<Sidecar>& sidecar);

// Whether two readout times are the same within the precision sidecars give
// them with (0.1 %).
bool sameReadoutTime(double a, double b);

// "0.05 s"
std::string readoutText(double seconds);

}  // namespace pendra
