// The NIfTI route of the estimate and apply tasks, run in this process: the
// images are read and checked, handed to the engine as volumes in memory,
// and what it gives comes back as NIfTI images on the inputs' grids, written
// beside the inputs or in an output folder. The phase encoding and the total
// readout time come from the images' BIDS sidecars or from the caller (see
// epi_pair.h for the sign convention).
//
// Files written for an image dir/NAME.nii.gz (or .nii), in the output folder:
//   NAME_vdm.nii.gz        the map in voxels that corrects NAME
//   NAME_vdmderiv.nii.gz   its derivative along the phase-encoding axis
//   NAME_undist.nii.gz     NAME corrected (the input's extension)
//   NAME_displacement.nii.gz  the map as a displacement field in mm (ITK, ANTs)
//   FIRST_fieldmap.nii.gz  the field in Hz (FIRST: the first image of the
//   FIRST_fieldmap.json    pair), with its sidecar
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
    // From the sidecars or the request, when either gives it.
    std::optional<double> readoutTime() const { return readoutTime_; }
    // The images of the pair as the report shows them: the one corrected
    // forwards first, each with the volume the estimate used.
    std::pair<ReportImage, ReportImage> reportImages() const;

    // The engine's results as NIfTI images, made one after the other and
    // handed to sink; the field map's sidecar is not among them.
    void makeResults(const EstimateResult& result,
                     const std::function<void(NiftiOutput&&)>& sink) const;
    // Writes every result, and the field map's sidecar; returns their paths.
    std::vector<std::string> writeResults(const EstimateResult& result) const;

  private:
    bool firstIsForward() const { return encoding_.firstIsForward(); }
    void check(const std::optional<Sidecar>& firstSidecar,
               const std::optional<Sidecar>& secondSidecar);

    NiftiEstimateRequest request_;
    NiftiImage first_, second_;
    PairEncoding encoding_;
    std::optional<double> readoutTime_;
};

struct NiftiApplyRequest {
    std::string map;  // a NIfTI map in voxels, or a host map file (.map)
    std::vector<std::string> images;
    std::optional<PhaseEncodingAxis> statedAxis;
    std::string outputFolder;  // empty: beside each input
};

class NiftiApply {
  public:
    // Reads and checks the map and the images. Throws std::runtime_error with
    // the reason. Images given (in memory, without sidecars) stand for the
    // request's image or map of the same place, which then only names them.
    explicit NiftiApply(const NiftiApplyRequest& request,
                        std::vector<std::optional<NiftiImage>> givenImages = {},
                        std::optional<NiftiImage> givenMap = std::nullopt);

    PhaseEncodingAxis phaseEncoding() const { return axis_; }
    const std::string& mapPath() const { return request_.map; }
    // The map in voxels, from the NIfTI map or the map file.
    Volume<float> map() const;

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

  private:
    std::string outputOf(const std::string& input) const;
    NiftiImage imageAt(std::size_t index) const;

    NiftiApplyRequest request_;
    std::vector<std::optional<NiftiImage>> givenImages_;
    PhaseEncodingAxis axis_ = PhaseEncodingAxis::Y;
    std::optional<Volume<float>> niftiMap_;
};

// Where an output for input goes: folder/name, or beside input when the
// folder is empty.
std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name);

}  // namespace pendra
