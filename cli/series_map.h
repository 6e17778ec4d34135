// How a map given to apply travels into each series: what the map is (a
// field in Hz, or a map in voxels with or without its sidecar), how each
// series was acquired (its phase encoding and total readout time, from its
// sidecar, its NIfTI header and the command line), and the map in voxels
// that corrects that series, or why none can.
//
// A field f in Hz corrects a series of total readout time T and phase
// encoding j with the map f x T along j, and one with j- with -f x T (the
// sign convention of epi_pair.h); i and i- likewise along i. A map in
// voxels corrects only series of its own phase encoding and readout time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <glm/glm.hpp>

#include "bids_sidecar.h"
#include "readout_time.h"
#include "volume.h"

namespace pendra {

// A map and a series that do not go together; the message names both and
// says what differs.
struct MapMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class MapKind {
    FieldInHz,             // a NIfTI field map whose sidecar gives "Units": "Hz" (or "rad/s")
    VoxelsWithSidecar,     // a map in voxels whose sidecar gives its PhaseEncodingDirection
    VoxelsWithoutSidecar,  // a map file (.map) or a NIfTI map without such a sidecar
};

struct MapDescription {
    std::string path;         // for a map held in memory, the name messages give it
    std::string sidecarPath;  // empty for a map file, and for a map in memory without one
    bool inMemory = false;
    MapKind kind = MapKind::VoxelsWithoutSidecar;
    double hertzPerUnit = 1.0;  // rad/s: 1 / (2 pi)
    // The phase encoding a map in voxels corrects, and the axis a field was
    // estimated along when its sidecar says (PhaseEncodingAxis).
    std::optional<PhaseEncoding> encoding;
    std::optional<char> axis;
    std::optional<double> readoutTime;  // of a map in voxels, when its sidecar gives it
    std::optional<std::string> b0FieldIdentifier;
    std::optional<std::string> acquisitionKey;  // of its sidecar (Sidecar::acquisitionKey)
};

// The NIfTI header description of the field maps Pendra writes.
inline constexpr const char* kFieldDescription = "Pendra B0 field, Hz";
// The start of the NIfTI header description of the maps in voxels Pendra
// writes (followed by " along j" and the like).
inline constexpr const char* kVoxelMapDescription = "Pendra VDM, voxels";

// What the map at path is, from its sidecar (path's NAME.json) for a NIfTI
// map; without a sidecar, a field map of Pendra's is still known by its
// header's description. Throws std::runtime_error naming the sidecar when it
// gives Units that are not a field in Hz or rad/s, or values that cannot be
// used.
MapDescription describeMap(const std::string& path);
// The same for a map held in memory, named name, from the sidecar given
// (its facts without a file) and its NIfTI header's description: without a
// sidecar, a field of Pendra's or else a map in voxels.
MapDescription describeMap(const std::string& name, const std::optional<Sidecar>& sidecar,
                           const std::string& headerDescription);

// A NIfTI "map" whose sidecar describes an acquisition (acquisitionKey)
// and gives no Units, and whose header is not described as a map Pendra
// wrote, is an image given as the map by mistake (the pair's image, say),
// whose small values would otherwise pass for displacements. Throws
// std::runtime_error naming the file and why; every other map passes.
void refuseAnImageAsMap(const MapDescription& map, const std::string& headerDescription);

// How a series was acquired, as far as anything says.
struct SeriesAcquisition {
    std::string path;
    std::optional<PhaseEncoding> encoding;
    std::optional<char> axis;     // known with or without the polarity
    std::string encodingSource;   // "PhaseEncodingDirection in d/run.json", "--pe", ...
    std::string encodingUnknown;  // why the polarity is unknown, when it is
    std::optional<ReadoutTime> readoutTime;
    std::string readoutTimeUnknown;  // why it is unknown, when it is
};

// What the command line says of every series (--pe, --readout-time).
struct StatedAcquisition {
    std::optional<PhaseEncoding> encoding;
    std::optional<double> readoutTime;
};

// The phase-encoding axis a NIfTI header's dim_info gives (its phase
// dimension 1, 2 or 3 as 'i', 'j' or 'k'), or none when it is not set.
std::optional<char> dimInfoAxis(int phaseDimension);

// The acquisition of a NIfTI series from its sidecar (none when it has
// none), the axis of its header's dim_info, its extents, and what is
// stated; a stated phase encoding overrides the sidecar's. Throws
// MapMismatch when the sidecar and the header's dim_info disagree on the
// axis and nothing is stated, or when a stated readout time contradicts the
// sidecar's.
SeriesAcquisition describeSeries(const std::string& path, const std::optional<Sidecar>& sidecar,
                                 const std::optional<char>& headerAxis, const glm::ivec3& extents,
                                 const StatedAcquisition& stated);

// The refusal of an axis from a sidecar that the header's dim_info
// contradicts, for an image whose axis nothing stated: empty when they
// agree or either is unknown.
std::string dimInfoDisagreement(const std::string& imagePath, const std::string& sidecarPath,
                                const PhaseEncoding& fromSidecar,
                                const std::optional<char>& headerAxis);

// The map in voxels that corrects one series, and the axis it lies along.
struct SeriesCorrection {
    Volume<float> map;
    char axis = 'j';
};

// The map that corrects the series: the field times the series' readout
// time signed by its polarity, or the map in voxels itself when it fits the
// series. values is the map's content on the series' grid. Throws
// MapMismatch with the reason when the series cannot be corrected by it.
SeriesCorrection correctionFor(const MapDescription& map, const Volume<float>& values,
                               const SeriesAcquisition& series);

}  // namespace pendra
