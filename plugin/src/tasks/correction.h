// Correction of volumes and projects by a voxel displacement map: every
// volume resampled along the phase-encoding axis (forwards, cubic B-spline),
// optionally multiplied by the Jacobian factor of the map, and a project
// saved as its "_undist" copy.
#pragma once

#include <string>

#include <glm/glm.hpp>

#include "openproject.h"
#include "taskrequests.h"
#include "volume.h"

struct CorrectionOptions {
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    // Multiply every corrected volume by the Jacobian factor 1 + d' of the
    // map (clipped at 0, jacobian.h), which restores the intensity that the
    // distortion piled up or spread out.
    bool jacobian = false;
};

// One map applied to volume after volume: made once per map, it holds the
// map in the working orientation and its Jacobian factors.
class Correction {
  public:
    // map is in the projects' orientation.
    Correction(const Volume<float>& map, const CorrectionOptions& options);

    // The corrected volume; volume has the map's extents. Safe to call from
    // several threads at once.
    Volume<float> operator()(const Volume<float>& volume) const;
    // Replaces every volume by its correction, side by side.
    void correctAll(std::vector<Volume<float>>& volumes) const;

    // The extents of the volumes it corrects (the projects' orientation).
    glm::ivec3 extents() const { return extents_; }

  private:
    Volume<float> workingMap_;
    Volume<float> factors_;  // empty without the Jacobian
    CorrectionOptions options_;
    glm::ivec3 extents_;
};

// The map passed to the functions below is in the working orientation: as
// loaded, or with x and y exchanged when the phase-encoding axis is x
// (transpose).

// The volume resampled along y by the map (forwards, cubic B-spline); with
// transpose, x and y of the volume are exchanged around the resampling.
Volume<float> applyVdm(const Volume<float>& map, const Volume<float>& volume, bool transpose);
// Clears the link to the anatomical reference image; absent lines stay absent.
void detach_amr(FMR& project);
void detach_amr(DMR& project);
// Corrects every volume and saves the project as its "_undist" copy.
void correct_fmr(const Volume<float>& map, FMR& project, bool transpose, bool useJacobian = false);
void correct_dmr(const Volume<float>& map, const std::string& path, DMR& project, bool transpose,
                 bool useJacobian = false);
// The Jacobian factors of a forward correction by map (working orientation),
// in the projects' orientation.
Volume<float> jacobianFactors(const Volume<float>& map, PhaseEncodingAxis phaseEncoding);

// Corrects every volume of the project (detached from its anatomical
// reference) and saves it as the "_undist" copy of its path; returns the
// copy's path.
std::string correctProject(const Correction& correction, Project& project);
