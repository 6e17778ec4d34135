// An EPI pair with opposite phase encoding, as the BIDS sidecars (or the
// user) describe it: the phase-encoding direction of each image, which of the
// two is corrected by the map applied forwards, and the total readout time
// that turns the map in voxels into the field in Hz.
//
// Sign convention: in an image acquired with phase encoding j, the signal of
// a voxel whose field is off resonance by +f Hz appears f * T voxels towards
// higher j (T the total readout time in seconds); with j- it appears f * T
// voxels towards lower j; i and i- likewise along i. A map in voxels holds,
// per voxel, how far the image's signal was moved towards higher i or j, so
// that the map corrects its own image when applied forwards. The image with
// i or j is the one the estimate corrects forwards; its map divided by T is
// the field in Hz, whichever order the pair was given in.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "bids_sidecar.h"
#include "readout_time.h"
#include "taskrequests.h"
#include "volume.h"

namespace pendra {

// Neither the sidecars nor the caller say the phase encoding.
struct UnknownPhaseEncoding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The projects' axis of a BIDS direction: i is x, j is y.
inline PhaseEncodingAxis axisOf(const PhaseEncoding& encoding) {
    return encoding.axis == 'i' ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
}

struct PairEncoding {
    PhaseEncoding first;  // of the first image; the second has the opposite

    // The first image is the one corrected by the map applied forwards.
    bool firstIsForward() const { return !first.reversed; }
    PhaseEncodingAxis axis() const { return axisOf(first); }
};

// The pair's phase encoding from the sidecars of both images and, when
// given, the encoding stated for the first image. Throws std::runtime_error
// with the reason when they contradict each other, and UnknownPhaseEncoding
// when nothing says it.
PairEncoding resolvePairEncoding(const std::string& firstImage,
                                 const std::optional<Sidecar>& firstSidecar,
                                 const std::string& secondImage,
                                 const std::optional<Sidecar>& secondSidecar,
                                 const std::optional<PhaseEncoding>& statedForFirst);

// The total readout time in seconds that the two images' sidecars (as
// readoutTimeOf gives them) and the caller agree on, or none when nothing
// gives it. Throws std::runtime_error when two of them differ.
std::optional<double> resolveReadoutTime(const std::optional<ReadoutTime>& first,
                                         const std::optional<ReadoutTime>& second,
                                         const std::optional<double>& stated);

// The B0FieldIdentifier of the field a pair gives: the one its sidecars
// give (the first image's first), else one made from the first image's
// name ("pendra_sub01dirAPepi" for sub-01_dir-AP_epi.nii.gz).
std::string b0FieldIdentifierOf(const std::string& firstImage,
                                const std::optional<Sidecar>& firstSidecar,
                                const std::optional<Sidecar>& secondSidecar);

// The field in Hz from the map of the image corrected forwards.
Volume<float> fieldInHz(const Volume<float>& forwardMap, double readoutTime);

}  // namespace pendra
