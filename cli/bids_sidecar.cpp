// BIDS sidecars read and written with nlohmann::json; see bids_sidecar.h.
#include "bids_sidecar.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "nifti_image.h"

namespace pendra {

// Converts between phase-encoding texts and their axis-and-sign form, and reads and writes the
// JSON files kept beside images. readSidecar passes the direction through parsePhaseEncoding and
// puts the file's path before any complaint it gets back. An absent key leaves its optional field
// empty, whereas a key that is present but unusable fails the whole read.
std::string toString(const PhaseEncoding& encoding) {
    return std::string(1, encoding.axis) + (encoding.reversed ? "-" : "");
}

PhaseEncoding parsePhaseEncoding(const std::string& text) {
    if (text == "k" || text == "k-") {
        throw std::runtime_error(
            "phase encoding along k (across the slices) cannot be "
            "corrected; Pendra corrects along i or j");
    }
    if (text == "i" || text == "i-" || text == "j" || text == "j-") {
        // Only the four accepted texts get here, so the length alone gives the sign: "j" has size
        // 1 and is not reversed, "j-" has size 2 and is.
        return PhaseEncoding{text[0], text.size() == 2};
    }
    throw std::runtime_error("phase-encoding direction \"" + text +
                             "\" is not one of i, i-, j, j-");
}

std::string sidecarPathOf(const std::string& imagePath) {
    const std::filesystem::path path(imagePath);
    return (path.parent_path() / (niftiStem(imagePath) + ".json")).string();
}

std::optional<Sidecar> readSidecar(const std::string& path) {
    std::error_code error;
    // With an error code passed in, exists does not throw; a path whose status cannot be
    // determined therefore also counts as having no sidecar.
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path + ": cannot be opened for reading");
    }
    // The false turns off parse exceptions: malformed text comes back as a discarded value, which
    // the next check reports together with the path.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw std::runtime_error(path + ": not a JSON object");
    }
    Sidecar sidecar;
    sidecar.path = path;
    if (const auto direction = json.find("PhaseEncodingDirection"); direction != json.end()) {
        if (!direction->is_string()) {
            throw std::runtime_error(path + ": PhaseEncodingDirection is not a text");
        }
        try {
            sidecar.phaseEncoding = parsePhaseEncoding(direction->get<std::string>());
        } catch (const std::runtime_error& problem) {
            throw std::runtime_error(path + ": " + problem.what());
        }
    }
    if (const auto time = json.find("TotalReadoutTime"); time != json.end()) {
        // is_number has to come first, since get<double> on a text would throw the JSON library's
        // own type error instead of std::runtime_error.
        if (!time->is_number() || !(time->get<double>() > 0.0) ||
            !std::isfinite(time->get<double>())) {
            throw std::runtime_error(path +
                                     ": TotalReadoutTime is not a positive number of seconds");
        }
        sidecar.totalReadoutTime = time->get<double>();
    }
    return sidecar;
}

void writeFieldmapSidecar(const std::string& path, const std::vector<std::string>& intendedFor) {
    nlohmann::ordered_json json;
    json["Units"] = "Hz";
    if (!intendedFor.empty()) {
        json["IntendedFor"] = intendedFor;
    }
    std::ofstream out(path, std::ios::trunc);
    out << json.dump(2) << '\n';
    // Closing flushes the buffer, so a write error that shows up only then, such as a full disk,
    // is still seen by the test below.
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write " + path);
    }
}

}  // namespace pendra
