// The map that corrects each series; see series_map.h.
#include "series_map.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "nifti_image.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

std::string axisText(char axis) {
    return std::string(1, axis);
}

// Gives 0 for an axis other than i and j, which readoutTimeOf takes as an unknown extent.
int extentAlong(const glm::ivec3& extents, char axis) {
    return axis == 'i' ? extents.x : axis == 'j' ? extents.y : 0;
}

// The field map in Hz written with the map in voxels at mapPath by the same
// estimate: a NAME_fieldmap image in the same folder whose sidecar gives the
// same B0FieldIdentifier. Empty when there is none.
std::string fieldMapBeside(const MapDescription& map) {
    // The identifier is the only tie between the two maps, so without it no neighbour can be
    // matched.
    if (!map.b0FieldIdentifier) {
        return std::string();
    }
    const fs::path folder = fs::path(map.path).parent_path();
    std::error_code error;
    // A bare file name has an empty parent path, which stands for the current folder. Passing the
    // error code makes an unreadable folder end in an empty result, as the search only improves a
    // message.
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    if (error) {
        return std::string();
    }
    const std::string suffix = "_fieldmap.json";
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        // The <= also skips a file named just "_fieldmap.json", which has no name before the
        // suffix.
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        try {
            const std::optional<Sidecar> sidecar = readSidecar((folder / name).string());
            // The map's identifier is known to be set here, so a sidecar without one compares
            // unequal and is skipped. Units are required because they mark a field map.
            if (!sidecar || !sidecar->units ||
                sidecar->b0FieldIdentifier != map.b0FieldIdentifier) {
                continue;
            }
        } catch (const std::runtime_error&) {
            // A neighbour whose sidecar cannot be read is passed over, so that it does not replace
            // the mismatch being reported.
            continue;
        }
        // Dropping the 5 characters of ".json" turns "run_fieldmap.json" into "run_fieldmap", to
        // which the image extensions are added.
        const std::string stem = name.substr(0, name.size() - 5);
        // The compressed image is preferred when both exist; when neither does, the search goes on
        // with the next sidecar.
        for (const char* extension : {".nii.gz", ".nii"}) {
            const fs::path image = folder / (stem + extension);
            if (fs::exists(image, error)) {
                return image.string();
            }
        }
    }
    return std::string();
}

// How to correct a series that a map in voxels does not fit.
std::string useTheFieldInstead(const MapDescription& map, const SeriesAcquisition& series) {
    // When the field map is found, the advice is a complete command with its path; otherwise it
    // tells the user which file to look for.
    const std::string field = fieldMapBeside(map);
    if (!field.empty()) {
        return "correct it with the field map in Hz of the same estimate instead, which fits "
               "either polarity and any readout time: pendra apply " +
               field + " " + series.path;
    }
    return "correct it with the field map in Hz of the same estimate instead "
           "(FIRST_fieldmap.nii.gz, written when the total readout time is known), which fits "
           "either polarity and any readout time";
}

// Meant for a series whose sidecar, if it has one, holds no full direction. The phrase is stored
// in encodingUnknown and completes the refusals of correctionFor.
std::string unknownEncodingReason(const std::string& path, const std::optional<Sidecar>& sidecar) {
    if (!sidecar) {
        return "it has no sidecar " + sidecarPathOf(path);
    }
    if (sidecar->phaseEncodingAxis) {
        return "its sidecar " + sidecar->path + " gives only PhaseEncodingAxis " +
               axisText(*sidecar->phaseEncodingAxis) + ", not the polarity";
    }
    return "its sidecar " + sidecar->path + " gives no PhaseEncodingDirection";
}

Volume<float> scaled(const Volume<float>& values, double factor) {
    Volume<float> result(values.dimensions());
    const float* in = values.data();
    float* out = result.data();
    for (int i = 0, n = values.size(); i < n; ++i) {
        // The product is formed in double and rounded to float once, at the end.
        out[i] = static_cast<float>(static_cast<double>(in[i]) * factor);
    }
    return result;
}

float largestMagnitude(const Volume<float>& values) {
    float largest = 0.0f;
    const float* data = values.data();
    for (int i = 0, n = values.size(); i < n; ++i) {
        // With largest as the first argument, std::max keeps it when the voxel is NaN, so NaN
        // voxels do not count. An empty volume gives 0.
        largest = std::max(largest, std::fabs(data[i]));
    }
    return largest;
}

}  // namespace

MapDescription describeMap(const std::string& path) {
    // Any other format has neither sidecar nor NIfTI header to read, so everything but the path
    // keeps its default.
    if (!isNiftiPath(path)) {
        MapDescription map;
        map.path = path;
        return map;
    }
    const std::optional<Sidecar> sidecar = readSidecar(sidecarPathOf(path));
    MapDescription map = describeMap(path, sidecar, NiftiImage::readHeader(path).header().descrip);
    // The overload called above marks its result as held in memory, which has to be undone for a
    // map read from disk.
    map.inMemory = false;
    if (!sidecar) {
        // The path is kept although no file is there, so that correctionFor can tell the user
        // which sidecar to create.
        map.sidecarPath = sidecarPathOf(path);
    }
    return map;
}

MapDescription describeMap(const std::string& name, const std::optional<Sidecar>& sidecar,
                           const std::string& headerDescription) {
    MapDescription map;
    map.path = name;
    map.inMemory = true;
    if (!sidecar) {
        // The header text decides only when there is no sidecar; otherwise the sidecar's entries
        // do.
        if (headerDescription == kFieldDescription) {
            map.kind = MapKind::FieldInHz;
        }
        return map;
    }
    map.sidecarPath = sidecar->path;
    map.b0FieldIdentifier = sidecar->b0FieldIdentifier;
    map.acquisitionKey = sidecar->acquisitionKey;
    map.axis = sidecar->phaseEncodingAxis;
    // Units are looked at before the phase encoding, so a sidecar with both describes a field map.
    // An unknown unit is refused, since its values could not be scaled.
    if (sidecar->units) {
        if (*sidecar->units == "Hz") {
            map.hertzPerUnit = 1.0;
        } else if (*sidecar->units == "rad/s") {
            // One cycle is 2 pi radians, so about 314.16 rad/s is 50 Hz.
            map.hertzPerUnit = 1.0 / (2.0 * kPi);
        } else {
            throw std::runtime_error(sidecar->path + ": Units \"" + *sidecar->units +
                                     "\" is not a unit of a field map Pendra reads (Hz or rad/s)");
        }
        map.kind = MapKind::FieldInHz;
        return map;
    }
    // This kind and the encoding are set together; correctionFor reads the encoding of such a map
    // without testing it.
    if (sidecar->phaseEncoding) {
        map.kind = MapKind::VoxelsWithSidecar;
        map.encoding = sidecar->phaseEncoding;
        map.axis = sidecar->phaseEncoding->axis;
        // The image's extent is not known here, so 0 is passed and the forms based on echo spacing
        // or bandwidth count only if the sidecar gives ReconMatrixPE.
        if (const std::optional<ReadoutTime> time = readoutTimeOf(*sidecar, 0)) {
            map.readoutTime = time->seconds;
        }
    }
    return map;
}

void refuseAnImageAsMap(const MapDescription& map, const std::string& headerDescription) {
    // Any one of three things lets the map pass: a sidecar without an acquisition key, a field in
    // Hz, or a header text that begins with Pendra's voxel map description. rfind from position 0
    // tests the beginning only, so more text may follow.
    if (!map.acquisitionKey || map.kind == MapKind::FieldInHz ||
        headerDescription.rfind(kVoxelMapDescription, 0) == 0) {
        return;
    }
    throw std::runtime_error(map.path + " is an image, not a map: its sidecar " + map.sidecarPath +
                             " describes an acquisition (" + *map.acquisitionKey +
                             ") and gives no \"Units\", and its NIfTI header does not describe "
                             "it as a map that Pendra wrote; give the map (NAME_vdm.nii.gz) or "
                             "the field map in Hz first, then the series to correct");
}

std::optional<char> dimInfoAxis(int phaseDimension) {
    // NIfTI numbers its dimensions from 1, so 1, 2 and 3 become i, j and k; 0 means that the
    // header does not say.
    if (phaseDimension >= 1 && phaseDimension <= 3) {
        return static_cast<char>('i' + phaseDimension - 1);
    }
    return std::nullopt;
}

std::string dimInfoDisagreement(const std::string& imagePath, const std::string& sidecarPath,
                                const PhaseEncoding& fromSidecar,
                                const std::optional<char>& headerAxis) {
    // Only the axes are compared, because dim_info holds no polarity: j- in the sidecar agrees
    // with j in the header. An empty result means no disagreement.
    if (!headerAxis || *headerAxis == fromSidecar.axis) {
        return std::string();
    }
    return sidecarPath + " gives PhaseEncodingDirection " + toString(fromSidecar) +
           ", but the NIfTI header of " + imagePath + " gives " + axisText(*headerAxis) +
           " as its phase-encoding axis (dim_info): give --pe with the direction that is right";
}

// Gathers what is known of a series, by falling authority: the direction stated, the sidecar's
// direction, the sidecar's axis, then the header's axis. The last two leave encoding empty and
// encodingUnknown filled, so correctionFor can still compare axes but must refuse where it needs
// the polarity.
SeriesAcquisition describeSeries(const std::string& path, const std::optional<Sidecar>& sidecar,
                                 const std::optional<char>& headerAxis, const glm::ivec3& extents,
                                 const StatedAcquisition& stated) {
    SeriesAcquisition series;
    series.path = path;
    const std::optional<PhaseEncoding> own = sidecar ? sidecar->phaseEncoding : std::nullopt;
    const std::optional<char> ownAxis = sidecar ? sidecar->phaseEncodingAxis : std::nullopt;
    if (stated.encoding) {
        // Given explicitly, it overrides the sidecar, and settles a header
        // whose dim_info says otherwise: the remedy for a sidecar that is
        // wrong.
        series.encoding = stated.encoding;
        series.encodingSource = "--pe " + toString(*stated.encoding);
    } else if (own) {
        if (const std::string refusal = dimInfoDisagreement(path, sidecar->path, *own, headerAxis);
            !refusal.empty()) {
            throw MapMismatch(refusal);
        }
        series.encoding = own;
        series.encodingSource = "PhaseEncodingDirection " + toString(*own) + " in " + sidecar->path;
    } else {
        series.encodingUnknown = unknownEncodingReason(path, sidecar);
        if (ownAxis) {
            // Even without a polarity, two sources that name different axes are a contradiction
            // that only --pe can settle.
            if (headerAxis && *headerAxis != *ownAxis) {
                throw MapMismatch(sidecar->path + " gives PhaseEncodingAxis " + axisText(*ownAxis) +
                                  ", but the NIfTI header of " + path + " gives " +
                                  axisText(*headerAxis) +
                                  " as its phase-encoding axis (dim_info): give --pe with the "
                                  "direction that is right");
            }
            series.axis = ownAxis;
            series.encodingSource =
                "PhaseEncodingAxis " + axisText(*ownAxis) + " in " + sidecar->path;
        } else if (headerAxis && *headerAxis != 'k') {
            // A header that names k is passed over, which leaves the axis unknown.
            series.axis = headerAxis;
            series.encodingSource = "dim_info of its NIfTI header";
        }
    }
    // A full direction settles the axis too. This has to come before the readout time, which may
    // need the extent along that axis.
    if (series.encoding) {
        series.axis = series.encoding->axis;
    }

    const std::optional<ReadoutTime> ownTime =
        sidecar ? readoutTimeOf(*sidecar, series.axis ? extentAlong(extents, *series.axis) : 0)
                : std::nullopt;
    if (stated.readoutTime) {
        // Unlike --pe, a stated readout time does not override the sidecar: a value that differs
        // beyond the tolerance of sameReadoutTime is refused.
        if (ownTime && !sameReadoutTime(*stated.readoutTime, ownTime->seconds)) {
            throw MapMismatch("the total readout time given (--readout-time " +
                              readoutText(*stated.readoutTime) + ") contradicts " +
                              ownTime->sourceText() + ", which gives " +
                              readoutText(ownTime->seconds));
        }
        // The empty form makes sourceText give the option's name alone.
        series.readoutTime = ReadoutTime{*stated.readoutTime, "--readout-time", ""};
    } else if (ownTime) {
        series.readoutTime = ownTime;
    } else {
        series.readoutTimeUnknown = noReadoutTimeReason(path, sidecar);
    }
    return series;
}

// Returns the map as displacements in voxels for this series, with the axis to correct along, or
// throws MapMismatch with a remedy. The less the map says of itself, the fewer checks are
// possible: a field in Hz is scaled to the series, a map in voxels with a sidecar must match its
// direction, and one without is checked for axis and size only.
SeriesCorrection correctionFor(const MapDescription& map, const Volume<float>& values,
                               const SeriesAcquisition& series) {
    const glm::ivec3 extents = values.dimensions();
    switch (map.kind) {
        case MapKind::FieldInHz: {
            // The polarity sets the sign of the shift, so knowing the axis alone is not enough
            // here. The checks below also read the encoding, so this one comes first.
            if (!series.encoding) {
                throw MapMismatch(map.path +
                                  " is a field map in Hz and needs the phase encoding "
                                  "of " +
                                  series.path + ", which is unknown: " + series.encodingUnknown +
                                  "; give --pe i, i-, j or j-");
            }
            if (map.axis && *map.axis != series.encoding->axis) {
                throw MapMismatch(map.path + " is a field estimated along " + axisText(*map.axis) +
                                  " (PhaseEncodingAxis in " + map.sidecarPath + "), but " +
                                  series.path + " is phase encoded along " +
                                  axisText(series.encoding->axis) + " (" + series.encodingSource +
                                  "): a series along another axis needs a field estimated from a "
                                  "pair along that axis");
            }
            if (!series.readoutTime) {
                throw MapMismatch(map.path +
                                  " is a field map in Hz, and the total readout time of " +
                                  series.path + " is unknown: " + series.readoutTimeUnknown +
                                  "; give --readout-time SECONDS");
            }
            // Field times readout time is the shift in voxels: 40 Hz with 0.05 s gives 2 voxels,
            // and -2 for a reversed direction such as j-.
            const double polarity = series.encoding->reversed ? -1.0 : 1.0;
            return SeriesCorrection{
                scaled(values, map.hertzPerUnit * series.readoutTime->seconds * polarity),
                series.encoding->axis};
        }
        case MapKind::VoxelsWithSidecar: {
            const PhaseEncoding& corrects = *map.encoding;
            // The axis is tested before the full direction, because a wrong axis alone rules the
            // map out and stating the polarity would not help.
            if (series.axis && *series.axis != corrects.axis) {
                throw MapMismatch(map.path + " corrects along " + axisText(corrects.axis) +
                                  " (PhaseEncodingDirection " + toString(corrects) + " in " +
                                  map.sidecarPath + "), but " + series.path +
                                  " is phase encoded along " + axisText(*series.axis) + " (" +
                                  series.encodingSource +
                                  "): a map in voxels corrects series along its own axis only");
            }
            if (!series.encoding) {
                throw MapMismatch(
                    map.path + " corrects series with phase encoding " + toString(corrects) +
                    " only (" + map.sidecarPath + "), and the phase encoding of " + series.path +
                    " is unknown: " + series.encodingUnknown + "; give --pe i, i-, j or j-");
            }
            // With the axes already found equal, a difference left here is one of polarity, which
            // the field map in Hz can serve.
            if (*series.encoding != corrects) {
                throw MapMismatch(map.path + " corrects series with phase encoding " +
                                  toString(corrects) + " (" + map.sidecarPath + "), but " +
                                  series.path + " has " + toString(*series.encoding) + " (" +
                                  series.encodingSource + "): " + useTheFieldInstead(map, series));
            }
            // The times are compared only when both are known; a missing one does not stop the
            // correction.
            if (map.readoutTime && series.readoutTime &&
                !sameReadoutTime(*map.readoutTime, series.readoutTime->seconds)) {
                throw MapMismatch(
                    map.path + " was made for a total readout time of " +
                    readoutText(*map.readoutTime) + " (" + map.sidecarPath + "), but " +
                    series.path + " has " + readoutText(series.readoutTime->seconds) + " (" +
                    series.readoutTime->sourceText() + "): " + useTheFieldInstead(map, series));
            }
            return SeriesCorrection{values, corrects.axis};
        }
        case MapKind::VoxelsWithoutSidecar:
            break;
    }
    // From here on the map has no direction of its own, so the axis is all that can be compared,
    // and only if both sides give one.
    if (map.axis && series.axis && *map.axis != *series.axis) {
        throw MapMismatch(map.path + " corrects along " + axisText(*map.axis) +
                          " (PhaseEncodingAxis in " + map.sidecarPath + "), but " + series.path +
                          " is phase encoded along " + axisText(*series.axis) + " (" +
                          series.encodingSource +
                          "): a map in voxels corrects series along its own axis only");
    }
    // The map's own axis goes before the series' axis, and j is assumed when neither is known.
    const char axis = map.axis ? *map.axis : series.axis.value_or('j');
    // A displacement as long as the image is no map in voxels: most likely
    // a field in Hz whose sidecar is missing.
    const float largest = largestMagnitude(values);
    const int length = extentAlong(extents, axis);
    // The limit itself is refused: with 64 voxels along the axis, a largest displacement of 64
    // fails and 63.5 passes.
    if (largest >= static_cast<float>(length)) {
        // A map held in memory has no sidecar file to name.
        const std::string remedy =
            map.inMemory ? "give it as a NIfTI file whose sidecar gives \"Units\": \"Hz\""
            : map.sidecarPath.empty()
                ? "give it as a NIfTI map with a sidecar with \"Units\": \"Hz\""
                : "give it the sidecar " + map.sidecarPath + " with \"Units\": \"Hz\"";
        throw MapMismatch(map.path + " holds displacements of up to " +
                          std::to_string(static_cast<long long>(std::lround(largest))) +
                          " voxels, but " + series.path + " has " + std::to_string(length) +
                          " voxels along " + axisText(axis) + ": if it is a field map in Hz, " +
                          remedy);
    }
    // The values go through unscaled; the map is taken to have been made for the polarity and
    // readout time of this series, as neither can be compared.
    return SeriesCorrection{values, axis};
}

}  // namespace pendra
