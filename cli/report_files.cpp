/*
 * Builds the quality report pages of the estimate and apply commands and writes them to disk.
 * Engine volumes are copied into the report module's Volume3, gathered with the command's figures
 * into one page structure, turned to an anatomical drawing when the voxel axes are known, then
 * rendered to HTML. For an estimate, the corrected pictures are recomputed here from the maps in
 * the request. For an apply, samples of each original and of its corrected copy are shown side by
 * side. Turning replaces volumes in place, so it has to come after they are filled.
 */
#include "report_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "correction.h"
#include "openproject.h"
#include "orientation.h"
#include "outputnames.h"
#include "replacingfile.h"
#include "rigidmotion.h"

namespace pendra {
namespace {

// Every kind other than Fmr is called DMR, so a new ProjectKind would need its own case here.
const char* kindName(ProjectKind kind) {
    return kind == ProjectKind::Fmr ? "FMR" : "DMR";
}

// The report draws; the estimate itself refuses sizes that are not positive.
std::array<double, 3> drawableVoxel(const glm::dvec3& voxel) {
    std::array<double, 3> size = {voxel.x, voxel.y, voxel.z};
    for (double& extent : size) {
        // The negated comparison also catches NaN, which a test for extent <= 0.0 would let
        // through: (2, 0, NaN) becomes (2, 1, 1).
        if (!(extent > 0.0)) {
            extent = 1.0;
        }
    }
    return size;
}

// used is empty for a whole series, where no single volume stands for the input.
report::InputFile inputOf(const std::string& role, const std::string& path, const std::string& kind,
                          const glm::ivec3& extents, const std::array<double, 3>& voxelMm,
                          int volumes, std::optional<int> used) {
    report::InputFile input;
    input.role = role;
    input.path = path;
    input.kind = kind;
    input.nx = extents.x;
    input.ny = extents.y;
    input.nz = extents.z;
    input.voxelMm = voxelMm;
    input.volumes = volumes;
    input.volumeUsed = used;
    return input;
}

report::InputFile inputOf(const std::string& role, const ReportImage& image) {
    return inputOf(role, image.path, image.kind, image.volume.dimensions(), image.voxelMm,
                   image.volumes, image.volumeUsed);
}

// Slices per plane in the estimate report's mosaic.
constexpr int kMosaicSlices = 6;

// "sub-01_dir-PA_epi.nii.gz (j)".
std::string imageLabel(const ReportImage& image) {
    return std::filesystem::path(image.path).filename().string() + " (" + image.phaseEncoding + ")";
}

// The volumes turned to the report's anatomical drawing, and what the page
// says of it.
void orient(const AxisSteps& axes, PhaseEncodingAxis phaseEncoding,
            const std::vector<report::Volume3*>& volumes, std::string& note,
            report::MapInput& map) {
    // One orientation is worked out from axes and applied to each volume, so images and map stay
    // comparable voxel for voxel. The pointers must not be null, and their volumes must already be
    // filled, since each is overwritten by its turned copy.
    const report::Orientation orientation = report::orientationOf(axes);
    for (report::Volume3* volume : volumes) {
        *volume = report::reoriented(*volume, orientation);
    }
    note = report::orientationNote();
    // The axis number refers to the stored voxel grid that axes describes, not to the turned
    // drawing: 0 for phase encoding along X, otherwise 1.
    map.positiveShift =
        "towards " +
        report::directionOf(axes, phaseEncoding == PhaseEncodingAxis::X ? 0 : 1, false);
}

// The page appears whole or not at all, even when the run is interrupted.
void writePage(const std::string& html, const std::string& path) {
    ReplacingFile out(path);
    out.stream() << html;
    // A nonzero result is read as an errno value, which gives the reason in the message.
    if (const int error = out.commit(); error != 0) {
        throw std::runtime_error("cannot write the report " + path + ": " + std::strerror(error));
    }
}

}  // namespace

report::Volume3 reportVolume(const Volume<float>& volume, const std::array<double, 3>& voxelMm) {
    report::Volume3 out;
    out.nx = volume.nx();
    out.ny = volume.ny();
    out.nz = volume.nz();
    out.voxelMm = voxelMm;
    // The voxels are copied in their stored order, so the result does not depend on the engine's
    // volume staying alive.
    out.values.assign(volume.data(), volume.data() + volume.size());
    return out;
}

ReportImage projectImage(const std::string& path, int index) {
    Project project = openProject(path);
    std::vector<Volume<float>>& volumes = project.volumes();
    // Indices count from 0: a project of 3 volumes takes 0 to 2, and an empty one refuses every
    // index.
    if (index < 0 || static_cast<std::size_t>(index) >= volumes.size()) {
        throw std::runtime_error(path + " has no volume " + std::to_string(index));
    }
    ReportImage image;
    image.path = path;
    image.kind = kindName(project.kind());
    image.volumes = static_cast<int>(volumes.size());
    image.volumeUsed = index;
    // The project is local to this call, so its volume is moved out instead of copied; the slot
    // left behind must not be read afterwards.
    image.volume = std::move(volumes[static_cast<std::size_t>(index)]);
    image.voxelMm = drawableVoxel(project.voxelSize());
    return image;
}

std::vector<int> firstMiddleLast(int count) {
    std::vector<int> indices;
    // For a count of 1 or more the candidates never decrease, so comparing with the last one kept
    // is enough to drop duplicates: 5 gives 0, 2, 4; 4 gives 0, 1, 3; 2 gives 0, 1; and 1 gives
    // only 0.
    for (int index : {0, (count - 1) / 2, count - 1}) {
        if (index >= 0 && (indices.empty() || indices.back() != index)) {
            indices.push_back(index);
        }
    }
    return indices;
}

ReportSeries projectSeries(const std::string& path) {
    const Project before = openProject(path);
    // The corrected copy is found by its name alone, so it must be on disk before this is called.
    const std::string copy = undist_filename(path);
    const Project after = openProject(copy);
    ReportSeries series;
    series.path = path;
    series.kind = kindName(before.kind());
    series.volumes = static_cast<int>(before.volumes().size());
    series.voxelMm = drawableVoxel(before.voxelSize());
    for (int index : firstMiddleLast(series.volumes)) {
        // The indices come from the original's count, so a copy with fewer volumes is refused here
        // instead of being read past its end.
        if (static_cast<std::size_t>(index) >= after.volumes().size()) {
            throw std::runtime_error(copy + " has no volume " + std::to_string(index));
        }
        report::SeriesSample sample;
        sample.volume = index;
        sample.before = reportVolume(before.volumes()[index], series.voxelMm);
        // The copy is drawn with the original's voxel size, which keeps both pictures at one
        // scale.
        sample.after = reportVolume(after.volumes()[index], series.voxelMm);
        series.samples.push_back(std::move(sample));
    }
    return series;
}

report::LogSummary summaryOf(const EstimateFigures& figures) {
    const auto name = [](Measure measure) { return measure == Measure::SSD ? "SSD" : "NCC"; };
    report::LogSummary summary;
    summary.originalSsd = figures.originalSsd;
    summary.columnWiseSsd = figures.columnWiseSsd;
    summary.transportSsd = figures.transportSsd;
    // Without a measure the summary's field keeps its default, and no name is made up for it.
    if (figures.measure) {
        summary.measure = name(*figures.measure);
    }
    summary.smoothed = figures.smoothed;
    for (const LevelFigures& level : figures.levels) {
        summary.levels.push_back({level.sigma, level.repairs, level.measureAfter});
    }
    if (figures.otherMeasure) {
        summary.otherMeasure = name(*figures.otherMeasure);
    }
    summary.otherAfter = figures.otherAfter;
    summary.processorSeconds = figures.processorSeconds;
    summary.verdict = figures.verdict;
    return summary;
}

const char* onOff(bool value) {
    return value ? "on" : "off";
}

std::string secondsText(double seconds) {
    char text[32];
    // Two decimals are kept, so 1.234 becomes "1.23 s"; snprintf cuts a longer text to fit the
    // buffer.
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Both images are shown with the first one's voxel size, on which the
// estimate ran.
std::string estimateReportPage(const EstimateReportRequest& request) {
    const CorrectionOptions options{request.phaseEncoding, request.jacobian};
    const std::array<double, 3>& voxel = request.ap.voxelMm;
    report::EstimateReport page;
    page.command = request.command;
    page.ap = reportVolume(request.ap.volume, voxel);
    page.pa = reportVolume(request.pa.volume, voxel);
    page.correctedAp = reportVolume(Correction(request.map, options)(request.ap.volume), voxel);
    // An empty secondMap means that the negated map serves PA: a shift of 1.5 voxels in AP's map
    // becomes -1.5. The result stays in the engine's type because the motion step below resamples
    // it again.
    const Volume<float> correctedPa =
        Correction(request.secondMap.size() > 0 ? request.secondMap : request.map * -1.0f,
                   options)(request.pa.volume);
    page.correctedPa = reportVolume(correctedPa, voxel);
    if (request.motion) {
        // The corrected PA moved onto the AP grid by the motion.
        Volume<float> moved;
        resampleMoved(moved, correctedPa,
                      voxelTransform(*request.motion, glm::dvec3(voxel[0], voxel[1], voxel[2]),
                                     correctedPa.dimensions()));
        // movedCorrectedPa and page.motion are set together; the turning step below relies on
        // page.motion to know that this volume is filled.
        page.movedCorrectedPa = reportVolume(moved, voxel);
        page.motion = report::MotionSummary{
            {request.motion->translation.x, request.motion->translation.y,
             request.motion->translation.z},
            {request.motion->rotation.x, request.motion->rotation.y, request.motion->rotation.z}};
    }
    if (request.reliability) {
        page.agreement =
            report::AgreementSummary{request.reliability->ncc, request.reliability->disagreement,
                                     request.reliability->reliable, request.reliability->reason};
    }
    page.map.map = reportVolume(request.map, voxel);
    page.map.peAlongX = request.phaseEncoding == PhaseEncodingAxis::X;
    page.map.readoutSeconds = request.readoutSeconds;
    page.figures = request.figures;
    page.inputs = {inputOf("AP", request.ap), inputOf("PA", request.pa)};
    page.parameters = request.parameters;
    page.timing = request.timing;
    page.truth = request.truth;
    page.mosaicSlices = kMosaicSlices;
    // The directions replace AP and PA only when both are known, so the page never mixes the two
    // ways of naming. With j and j- the roles become "PE j" and "PE j-".
    if (!request.ap.phaseEncoding.empty() && !request.pa.phaseEncoding.empty()) {
        page.apName = imageLabel(request.ap);
        page.paName = imageLabel(request.pa);
        page.inputs[0].role = "PE " + request.ap.phaseEncoding;
        page.inputs[1].role = "PE " + request.pa.phaseEncoding;
    }
    if (request.ap.axes) {
        // AP's axes turn PA's volumes as well, since the page compares them on one grid; the axes
        // in request.pa are not consulted.
        std::vector<report::Volume3*> volumes = {&page.ap, &page.pa, &page.correctedAp,
                                                 &page.correctedPa, &page.map.map};
        if (page.motion) {
            volumes.push_back(&page.movedCorrectedPa);
        }
        orient(*request.ap.axes, request.phaseEncoding, volumes, page.orientation, page.map);
    } else {
        page.orientation = report::storedOrientationNote();
    }
    return report::renderEstimateReport(page);
}

void addEstimateFindings(EstimateReportRequest& request, const EstimateResult& result) {
    // The second map is taken over only together with a motion. Otherwise the request keeps the
    // one it has, and if that is empty estimateReportPage negates the first map.
    if (result.motion) {
        request.secondMap = result.secondMap;
        request.motion = result.motion;
    }
    request.reliability = result.reliability;
}

void writeEstimateReport(const EstimateReportRequest& request, const std::string& path) {
    writePage(estimateReportPage(request), path);
}

void writeApplyReport(const ApplyReportRequest& request, const std::string& path) {
    report::ApplyReport page;
    page.command = request.command;
    page.map.peAlongX = request.phaseEncoding == PhaseEncodingAxis::X;
    page.map.readoutSeconds = request.readoutSeconds;
    page.forwardName = request.forwardName;
    page.reverseName = request.reverseName;
    std::array<double, 3> mapVoxel = {1.0, 1.0, 1.0};
    for (const ReportSeries& series : request.series) {
        // page.series stays empty until a series with samples is added, so the map gets the voxel
        // size of the first such series, or of the last series when none has samples.
        if (page.series.empty()) {
            mapVoxel = series.voxelMm;
        }
        // A series without samples gets no pictures but is still listed among the inputs, with
        // extents of 0.
        if (!series.samples.empty()) {
            page.series.push_back({series.path, series.samples});
        }
        const glm::ivec3 extents =
            series.samples.empty()
                ? glm::ivec3(0)
                : glm::ivec3(series.samples.front().before.nx, series.samples.front().before.ny,
                             series.samples.front().before.nz);
        page.inputs.push_back(inputOf("Series", series.path, series.kind, extents, series.voxelMm,
                                      series.volumes, std::nullopt));
    }
    page.map.map = reportVolume(request.mapVolume, mapVoxel);
    if (request.axes) {
        // These pointers reach into page.series and its samples, so they are gathered only once
        // both are complete; a later push_back could move the elements and leave the pointers
        // dangling.
        std::vector<report::Volume3*> volumes = {&page.map.map};
        for (report::SeriesInput& series : page.series) {
            for (report::SeriesSample& sample : series.samples) {
                volumes.push_back(&sample.before);
                volumes.push_back(&sample.after);
            }
        }
        orient(*request.axes, request.phaseEncoding, volumes, page.orientation, page.map);
    }
    report::InputFile map;
    map.role = "Map";
    map.path = request.map;
    map.kind = "map";
    map.nx = page.map.map.nx;
    map.ny = page.map.map.ny;
    map.nz = page.map.map.nz;
    // The map's entry can be built only after page.map.map is filled, yet it is listed ahead of
    // the series.
    page.inputs.insert(page.inputs.begin(), map);
    page.parameters = request.parameters;
    page.timing = request.timing;
    writePage(report::renderApplyReport(page), path);
}

}  // namespace pendra
