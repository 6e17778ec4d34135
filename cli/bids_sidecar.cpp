// BIDS sidecars read and written with nlohmann::json; see bids_sidecar.h.
#include "bids_sidecar.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "nifti_image.h"
#include "replacingfile.h"

namespace pendra {

// The inverse of parsePhaseEncoding: the axis letter, then "-" when reversed, so {'j', true} gives
// "j-" and {'i', false} gives "i". writeVoxelMapSidecar stores this text, which sidecarFromJson
// can parse back.
std::string toString(const PhaseEncoding& encoding) {
    return std::string(1, encoding.axis) + (encoding.reversed ? "-" : "");
}

// The match is exact: an upper-case letter, a space or an empty text ends in the last throw. The
// messages name no file, because the text need not come from one; sidecarFromJson puts the path in
// front.
PhaseEncoding parsePhaseEncoding(const std::string& text) {
    if (text == "k" || text == "k-") {
        throw std::runtime_error(
            "phase encoding along k (across the slices) cannot be "
            "corrected; Pendra corrects along i or j");
    }
    if (text == "i" || text == "i-" || text == "j" || text == "j-") {
        // Only "i-" and "j-" reach this line with two characters, so the length alone tells the
        // polarity.
        return PhaseEncoding{text[0], text.size() == 2};
    }
    throw std::runtime_error("phase-encoding direction \"" + text +
                             "\" is not one of i, i-, j, j-");
}

// The name is built from niftiStem because replacing the extension through std::filesystem would
// take off only ".gz" and leave run.nii.json for run.nii.gz.
std::string sidecarPathOf(const std::string& imagePath) {
    const std::filesystem::path path(imagePath);
    return (path.parent_path() / (niftiStem(imagePath) + ".json")).string();
}

namespace {

// A key's value as a positive finite number, or none when the key is absent.
std::optional<double> positiveNumber(const nlohmann::json& json, const char* key,
                                     const std::string& path, const char* unit) {
    const auto value = json.find(key);
    if (value == json.end()) {
        return std::nullopt;
    }
    // The type is tested first because get<double> throws the library's own exception on a text or
    // null. Writing the test as !(value > 0) refuses NaN along with zero and negative numbers.
    if (!value->is_number() || !(value->get<double>() > 0.0) ||
        !std::isfinite(value->get<double>())) {
        throw std::runtime_error(path + ": " + key + " is not a positive number of " + unit);
    }
    return value->get<double>();
}

// An absent key gives none, but a key that is present with null or a number is an error. An empty
// text is passed on as it is.
std::optional<std::string> text(const nlohmann::json& json, const char* key,
                                const std::string& path) {
    const auto value = json.find(key);
    if (value == json.end()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw std::runtime_error(path + ": " + key + " is not a text");
    }
    return value->get<std::string>();
}

// The sidecar appears whole or not at all, even when the run is interrupted.
void writeJson(const std::string& path, const nlohmann::ordered_json& json) {
    ReplacingFile out(path);
    out.stream() << json.dump(2) << '\n';
    if (out.commit() != 0) {
        throw std::runtime_error("Cannot write " + path);
    }
}

}  // namespace

// With the error_code overload a path that cannot be examined gives false instead of an exception,
// so it counts as having no sidecar. A file that exists but does not open is an error.
std::optional<Sidecar> readSidecar(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path + ": cannot be opened for reading");
    }
    // The false turns off the parser's exceptions: a syntax error comes back as a discarded value,
    // so that the message below can start with the path.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw std::runtime_error(path + ": not a JSON object");
    }
    return sidecarFromJson(json, path);
}

Sidecar sidecarFromJson(const nlohmann::json& json, const std::string& path) {
    Sidecar sidecar;
    sidecar.path = path;
    // Two kinds of message meet in the catch: those of text() already start with the path, those
    // of parsePhaseEncoding and the axis check do not. The path is added only where it is missing,
    // so it never appears twice.
    try {
        if (const auto direction = text(json, "PhaseEncodingDirection", path)) {
            sidecar.phaseEncoding = parsePhaseEncoding(*direction);
        }
        if (const auto axis = text(json, "PhaseEncodingAxis", path)) {
            // Parsing the axis as a direction refuses k and unknown letters with the same
            // messages. It also lets "i-" and "j-" through, which the length check then refuses,
            // since an axis has no polarity.
            sidecar.phaseEncodingAxis = parsePhaseEncoding(*axis).axis;
            if (axis->size() != 1) {
                throw std::runtime_error("PhaseEncodingAxis \"" + *axis + "\" is not i or j");
            }
        }
    } catch (const std::runtime_error& problem) {
        const std::string what = problem.what();
        throw std::runtime_error(what.rfind(path, 0) == 0 ? what : path + ": " + what);
    }
    sidecar.totalReadoutTime = positiveNumber(json, "TotalReadoutTime", path, "seconds");
    sidecar.effectiveEchoSpacing = positiveNumber(json, "EffectiveEchoSpacing", path, "seconds");
    sidecar.bandwidthPerPixelPhaseEncode =
        positiveNumber(json, "BandwidthPerPixelPhaseEncode", path, "Hz");
    if (const auto matrix = json.find("ReconMatrixPE"); matrix != json.end()) {
        // The type test comes first, so 64.0, which the parser holds as a floating-point number,
        // is refused and 64 accepted. The upper bound keeps the cast to int within range.
        if (!matrix->is_number_integer() || matrix->get<long long>() < 2 ||
            matrix->get<long long>() > 1000000) {
            throw std::runtime_error(path + ": ReconMatrixPE is not a whole number of at least 2");
        }
        sidecar.reconMatrixPE = static_cast<int>(matrix->get<long long>());
    }
    sidecar.units = text(json, "Units", path);
    if (const auto identifier = json.find("B0FieldIdentifier"); identifier != json.end()) {
        // BIDS allows a list of identifiers; the first names the field.
        const nlohmann::json& first =
            identifier->is_array() && !identifier->empty() ? identifier->front() : *identifier;
        // An empty list has no front(), so it is looked at itself and refused here, as a number
        // would be.
        if (!first.is_string()) {
            throw std::runtime_error(path + ": B0FieldIdentifier is not a text");
        }
        sidecar.b0FieldIdentifier = first.get<std::string>();
    }
    // The order of this list decides which key is kept, not the order in the file: with FlipAngle
    // and EchoTime both present, EchoTime is recorded. Its value is not looked at.
    for (const char* key : {"EchoTime", "RepetitionTime", "FlipAngle", "SliceTiming", "TaskName"}) {
        if (json.contains(key)) {
            sidecar.acquisitionKey = key;
            break;
        }
    }
    return sidecar;
}

void writeVoxelMapSidecar(const std::string& path, const PhaseEncoding& encoding,
                          const std::optional<double>& totalReadoutTime,
                          const std::string& b0FieldIdentifier) {
    // ordered_json writes the keys in the order they are assigned here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json json;
    json["PhaseEncodingDirection"] = toString(encoding);
    // An unknown time leaves the key out. Writing null instead would make positiveNumber refuse
    // the sidecar when it is read back.
    if (totalReadoutTime) {
        json["TotalReadoutTime"] = *totalReadoutTime;
    }
    json["B0FieldIdentifier"] = b0FieldIdentifier;
    writeJson(path, json);
}

void writeFieldmapSidecar(const std::string& path, const std::string& b0FieldIdentifier,
                          char phaseEncodingAxis, const std::vector<std::string>& intendedFor) {
    nlohmann::ordered_json json;
    json["Units"] = "Hz";
    json["B0FieldIdentifier"] = b0FieldIdentifier;
    // The character is wrapped in a string because json would store a bare char as its integer
    // code.
    json["PhaseEncodingAxis"] = std::string(1, phaseEncodingAxis);
    if (!intendedFor.empty()) {
        json["IntendedFor"] = intendedFor;
    }
    writeJson(path, json);
}

}  // namespace pendra
