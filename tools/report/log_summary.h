// The figures of an estimate as its log states them: the SSD before and after
// the column-wise estimate, the measure after the smoothing and after each
// level of the full estimate, the other measure at the end, the processor
// time and the inverse-consistency verdict.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace report {

struct LevelFigures {
    double sigma = 0.0;           // the smoothing width along x, in voxels
    long repairs = 0;             // adjustments made to keep the map consistent
    std::optional<double> after;  // the measure when the level is finished
};

struct LogSummary {
    std::optional<double> originalSsd;    // the pair as acquired
    std::optional<double> columnWiseSsd;  // after the column-wise estimate
    std::optional<double> transportSsd;   // after the transport estimate
    std::string measure;                  // "SSD" or "NCC" of the full estimate, else empty
    std::optional<double> smoothed;       // the measure after the smoothed first estimate
    std::vector<LevelFigures> levels;
    std::string otherMeasure;
    std::optional<double> otherAfter;
    std::optional<double> processorSeconds;
    std::optional<std::string> verdict;  // "PASSED" or "some inconsistencies found"
};

// Reads the messages of one estimate task in order; lines it does not know
// are skipped, so the summary holds what the log says and nothing else.
LogSummary summariseLog(const std::vector<std::string>& messages);

}  // namespace report
