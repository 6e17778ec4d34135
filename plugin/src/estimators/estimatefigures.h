// The figures an estimate states in its log, as numbers for its callers:
// the measures before, during and after the estimate, the repairs of each
// level, the processor time and the inverse-consistency verdict. A figure the
// estimate did not reach or does not make is empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estimateoptions.h"

struct LevelFigures {
    double sigma = 0.0;                  // the level's smoothing width along x, in voxels
    long repairs = 0;                    // adjustments made for inverse consistency
    std::optional<double> measureAfter;  // the steering measure at the level's end
};

struct EstimateFigures {
    std::optional<double> originalSsd;    // the pair as given
    std::optional<double> columnWiseSsd;  // after the column-wise estimate
    std::optional<double> transportSsd;   // after the transport estimate
    std::optional<Measure> measure;       // that steered the full estimate
    std::optional<double> smoothed;       // after the smoothed first estimate
    std::vector<LevelFigures> levels;
    std::optional<Measure> otherMeasure;
    std::optional<double> otherAfter;  // the other measure at the end
    std::optional<double> processorSeconds;
    // "PASSED", "some inconsistencies found" or "FAILED (" + why + ")".
    std::optional<std::string> verdict;
};
