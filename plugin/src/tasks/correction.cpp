/*
 * Resamples volumes along the phase-encoding axis by a displacement map and saves corrected
 * projects under a derived name. The resampling runs along y, so data encoded along x has x and y
 * exchanged before it and exchanged back after it. A Correction prepares the map and the optional
 * factors once, then applies them to each volume; the project functions detach the anatomical
 * reference, correct in place and save.
 */
#include "correction.h"

#include "jacobian.h"
#include "outputnames.h"
#include "parallel.h"
#include "vdm.h"

namespace {

bool transposed(PhaseEncodingAxis axis) {
    return axis == PhaseEncodingAxis::X;
}

template <typename Project>
void detach_amr_lines(Project& project) {
    if (project.ShowAMRFile.isSet()) {
        project.ShowAMRFile.updateValue(false);
    }
    if (project.LoadAMRFile.isSet()) {
        project.LoadAMRFile.updateValue(std::string());
    }
}

CorrectionOptions optionsOf(bool transpose, bool useJacobian) {
    return {transpose ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y, useJacobian};
}

}  // namespace

// The map is turned here, so the caller must not turn it first. For phase encoding along x, a 100
// x 80 x 30 map is kept as 80 x 100 x 30, while extents_ stays 100 x 80 x 30.
Correction::Correction(const Volume<float>& map, const CorrectionOptions& options)
    : workingMap_(transposed(options.phaseEncoding) ? map.transposeXY() : map),
      options_(options),
      extents_(map.dimensions()) {
    if (options.jacobian) {
        factors_ = jacobianFactors(workingMap_, options.phaseEncoding);
    }
}

Volume<float> Correction::operator()(const Volume<float>& volume) const {
    Volume<float> corrected = applyVdm(workingMap_, volume, transposed(options_.phaseEncoding));
    if (options_.jacobian) {
        // Both operands are in the projects' orientation: applyVdm and jacobianFactors have each
        // exchanged x and y back.
        return corrected * factors_;
    }
    return corrected;
}

// The volumes are independent, so they are corrected side by side, each
// replaced by its correction in place: no more volumes are held than
// before, and each thread only its own correction's scratch.
void Correction::correctAll(std::vector<Volume<float>>& volumes) const {
    parallel::forRange(static_cast<int>(volumes.size()), 1, [&](int first, int end) {
        for (int t = first; t < end; ++t) {
            volumes[t] = (*this)(volumes[t]);
        }
    });
}

Volume<float> applyVdm(const Volume<float>& map, const Volume<float>& volume, bool transpose) {
    Volume<float> result(map.dimensions());
    if (transpose) {
        applyVdmYSpline<float>(result, volume.transposeXY(), map, false);
        return result.transposeXY();
    }
    applyVdmYSpline<float>(result, volume, map, false);
    return result;
}

void detach_amr(FMR& project) {
    detach_amr_lines(project);
}

void detach_amr(DMR& project) {
    detach_amr_lines(project);
}

Volume<float> jacobianFactors(const Volume<float>& map, PhaseEncodingAxis phaseEncoding) {
    // Starting from ones leaves the bare factor in each voxel after the multiplication.
    Volume<float> factors(map.dimensions(), 1.0f);
    multiplyByJacobian(factors, map, false);
    return transposed(phaseEncoding) ? factors.transposeXY() : factors;
}

void correct_fmr(const Volume<float>& map, FMR& project, bool transpose, bool useJacobian) {
    // Correction expects the projects' orientation and exchanges x and y itself, so the exchange
    // already made in map is undone first.
    const Volume<float> loaded = transpose ? map.transposeXY() : map;
    detach_amr(project);
    Correction(loaded, optionsOf(transpose, useJacobian)).correctAll(project.volumes);
    project.SaveAs(undist_filename(project.fileName));
}

void correct_dmr(const Volume<float>& map, const std::string& path, DMR& project, bool transpose,
                 bool useJacobian) {
    const Volume<float> loaded = transpose ? map.transposeXY() : map;
    detach_amr(project);
    Correction(loaded, optionsOf(transpose, useJacobian)).correctAll(project.volumes);
    project.SaveAs(undist_filename(path));
}

std::string correctProject(const Correction& correction, Project& project) {
    project.detachAnatomicalReference();
    correction.correctAll(project.volumes());
    // Taken before the save, so the returned name does not depend on what saveAs does to the
    // project's path.
    const std::string copy = undist_filename(project.path());
    project.saveAs(copy);
    return copy;
}
