// The quality report of an estimate or an apply as one self-contained HTML
// page: every picture embedded as a data: URI, the style and the small script
// (the AP/PA and before/after switch) inline, nothing fetched.
//
// The callers read the files and the log; this module only draws and writes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "log_summary.h"
#include "slices.h"

namespace report {

// A labelled line of the report, its value written by the caller.
struct Field {
    std::string name;
    std::string value;
};

// An input file as the report lists it.
struct InputFile {
    std::string role;  // "AP", "PA", "Map", "Series"
    std::string path;
    std::string kind;  // "FMR", "DMR", "map"
    int nx = 0, ny = 0, nz = 0;
    std::optional<std::array<double, 3>> voxelMm;
    int volumes = 1;
    std::optional<int> volumeUsed;
};

// The displacement map in voxels and, when known, the total readout time that
// turns it into a field in Hz (voxels / seconds).
struct MapInput {
    Volume3 map;
    std::optional<double> readoutSeconds;
    bool peAlongX = false;  // the displacement runs along x instead of y
    // Where a positive value moves the first image's tissue, in words
    // ("towards anterior"); empty: towards higher x or y.
    std::string positiveShift;
};

// The head motion of the second image relative to the first, as the estimate
// found it (translation in mm, rotation in degrees about x, y, z).
struct MotionSummary {
    std::array<double, 3> translationMm{};
    std::array<double, 3> rotationDegrees{};
};

// How well the corrected pair agrees, and why it cannot be trusted when it
// cannot.
struct AgreementSummary {
    double ncc = 0.0;
    double disagreement = 0.0;  // fraction of the head
    bool reliable = true;
    std::string reason;
};

struct EstimateReport {
    std::string command;  // what made it, e.g. "pendra estimate"
    // The volumes used and their corrections, all of one grid and voxel size.
    Volume3 ap, pa, correctedAp, correctedPa;
    MapInput map;        // the map that corrects AP (PA's is its negation)
    LogSummary figures;  // the estimate's figures
    std::vector<InputFile> inputs;
    std::vector<Field> parameters;
    std::vector<Field> timing;
    std::vector<Field> truth;  // error against a known map, when there is one
    // The two images as the page names them: ap is the one the map corrects
    // forwards. The command gives the user's file names with their
    // phase-encoding directions.
    std::string apName = "AP", paName = "PA";
    // How the volumes are drawn when the caller turned them by the image's
    // transform (orientationNote()); empty: as stored.
    std::string orientation;
    // Slices per plane of the mosaic section; 0 leaves the section out.
    int mosaicSlices = 0;
    // With a head motion: the motion, and the corrected PA moved onto the
    // AP grid (the pair after the motion correction).
    std::optional<MotionSummary> motion;
    Volume3 movedCorrectedPa;
    std::optional<AgreementSummary> agreement;
};

// Some volumes of a corrected series, before and after.
struct SeriesSample {
    int volume = 0;
    Volume3 before, after;
};
struct SeriesInput {
    std::string name;
    std::vector<SeriesSample> samples;  // typically the first, middle and last volume
};

struct ApplyReport {
    std::string command;
    std::string orientation;  // as in EstimateReport
    MapInput map;
    // The images the map's legend names: the one a positive value shifts
    // forwards, and the other.
    std::string forwardName = "AP", reverseName = "PA";
    std::vector<SeriesInput> series;  // at least one, each of the map's grid
    std::vector<InputFile> inputs;
    std::vector<Field> parameters;
    std::vector<Field> timing;
};

// The largest view's width or height in display pixels.
constexpr int kLargestViewPixels = 300;

// The pages. Throws std::invalid_argument when volumes that go together have
// different grids.
std::string renderEstimateReport(const EstimateReport& report);
std::string renderApplyReport(const ApplyReport& report);

// The signed map's colour-bar limit: the largest finite |value| (1 when the
// map is zero everywhere, so that the scale stays defined).
double mapLimit(const Volume3& map);

// The voxels of the head: where one of the images (of one grid) is brighter
// than a quarter of the top of their grey window.
std::vector<bool> headVoxels(const std::vector<const Volume3*>& images);
// The map's colour-bar limit inside the head of the images: the largest
// finite |value| there, as mapLimit over every voxel when they show none.
// The pages draw their maps to it, as an estimate may leave any value in the
// background.
double headMapLimit(const Volume3& map, const std::vector<const Volume3*>& images);

}  // namespace report
