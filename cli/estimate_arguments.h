// The arguments of pendra estimate that make the engine's request, with the
// command's defaults, and what the report lists of a request. The command's
// options fill them, and so does the Python module, so that both run the
// same estimate for the same choices.
#pragma once

#include <string>
#include <vector>

#include "report_page.h"
#include "taskrequests.h"

namespace pendra {

struct EstimateArguments {
    std::string ap, pa;
    int volumeAp = 0, volumePa = 0;
    bool peAlongX = false;
    bool fast = false;
    bool ncc = false;
    bool intensityCorrection = false;
    bool apply = false;
    bool derivative = false;
    std::string measure = "ncc";
    bool noJacobian = false;
    // The transport estimate unless full (the local trials, from the start
    // named by start) or fast.
    bool full = false;
    std::string start = "transport";
    // The head motion is estimated unless noMotion; every volume is used
    // unless oneVolume (--volume-ap or --volume-pa given).
    bool noMotion = false;
    bool oneVolume = false;
};

// The request as the arguments give it, the measure and the Jacobian from
// their own options.
EstimateRequest requestOf(const EstimateArguments& arguments);

// The files an estimate run with request writes: both maps, and the motion,
// the derivatives and the corrected copies when it makes them.
std::vector<std::string> estimateOutputs(const EstimateRequest& request);

// The algorithm as the report names it.
std::string algorithmName(const EstimateRequest& request);
// The parameters the report lists for an estimate run with request.
std::vector<report::Field> reportParameters(const EstimateRequest& request);

}  // namespace pendra
