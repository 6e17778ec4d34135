// The quality report of a command: the page of the report module, drawn from
// what the task gave (its maps, or the map files it wrote, and its figures)
// and the images it read. The corrected pictures are made here, in this
// process, with the engine's correction: no files are written for them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "nifti_conversion.h"
#include "report_page.h"

namespace pendra {

// One image of a report: the volume shown and what the report says of it.
struct ReportImage {
    std::string path;
    std::string kind;  // "FMR", "DMR", "NIfTI"
    int volumes = 1;
    int volumeUsed = 0;
    Volume<float> volume;
    std::array<double, 3> voxelMm = {1.0, 1.0, 1.0};
    // A NIfTI image's phase-encoding direction ("j", "j-"), by which and its
    // file name the page calls it (projects are "AP" and "PA"), and its voxel
    // axes in the world, by which the page turns it to anterior up.
    std::string phaseEncoding;
    std::optional<AxisSteps> axes;
};

// The image of a project: volume index of the project at path, its kind and
// voxel size. Throws std::runtime_error naming the project when it cannot be
// read or has no such volume.
ReportImage projectImage(const std::string& path, int index);

struct EstimateReportRequest {
    std::string command;  // "pendra estimate", "pendra demo"
    ReportImage ap, pa;   // ap is corrected by the map forwards, pa by its negation
    Volume<float> map;    // the map of ap, in its own orientation
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    bool jacobian = false;  // the corrected pictures multiplied by the Jacobian, as --apply does
    std::optional<double> readoutSeconds;  // total readout time: the map also in Hz
    report::LogSummary figures;            // the estimate's figures
    // The map of pa when it is not the negated map (a head motion), else empty.
    Volume<float> secondMap;
    // The head motion of pa relative to ap and the pair's agreement, when the
    // estimate found them.
    std::optional<RigidMotion> motion;
    std::optional<Reliability> reliability;
    std::vector<report::Field> parameters;
    std::vector<report::Field> timing;
    std::vector<report::Field> truth;
};

// The report's motion, map of the second image and agreement from an
// estimate's result.
void addEstimateFindings(EstimateReportRequest& request, const EstimateResult& result);

// One corrected series: its path, kind and voxel size, and some of its
// volumes before and after.
struct ReportSeries {
    std::string path;
    std::string kind;
    int volumes = 0;
    std::array<double, 3> voxelMm = {1.0, 1.0, 1.0};
    std::vector<report::SeriesSample> samples;
};

// The first, middle and last volume of a series of count volumes.
std::vector<int> firstMiddleLast(int count);
// A volume for the report page, with the voxel size given.
report::Volume3 reportVolume(const Volume<float>& volume, const std::array<double, 3>& voxelMm);
// The series of a project and its corrected copy, read from disk.
ReportSeries projectSeries(const std::string& project);

struct ApplyReportRequest {
    std::string command;
    std::string map;          // the map file, as named
    Volume<float> mapVolume;  // its content
    std::vector<ReportSeries> series;
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    std::optional<double> readoutSeconds;
    // The images the map's legend names (report::ApplyReport).
    std::string forwardName = "AP", reverseName = "PA";
    std::optional<AxisSteps> axes;  // of the series' NIfTI images, as in ReportImage
    std::vector<report::Field> parameters;
    std::vector<report::Field> timing;
};

// The page's HTML.
std::string estimateReportPage(const EstimateReportRequest& request);
// Write the page to path; throw std::runtime_error naming the file that
// could not be written.
void writeEstimateReport(const EstimateReportRequest& request, const std::string& path);
void writeApplyReport(const ApplyReportRequest& request, const std::string& path);

// The figures of an estimate as the report shows them.
report::LogSummary summaryOf(const EstimateFigures& figures);

// "on" or "off".
const char* onOff(bool value);
// "1.23 s".
std::string secondsText(double seconds);

}  // namespace pendra
