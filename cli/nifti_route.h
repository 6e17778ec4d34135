// The NIfTI route of the estimate and apply tasks: NIfTI images become
// temporary FMR projects in a private folder, the plug-in runs on those
// unchanged, and what it writes comes back as NIfTI beside the inputs or in
// an output folder. The phase encoding and the total readout time come from
// the images' BIDS sidecars or from the caller (see epi_pair.h for the sign
// convention).
//
// Files written for an image dir/NAME.nii.gz (or .nii), in the output folder:
//   NAME_vdm.nii.gz        the map in voxels that corrects NAME
//   NAME_vdmderiv.nii.gz   its derivative along the phase-encoding axis
//   NAME_undist.nii.gz     NAME corrected (the input's extension)
//   NAME_displacement.nii.gz  the map as a displacement field in mm (ITK, ANTs)
//   FIRST_fieldmap.nii.gz  the field in Hz (FIRST: the first image of the
//   FIRST_fieldmap.json    pair), with its sidecar
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "nifti_conversion.h"
#include "nifti_image.h"
#include "private_folder.h"

namespace pendra {

// An image as the user gave it, behind the temporary project the plug-in
// reads: its path, phase encoding, number of volumes and the volume used.
struct SourceImage {
    std::string path;
    PhaseEncoding encoding;
    int volumes = 1;
    int volumeUsed = 0;
};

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
    // The user's images behind forwardProject() and reverseProject().
    SourceImage forwardSource() const;
    SourceImage reverseSource() const;
    // The voxel axes of the first image in the world, when it says.
    std::optional<AxisSteps> axisSteps() const;

    // Turns the plug-in's results into NIfTI files; returns their paths.
    std::vector<std::string> writeResults() const;

  private:
    NiftiEstimateRequest request_;
    PrivateFolder folder_;
    NiftiImage first_, second_;
    PairEncoding encoding_;
    std::optional<double> readoutTime_;
    std::string forwardProject_, reverseProject_;
    int forwardVolume_ = 0, reverseVolume_ = 0;
};

struct NiftiApplyRequest {
    std::string map;  // a NIfTI map in voxels, or a host map file (.map)
    std::vector<std::string> images;
    std::optional<char> statedAxis;  // 'i' or 'j'
    std::string outputFolder;        // empty: beside each input
};

class NiftiApply {
  public:
    // Reads and checks the map and the images and writes the temporary
    // projects (and map file). Throws std::runtime_error with the reason.
    explicit NiftiApply(const NiftiApplyRequest& request);

    const std::string& mapFile() const { return mapFile_; }
    const std::vector<std::string>& projects() const { return projects_; }
    bool alongX() const { return axis_ == 'i'; }
    glm::ivec3 extents() const { return extents_; }

    // The corrected images as NIfTI; returns their paths.
    std::vector<std::string> writeResults() const;

  private:
    NiftiApplyRequest request_;
    PrivateFolder folder_;
    std::string mapFile_;
    std::vector<std::string> projects_;
    char axis_ = 'j';
    glm::ivec3 extents_{0};
};

// Where an output for input goes: folder/name, or beside input when the
// folder is empty.
std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name);

}  // namespace pendra
