// BIDS sidecars: the JSON file beside a NIfTI image (run.nii.gz -> run.json)
// that says how it was acquired, and the sidecars of the maps Pendra writes.
// Only the keys the correction needs are read: the phase encoding, the forms
// of the readout time, and what a map is (Units, B0FieldIdentifier).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pendra {

// A phase-encoding direction of BIDS: along the image's first axis (i) or
// second axis (j); reversed for "i-" and "j-".
struct PhaseEncoding {
    char axis = 'j';
    bool reversed = false;

    bool operator==(const PhaseEncoding& other) const {
        return axis == other.axis && reversed == other.reversed;
    }
    bool operator!=(const PhaseEncoding& other) const { return !(*this == other); }
    PhaseEncoding opposite() const { return PhaseEncoding{axis, !reversed}; }
};

// "i", "i-", "j" or "j-".
std::string toString(const PhaseEncoding& encoding);
// Parses one of the four values; throws std::runtime_error with the reason
// otherwise (phase encoding along k is named as such).
PhaseEncoding parsePhaseEncoding(const std::string& text);

// dir/run.json for dir/run.nii.gz or dir/run.nii.
std::string sidecarPathOf(const std::string& imagePath);

struct Sidecar {
    std::string path;
    std::optional<PhaseEncoding> phaseEncoding;  // PhaseEncodingDirection
    // PhaseEncodingAxis: the axis alone, where the polarity is not known;
    // on a field map of Pendra's, the axis of the pair it was estimated from.
    std::optional<char> phaseEncodingAxis;
    std::optional<double> totalReadoutTime;      // seconds
    std::optional<double> effectiveEchoSpacing;  // seconds
    std::optional<int> reconMatrixPE;
    std::optional<double> bandwidthPerPixelPhaseEncode;  // Hz per voxel
    std::optional<std::string> units;                    // of a field map: "Hz", "rad/s", ...
    std::optional<std::string> b0FieldIdentifier;        // the first, when a list is given
    // The first key it holds of those that describe how an image was
    // acquired (EchoTime, RepetitionTime, FlipAngle, SliceTiming, TaskName),
    // which no map's sidecar has.
    std::optional<std::string> acquisitionKey;
};

// The sidecar at path, or none when there is no such file. Throws
// std::runtime_error starting with the path when the file is not a JSON
// object or a key has a value that cannot be used.
std::optional<Sidecar> readSidecar(const std::string& path);
// The same from a JSON object already read (the metadata BIDS's inheritance
// gathers from several files, for one); path names it in messages.
Sidecar sidecarFromJson(const nlohmann::json& json, const std::string& path);

// The sidecar of a map in voxels (NAME_vdm.json): the PhaseEncodingDirection
// of the series it corrects, the TotalReadoutTime it was made for when
// known, and the B0FieldIdentifier of the field it comes from. Throws
// std::runtime_error naming the path when it cannot be written.
void writeVoxelMapSidecar(const std::string& path, const PhaseEncoding& encoding,
                          const std::optional<double>& totalReadoutTime,
                          const std::string& b0FieldIdentifier);

// The sidecar of a field map in Hz: "Units": "Hz", its B0FieldIdentifier,
// the PhaseEncodingAxis of the pair it was estimated from and, when there
// are any, "IntendedFor" with the given paths.
void writeFieldmapSidecar(const std::string& path, const std::string& b0FieldIdentifier,
                          char phaseEncodingAxis, const std::vector<std::string>& intendedFor);

}  // namespace pendra
