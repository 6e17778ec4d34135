// Phase encoding and readout time of an EPI pair; see epi_pair.h.
#include "epi_pair.h"

#include <cctype>
#include <sstream>

#include "nifti_image.h"

namespace pendra {
namespace {

// The stream's default of six significant digits keeps messages short: 0.0525 stays "0.0525",
// where std::to_string would give "0.052500".
std::string seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

// The sidecars are checked against each other first, then the stated encoding against what they
// give for the first image, so a value is returned only once every source present agrees.
PairEncoding resolvePairEncoding(const std::string& firstImage,
                                 const std::optional<Sidecar>& firstSidecar,
                                 const std::string& secondImage,
                                 const std::optional<Sidecar>& secondSidecar,
                                 const std::optional<PhaseEncoding>& statedForFirst) {
    // A missing sidecar and a sidecar without a direction both become nullopt here, so the steps
    // below treat them alike. A set value also proves that its sidecar exists, which the messages
    // rely on when they dereference it.
    const std::optional<PhaseEncoding> first =
        firstSidecar ? firstSidecar->phaseEncoding : std::nullopt;
    const std::optional<PhaseEncoding> second =
        secondSidecar ? secondSidecar->phaseEncoding : std::nullopt;
    // Nothing can conflict unless both directions are known. i with j- fails on the axis, j with j
    // fails as equal, and j with j- passes. Past this block the second is the opposite of the
    // first.
    if (first && second) {
        if (first->axis != second->axis) {
            throw std::runtime_error(firstSidecar->path + " gives PhaseEncodingDirection " +
                                     toString(*first) + " and " + secondSidecar->path + " gives " +
                                     toString(*second) +
                                     ": the pair needs opposite directions along one axis");
        }
        if (*first == *second) {
            throw std::runtime_error(firstSidecar->path + " and " + secondSidecar->path +
                                     " both give PhaseEncodingDirection " + toString(*first) +
                                     ": the pair needs opposite directions");
        }
    }
    std::optional<PhaseEncoding> fromSidecars = first;
    // The result always describes the first image, so the second's direction is turned round: j-
    // on the second alone makes the first j.
    if (!fromSidecars && second) {
        fromSidecars = second->opposite();
    }
    if (statedForFirst && fromSidecars && *statedForFirst != *fromSidecars) {
        // If the first sidecar gave no direction, fromSidecars can only have come from the second,
        // so that path exists.
        const std::string source = first ? firstSidecar->path : secondSidecar->path;
        throw std::runtime_error("the phase encoding given for " + firstImage + " (" +
                                 toString(*statedForFirst) + ") contradicts " + source +
                                 " (which makes it " + toString(*fromSidecars) + ")");
    }
    if (statedForFirst) {
        return PairEncoding{*statedForFirst};
    }
    if (fromSidecars) {
        return PairEncoding{*fromSidecars};
    }
    // A type of its own lets a caller tell missing information from a contradiction. It derives
    // from std::runtime_error, so a handler for it must come before one for the base.
    throw UnknownPhaseEncoding("the phase encoding of " + firstImage + " and " + secondImage +
                               " is unknown: no BIDS sidecar (" + sidecarPathOf(firstImage) + ", " +
                               sidecarPathOf(secondImage) + ") gives PhaseEncodingDirection");
}

// The earliest value present is kept, in the order stated, first, second, and later ones are only
// compared with it, never averaged. Nothing stated, none from the first and 0.05 from the second
// returns 0.05; 0.05 stated and a clearly different 0.06 throws.
std::optional<double> resolveReadoutTime(const std::optional<ReadoutTime>& first,
                                         const std::optional<ReadoutTime>& second,
                                         const std::optional<double>& stated) {
    std::optional<double> result = stated;
    std::string source = "the total readout time given";
    for (const std::optional<ReadoutTime>& time : {first, second}) {
        if (!time) {
            continue;
        }
        if (result && !sameReadoutTime(*result, time->seconds)) {
            throw std::runtime_error(source + " (" + seconds(*result) + " s) and " + time->source +
                                     " (" + seconds(time->seconds) +
                                     " s) give different total readout times");
        }
        if (!result) {
            result = time->seconds;
            // The source moves together with the result, so that a later conflict names where the
            // kept value came from.
            source = time->source;
        }
    }
    return result;
}

std::string b0FieldIdentifierOf(const std::string& firstImage,
                                const std::optional<Sidecar>& firstSidecar,
                                const std::optional<Sidecar>& secondSidecar) {
    for (const std::optional<Sidecar>& sidecar : {firstSidecar, secondSidecar}) {
        // An empty identifier counts as absent, and the search goes on to the second sidecar.
        if (sidecar && sidecar->b0FieldIdentifier && !sidecar->b0FieldIdentifier->empty()) {
            return *sidecar->b0FieldIdentifier;
        }
    }
    // Letters and digits only: pipelines use the identifier in names of
    // their own.
    std::string identifier = "pendra_";
    for (const char c : niftiStem(firstImage)) {
        // The cast is needed because std::isalnum is undefined for negative values, which bytes
        // outside ASCII have where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            identifier += c;
        }
    }
    return identifier;
}

// A shift of 3 voxels with a readout time of 0.05 s gives 60 Hz. The time must be in seconds and
// not zero, as it is the divisor for each voxel.
Volume<float> fieldInHz(const Volume<float>& forwardMap, double readoutTime) {
    Volume<float> field(forwardMap.dimensions());
    const float* map = forwardMap.data();
    float* hz = field.data();
    for (int i = 0, n = forwardMap.size(); i < n; ++i) {
        hz[i] = static_cast<float>(static_cast<double>(map[i]) / readoutTime);
    }
    return field;
}

}  // namespace pendra
