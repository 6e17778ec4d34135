// BIDS sidecars: the JSON file beside a NIfTI image (run.nii.gz -> run.json)
// that says how it was acquired, and the sidecar of a field map in Hz. Only
// the two acquisition keys the correction needs are read:
// PhaseEncodingDirection and TotalReadoutTime.
#pragma once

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
    std::optional<PhaseEncoding> phaseEncoding;
    std::optional<double> totalReadoutTime;  // seconds
};

// The sidecar at path, or none when there is no such file. Throws
// std::runtime_error starting with the path when the file is not a JSON
// object or a key has a value that cannot be used.
std::optional<Sidecar> readSidecar(const std::string& path);

// The sidecar of a field map in Hz: {"Units": "Hz"} and, when there are
// any, "IntendedFor" with the given paths. Throws std::runtime_error naming
// the path when it cannot be written.
void writeFieldmapSidecar(const std::string& path, const std::vector<std::string>& intendedFor);

}  // namespace pendra
