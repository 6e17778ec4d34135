// The NIfTI route of the estimate and apply tasks: NIfTI images become
// temporary FMR projects in a private folder, the plug-in runs on those
// unchanged, and what it writes comes back as NIfTI beside the inputs or in
// an output folder. The phase encoding and the total readout time come from
// the images' BIDS sidecars or from the caller (see epi_pair.h for the sign
// convention).
//
// Files written for an image dir/NAME.nii.gz (or .nii), in the output folder:
//   NAME_vdm.nii.gz        the map in voxels that corrects NAME
//   NAME_vdm.json          its sidecar: what it corrects (bids_sidecar.h)
//   NAME_vdmderiv.nii.gz   its derivative along the phase-encoding axis
//   NAME_undist.nii.gz     NAME corrected (the input's extension)
//   NAME_displacement.nii.gz  the map as a displacement field in mm (ITK, ANTs)
//   FIRST_fieldmap.nii.gz  the field in Hz (FIRST: the first image of the
//   FIRST_fieldmap.json    pair), with its sidecar
// Apply corrects each series with its own map in voxels (series_map.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "nifti_image.h"
#include "private_folder.h"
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
};

class NiftiEstimate {
  public:
    // Reads and checks the pair and writes the temporary projects. Throws
    // std::runtime_error (UnknownPhaseEncoding when nothing gives the phase
    // encoding) with the reason.
    explicit NiftiEstimate(const NiftiEstimateRequest& request);

    // The projects and volume indices for the plug-in's "file0" (corrected
    // forwards) and "file1".
    const std::string& forwardProject() const { return forwardProject_; }
    const std::string& reverseProject() const { return reverseProject_; }
    int forwardVolume() const { return forwardVolume_; }
    int reverseVolume() const { return reverseVolume_; }
    bool alongX() const { return encoding_.alongX(); }
    glm::ivec3 extents() const { return first_.extents(); }
    // From the sidecars or the request, when either gives it.
    std::optional<double> readoutTime() const { return readoutTime_; }
    // Why no field map in Hz is written, when none is; empty otherwise.
    const std::string& noFieldMapReason() const { return noFieldMapReason_; }

    // Turns the plug-in's results into NIfTI files; returns their paths.
    std::vector<std::string> writeResults() const;
    // Every file an estimate of this pair may write, with any options: the
    // files of an earlier run.
    std::vector<std::string> possibleResults() const;
    std::vector<std::string> inputs() const { return {request_.first, request_.second}; }

  private:
    NiftiEstimateRequest request_;
    PrivateFolder folder_;
    NiftiImage first_, second_;
    PairEncoding encoding_;
    std::optional<double> readoutTime_;
    std::string noFieldMapReason_;
    std::string b0FieldIdentifier_;
    std::string forwardProject_, reverseProject_;
    int forwardVolume_ = 0, reverseVolume_ = 0;
};

struct NiftiApplyRequest {
    // A field map in Hz, a NIfTI map in voxels, or a host map file (.map).
    std::string map;
    std::vector<std::string> images;
    StatedAcquisition stated;  // --pe, --readout-time: of every image
    std::string outputFolder;  // empty: beside each input
};

class NiftiApply {
  public:
    // Reads and checks the map and the images, finds each image's map in
    // voxels, and writes the temporary projects and map files. Throws
    // std::runtime_error (MapMismatch when an image does not fit the map)
    // with the reason.
    explicit NiftiApply(const NiftiApplyRequest& request);

    // The images that one map file corrects, in the order given.
    struct Group {
        std::string mapFile;
        bool alongX = false;
        std::vector<std::string> projects;
    };
    const std::vector<Group>& groups() const { return groups_; }
    glm::ivec3 extents() const { return extents_; }

    // The corrected images as NIfTI; returns their paths.
    std::vector<std::string> writeResults() const;
    // Every file this apply writes.
    std::vector<std::string> results() const;

  private:
    NiftiApplyRequest request_;
    PrivateFolder folder_;
    std::vector<Group> groups_;
    std::vector<std::string> projects_;  // of each image, in order
    glm::ivec3 extents_{0};
};

// The maps in voxels that a field in Hz gives FMR or DMR projects of the
// stated phase encoding and readout time, written as map files in a private
// folder for the project route of apply.
class ProjectFieldApply {
  public:
    // Throws std::runtime_error with the reason when the field does not fit
    // the projects (their extents, or what is stated).
    ProjectFieldApply(const std::string& field, const std::vector<std::string>& projects,
                      const StatedAcquisition& stated);
    const std::string& mapFile() const { return mapFile_; }
    bool alongX() const { return alongX_; }

  private:
    PrivateFolder folder_;
    std::string mapFile_;
    bool alongX_ = false;
};

// Where an output for input goes: folder/name, or beside input when the
// folder is empty.
std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name);

}  // namespace pendra
