// The NIfTI route of the estimate and apply tasks, run in this process: the
// images are read and checked, handed to the engine as volumes in memory,
// and what it gives comes back as NIfTI images on the inputs' grids, written
// beside the inputs or in an output folder. The phase encoding and the total
// readout time come from the images' BIDS sidecars or from the caller (see
// epi_pair.h for the sign convention).
//
// Files written for an image dir/NAME.nii.gz (or .nii), in the output folder:
//   NAME_vdm.nii.gz        the map in voxels that corrects NAME
//   NAME_vdm.json          its sidecar: what it corrects (bids_sidecar.h)
//   NAME_vdmderiv.nii.gz   its derivative along the phase-encoding axis
//   NAME_undist.nii.gz     NAME corrected (the input's extension)
//   NAME_displacement.nii.gz  the map as a displacement field in mm (ITK, ANTs)
//   FIRST_fieldmap.nii.gz  the field in Hz (FIRST: the first image of the
//   FIRST_fieldmap.json    pair), with its sidecar
// Apply corrects each series with its own map in voxels (series_map.h); a
// field in Hz on another grid than a series is first carried onto the
// series' grid (field_resampling.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "bids_sidecar.h"
#include "engine.h"
#include "epi_pair.h"
#include "nifti_image.h"
#include "report_files.h"
#include "series_map.h"

namespace pendra {

struct NiftiEstimateRequest {
    std::string first, second;  // the pair, in the order given
    int firstVolume = 0, secondVolume = 0;
    std::optional<PhaseEncoding> statedEncoding;  // of the first image
    std::optional<double> readoutTime;            // seconds
    std::string outputFolder;                     // empty: beside each input
    std::vector<std::string> intendedFor;
    bool derivative = false;
    bool apply = false;
    bool displacementField = false;
    // Every volume of both images goes to the engine, which averages them.
    bool allVolumes = false;
};

// A NIfTI image that the route makes, and where it goes.
struct NiftiOutput {
    std::string path;
    NiftiImage image;
};

class NiftiEstimate {
  public:
    // Reads and checks the pair. Throws std::runtime_error (UnknownPhaseEncoding
    // when nothing gives the phase encoding) with the reason.
    explicit NiftiEstimate(const NiftiEstimateRequest& request);
    // The pair given as images (in memory), with their sidecars when they
    // have any; the request's paths name them in messages and outputs.
    NiftiEstimate(const NiftiEstimateRequest& request, NiftiImage first, NiftiImage second,
                  const std::optional<Sidecar>& firstSidecar,
                  const std::optional<Sidecar>& secondSidecar);

    // The pair for the engine, the image corrected forwards first, and the
    // request's volume indices, phase encoding, derivative and apply choices
    // set for it on top of choices.
    EstimateImages images() const;
    EstimateRequest engineRequest(const EstimateRequest& choices) const;
    PhaseEncodingAxis phaseEncoding() const;
    // The phase encoding of the first image; the second has the opposite.
    const PhaseEncoding& firstEncoding() const { return encoding_.first; }
    // From the sidecars or the request, when either gives it.
    std::optional<double> readoutTime() const { return readoutTime_; }
    // Why no field map in Hz is written, when none is; empty otherwise.
    const std::string& noFieldMapReason() const { return noFieldMapReason_; }
    // Every file an estimate of this pair may write, with any options: the
    // files of an earlier run.
    std::vector<std::string> possibleResults() const;
    std::vector<std::string> inputs() const { return {request_.first, request_.second}; }
    // The images of the pair as the report shows them: the one corrected
    // forwards first, each with the volume the estimate used.
    std::pair<ReportImage, ReportImage> reportImages() const;

    // The engine's results as NIfTI images, made one after the other and
    // handed to sink; the field map's sidecar is not among them.
    void makeResults(const EstimateResult& result,
                     const std::function<void(NiftiOutput&&)>& sink) const;
    // Writes every result, each map's sidecar after it and the field map's
    // sidecar last; returns their paths.
    std::vector<std::string> writeResults(const EstimateResult& result) const;

  private:
    bool firstIsForward() const { return encoding_.firstIsForward(); }
    void check(const std::optional<Sidecar>& firstSidecar,
               const std::optional<Sidecar>& secondSidecar);

    NiftiEstimateRequest request_;
    NiftiImage first_, second_;
    PairEncoding encoding_;
    std::optional<double> readoutTime_;
    std::string noFieldMapReason_;
    std::string b0FieldIdentifier_;
};

struct NiftiApplyRequest {
    // A field map in Hz, a NIfTI map in voxels, or a host map file (.map).
    std::string map;
    std::vector<std::string> images;
    StatedAcquisition stated;  // --pe, --readout-time: of every image
    std::string outputFolder;  // empty: beside each input
    // For a map and images given in memory: what their sidecars would say
    // (none: a map in voxels, an image of unknown acquisition). Images and
    // maps read from files have their NAME.json read instead.
    std::optional<Sidecar> givenMapSidecar;
    std::vector<std::optional<Sidecar>> givenImageSidecars;  // by image, may be short
};

class NiftiApply {
  public:
    // Reads and checks the map and the images and finds each image's map in
    // voxels. Throws std::runtime_error (MapMismatch when an image does not
    // fit the map) with the reason. Images given (in memory) stand for the
    // request's image or map of the same place, which then only names them.
    explicit NiftiApply(const NiftiApplyRequest& request,
                        std::vector<std::optional<NiftiImage>> givenImages = {},
                        std::optional<NiftiImage> givenMap = std::nullopt);

    // The axis and map in voxels of the first image (the report's).
    PhaseEncodingAxis phaseEncoding() const { return groups_.front().axis; }
    const std::string& mapPath() const { return request_.map; }
    Volume<float> map() const { return groups_.front().map; }
    // Every file this apply writes.
    std::vector<std::string> results() const;
    // For a field in Hz, the field as the map in voxels of a series of
    // polarity + at the first image's readout time, and that time: what a
    // report shows so that its Hz are the field's own, whatever polarity
    // each series has. None for a map in voxels.
    struct FieldView {
        Volume<float> map;
        double readoutTime = 0;
    };
    std::optional<FieldView> fieldView() const { return fieldView_; }

    // Corrects every image in order with the engine and hands each corrected
    // image to sink as soon as it is made. Throws the engine's errors, after
    // the images before the failing one went to sink.
    void run(bool useJacobian, int threads, TNKTLog& log,
             const std::function<void(NiftiOutput&&)>& sink) const;
    // The same, writing the images, each read, corrected and written volume
    // by volume, with progress told per image; returns their paths.
    std::vector<std::string> run(bool useJacobian, int threads, TNKTLog& log,
                                 const ApplyProgress& progress = nullptr) const;
    // The report's series: each input and its corrected copy, as written.
    std::vector<ReportSeries> reportSeries() const;

    // The images that one map in voxels corrects (series acquired alike).
    struct Group {
        Volume<float> map;
        PhaseEncodingAxis axis = PhaseEncodingAxis::Y;
        std::vector<std::size_t> images;
    };

  private:
    std::string outputOf(const std::string& input) const;

    NiftiApplyRequest request_;
    std::vector<std::optional<NiftiImage>> givenImages_;
    std::vector<Group> groups_;
    std::optional<FieldView> fieldView_;
};

// Why a NIfTI map that is no field in Hz cannot correct projects.
inline constexpr const char* kNiftiMapForProjects =
    "a NIfTI map in voxels corrects NIfTI images; for projects give a map file (.map), or a field "
    "map in Hz (its sidecar giving \"Units\": \"Hz\") with --pe and --readout-time";

// The map in voxels that a field in Hz gives FMR or DMR projects of the
// stated phase encoding and readout time, held in memory for the project
// route of apply.
class ProjectFieldApply {
  public:
    // Throws std::runtime_error with the reason when the map is no field in
    // Hz or what is stated does not let it correct the projects.
    ProjectFieldApply(const std::string& field, const std::vector<std::string>& projects,
                      const StatedAcquisition& stated);
    const Volume<float>& map() const { return map_; }
    PhaseEncodingAxis phaseEncoding() const { return axis_; }

  private:
    Volume<float> map_;
    PhaseEncodingAxis axis_ = PhaseEncodingAxis::Y;
};

// Where an output for input goes: folder/name, or beside input when the
// folder is empty.
std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name);

}  // namespace pendra
