// The estimate and apply of the Python module: the command's checks, tasks
// and files, so that every result is the command's byte for byte. NIfTI
// images (files, or images in memory) take the command's NIfTI route; FMR and
// DMR projects its project route. Everything the calls write stays in
// folders of their own unless the caller names one for the command's files.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "bids_sidecar.h"
#include "log_summary.h"
#include "reliability.h"
#include "rigidmotion.h"
#include "volume.h"

namespace pendra::python {

// The kinds of failure a caller can act on; what() is the command's message.
struct UsageError : std::runtime_error {  // arguments that cannot be used
    using std::runtime_error::runtime_error;
};
struct PhaseEncodingError : UsageError {  // nothing gives the phase encoding
    using UsageError::UsageError;
};
struct InputError : std::runtime_error {  // an image that cannot be read or used
    using std::runtime_error::runtime_error;
};
struct TaskError : std::runtime_error {  // the estimate or the correction failed
    using std::runtime_error::runtime_error;
};

// An image as the caller gave it: a file (NIfTI or a project), or the bytes
// of a .nii file in memory with a name for messages.
struct ImageInput {
    std::string path;
    std::vector<unsigned char> bytes;
    std::string name;

    bool inMemory() const { return path.empty(); }
};

// An image of the results: the bytes of a .nii file for NIfTI inputs, or the
// volumes of a project with its voxel size in millimetres.
struct ResultImage {
    std::vector<unsigned char> nifti;
    std::vector<Volume<float>> volumes;
    glm::dvec3 voxelSize{1.0};
    // What the command's sidecar of a NIfTI map or field says of it.
    std::optional<Sidecar> sidecar;
};

enum class Measure { Ncc, Ssd };

struct EstimateCall {
    ImageInput ap, pa;
    std::optional<std::string> phaseEncoding;  // of ap: i, i-, j or j-
    std::optional<double> readoutTime;         // seconds
    Measure measure = Measure::Ncc;
    bool jacobian = true;
    // "full", "transport" or "fast"; none: the command's default.
    std::optional<std::string> algorithm;
    int volumeAp = 0, volumePa = 0;
    // As pendra estimate: the head motion estimated, and every volume used
    // unless a volume of either image is chosen.
    bool motion = true;
    bool oneVolume = false;
    std::optional<int> threads;
    // Where the command's files go, named as the command names them (NIfTI
    // inputs); empty: a folder of the call's own, removed with the outcome.
    std::string outputFolder;
};

// What an estimate gives. The report is drawn on demand from the call's
// files, which live as long as the outcome.
struct EstimateOutcome {
    ResultImage vdmAp, vdmPa;
    std::optional<ResultImage> fieldmap;  // Hz
    std::vector<std::string> log;         // the task's log, line by line
    report::LogSummary figures;
    // The head motion of the reverse-encoded image relative to the other
    // (translation in mm, rotation in degrees), when it was estimated, and
    // how far the corrected pair agrees.
    std::optional<RigidMotion> motion;
    std::optional<Reliability> reliability;
    double seconds = 0;                // the task's wall-clock time
    std::vector<std::string> written;  // the command's files, in order
    // Among them the files of the maps and the field (NIfTI inputs).
    std::string vdmApFile, vdmPaFile, fieldmapFile, motionFile;

    std::string reportHtml() const;

    struct Files;
    std::shared_ptr<Files> files;
};

struct ApplyCall {
    ImageInput map;  // a map in voxels or a field: NIfTI, or a map file (.map)
    // For a map in memory: what its sidecar would say.
    std::optional<Sidecar> mapSidecar;
    std::vector<ImageInput> series;
    // Of every series, where their sidecars do not say it.
    std::optional<std::string> phaseEncoding;
    std::optional<double> readoutTime;  // seconds
    bool jacobian = true;
    std::optional<int> threads;
    std::string outputFolder;  // as for the estimate
};

struct ApplyOutcome {
    std::vector<ResultImage> corrected;       // in the order given
    std::vector<std::string> written;         // the command's files, in order
    std::vector<std::string> correctedFiles;  // among them the corrected images
};

// The message with the module's keywords for the command's options that the
// calls take as keywords (pe for --pe, readout_time for --readout-time).
std::string keywordsFor(std::string message);

EstimateOutcome estimate(const EstimateCall& call);
ApplyOutcome apply(const ApplyCall& call);

}  // namespace pendra::python
