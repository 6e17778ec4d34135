// The quality report of a command: reads the files the plug-in wrote (maps,
// corrected projects) and the task's log, and writes the page with the report
// module. The corrected volumes of an estimate come from the plug-in's own
// apply task, run quietly on one-volume copies in a private folder, so that
// the report shows what the plug-in does without writing next to the inputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nifti_route.h"
#include "report_page.h"

namespace pendra {

struct EstimateReportRequest {
    std::string command;  // "pendra estimate", "pendra demo"
    std::string plugin;   // the plug-in that corrects the chosen volumes
    std::string ap, pa;   // the projects; their maps are beside them
    int volumeAp = 0, volumePa = 0;
    bool peAlongX = false;
    bool useJacobian = false;  // the corrected pictures multiplied by the Jacobian, as --apply does
    std::optional<double> readoutSeconds;  // total readout time: the map also in Hz
    std::vector<std::string> log;          // the estimate task's log messages
    std::vector<report::Field> parameters;
    std::vector<report::Field> timing;
    std::vector<report::Field> truth;
    // The user's NIfTI images behind the projects ap and pa, which the page
    // names and counts in their place, and their voxel axes in the world,
    // which turn the pictures to anterior up.
    std::optional<SourceImage> apSource, paSource;
    std::optional<AxisSteps> axes;
};

struct ApplyReportRequest {
    std::string command;
    std::string map;
    std::vector<std::string> projects;  // each corrected beside itself (_undist)
    bool peAlongX = false;
    std::optional<double> readoutSeconds;
    // The user's files behind temporary ones (the map and the projects, in
    // order), which the page names in their place; empty: none.
    std::string mapName;
    std::vector<std::string> names;
    std::optional<AxisSteps> axes;  // as in EstimateReportRequest
    std::vector<report::Field> parameters;
    std::vector<report::Field> timing;
};

// Write the page to path; throw std::runtime_error naming the file that
// could not be read or written.
void writeEstimateReport(const EstimateReportRequest& request, const std::string& path);
void writeApplyReport(const ApplyReportRequest& request, const std::string& path);

// "on" or "off".
const char* onOff(bool value);
// "1.23 s".
std::string secondsText(double seconds);

}  // namespace pendra
