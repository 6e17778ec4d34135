// The estimate and apply tasks as a library: typed requests in, results out.
// The plug-in's tasks, the pendra command and other programs call these the
// same way; nothing here touches the host. Progress goes to the log given
// (the host's log, a terminal, a test); maps are read and written through a
// MapStore (the host's map files, files of the caller's, memory); errors are
// exceptions of the types below, whose texts are the tasks' messages.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "correction.h"
#include "estimatefigures.h"
#include "estimateoptions.h"
#include "reliability.h"
#include "rigidmotion.h"
#include "seriescorrection.h"
#include "taskrequests.h"
#include "volume.h"

// ---------------------------------------------------------------------------
// Errors. Failures of reading or writing a project keep the projects layer's
// own exceptions; assertion failures stay std::logic_error.

struct TaskError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// "All datasets must have the same dimensions!"
struct DimensionMismatch : TaskError {
    DimensionMismatch();
};
// A volume index that is not below the number of volumes (negative ones
// included, read as unsigned).
struct VolumeIndexError : TaskError {
    VolumeIndexError(unsigned index, std::size_t count, const std::string& path);
};
// A project without volumes.
struct EmptyProjectError : TaskError {
    explicit EmptyProjectError(const std::string& path);
};
// A voxel size that is not positive and finite on every axis.
struct VoxelSizeError : TaskError {
    VoxelSizeError(const glm::dvec3& voxel, const std::string& path);
};

// A map file that a MapStore cannot read or write; what() names the file and
// the problem.
struct MapFileError : TaskError {
    MapFileError(const std::string& message, std::string path, std::string problem);
    std::string path;
    std::string problem;
};

// ---------------------------------------------------------------------------
// Maps

enum class MapRole {
    Displacement,  // a voxel displacement map
    Derivative,    // its derivative along the phase-encoding axis
};

// Where the tasks read and write maps, in the projects' orientation.
class MapStore {
  public:
    virtual ~MapStore() = default;
    virtual Volume<float> load(const std::string& path) = 0;
    virtual void save(const Volume<float>& map, MapRole role, const std::string& path) = 0;
};

// ---------------------------------------------------------------------------
// Results

struct EstimateResult {
    // The maps in the projects' orientation: the first corrects the first
    // image forwards, the second (its negation) the second image.
    Volume<float> firstMap, secondMap;
    // Empty unless saveDerivative was asked for.
    Volume<float> firstDerivative, secondDerivative;
    EstimateFigures figures;
    // The head motion of the second image relative to the first, in the
    // images' orientation (rigidmotion.h), when it was estimated.
    std::optional<RigidMotion> motion;
    // How well the corrected pair agrees, with either of the request's
    // motion and allVolumes.
    std::optional<Reliability> reliability;
    // Corrected volumes of images given in memory, with applyToInput.
    std::vector<Volume<float>> firstCorrected, secondCorrected;
    // Every file written, in order.
    std::vector<std::string> written;
};

struct ApplyResult {
    // The projects corrected, in list order, and their copies.
    std::vector<std::string> corrected;
    std::vector<std::string> written;
};

// ---------------------------------------------------------------------------
// Entry points

// The pair given in memory instead of projects on disk: every volume of each
// image (the request's volume indices choose the two the estimate uses; only
// those are needed without applyToInput), the voxel size of the first in
// millimetres as a project header would hold it, and a name for each, from
// which the map names are made as for a project's path.
struct ImageSeries {
    std::string name;
    std::vector<Volume<float>> volumes;
    glm::dvec3 voxelSize{1.0};
};
struct EstimateImages {
    ImageSeries first, second;
};

// Estimates the maps of the request's projects and saves them through maps
// (and the corrected copies, with applyToInput), writing the task's progress
// to log.
EstimateResult runEstimate(const EstimateRequest& request, MapStore& maps, TNKTLog& log);
// The same for images in memory; their corrected volumes, with applyToInput,
// come back in the result instead of going to files. The request's project
// paths are not used.
EstimateResult runEstimate(EstimateImages images, const EstimateRequest& request, MapStore& maps,
                           TNKTLog& log);
// Told, while a series is corrected volume by volume, the series' name and
// the volumes done of its total.
using ApplyProgress = std::function<void(const std::string& series, int done, int total)>;

// Corrects the request's projects, one after the other, with the map loaded
// through maps; stops at the first that fails, whose error it throws. Paths
// that name no project by their extension are passed over.
ApplyResult runApply(const ApplyRequest& request, MapStore& maps, TNKTLog& log,
                     const ApplyProgress& progress = nullptr);

// The volume count and extents of a series that its store corrects volume
// by volume.
struct SeriesShape {
    int volumes = 0;
    glm::ivec3 extents{0};
};

// Series that the caller gives one at a time. A store of images in memory
// gives every volume of series index at once (read) and takes them corrected
// (write). A store of files may instead correct each one volume at a time,
// in constant memory: when open gives the shape of series index, the task
// checks it and calls correct, which reads, corrects and writes the series
// volume after volume, and read and write are not called.
class SeriesStore {
  public:
    virtual ~SeriesStore() = default;
    virtual std::size_t count() const = 0;
    // The name that messages give the series.
    virtual std::string name(std::size_t index) const = 0;
    virtual std::vector<Volume<float>> read(std::size_t index);
    virtual void write(std::size_t index, std::vector<Volume<float>> corrected);
    virtual std::optional<SeriesShape> open(std::size_t index);
    virtual void correct(std::size_t index, const Correction& correction,
                         const SeriesProgress& progress);
};
// The apply task on such series: the same log, checks and order as on the
// request's projects, whose list it ignores.
void runApply(const ApplyRequest& request, MapStore& maps, SeriesStore& series, TNKTLog& log,
              const ApplyProgress& progress = nullptr);
