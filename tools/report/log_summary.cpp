/*
 * Recovers figures from an estimate's log text by matching fixed line beginnings. Messages are
 * split into lines, and each line that is not empty goes to readLine, which fills one shared
 * LogSummary. Order matters for the levels: a "Smoothed (" line opens a level, and a later
 * "Finished iteration" line gives its result to the level opened last. For the single figures a
 * repeated line replaces the earlier value.
 */
#include "log_summary.h"

#include <cstdlib>
#include <limits>
#include <sstream>

namespace report {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // compare stops at the end of text, so a line shorter than the prefix is simply unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The number that follows prefix, written with a stream's default
// formatting (which includes nan and inf); NaN for "undefined", the word the
// estimates write for a measure that is not finite; none when it does not
// parse.
std::optional<double> numberAfter(const std::string& text, const std::string& prefix) {
    // Callers have matched prefix first; substr would throw on a text shorter than it.
    const std::string rest = text.substr(prefix.size());
    if (startsWith(rest, "undefined")) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    // strtod leaves end at the start when it reads no number; text after a number is ignored.
    if (end == rest.c_str()) {
        return std::nullopt;
    }
    return value;
}

void readLine(const std::string& line, LogSummary& summary) {
    for (const char* name : {"SSD", "NCC"}) {
        // The measure's name is part of the prefix, so the line that matches also tells which
        // measure the estimate used.
        const std::string smoothed = std::string(name) + " after applying smoothed VDM: ";
        if (startsWith(line, smoothed)) {
            summary.measure = name;
            summary.smoothed = numberAfter(line, smoothed);
            return;
        }
        const std::string finished = std::string("Finished iteration with ") + name + ": ";
        // Without an open level there is nowhere to put the result, so the line is passed over.
        if (startsWith(line, finished) && !summary.levels.empty()) {
            summary.levels.back().after = numberAfter(line, finished);
            return;
        }
        const std::string other = std::string("Other distance measure ") + name + ": ";
        if (startsWith(line, other)) {
            summary.otherMeasure = name;
            summary.otherAfter = numberAfter(line, other);
            return;
        }
    }
    const std::string original = "SSD of original AP and PA volumes: ";
    const std::string columnWise = "SSD after applying column wise VDM: ";
    const std::string transport = "SSD after applying transport VDM: ";
    const std::string time = "Time taken: ";
    const std::string verdict = "Inverse consistency check VDM: ";
    if (startsWith(line, original)) {
        summary.originalSsd = numberAfter(line, original);
    } else if (startsWith(line, columnWise)) {
        summary.columnWiseSsd = numberAfter(line, columnWise);
    } else if (startsWith(line, transport)) {
        summary.transportSsd = numberAfter(line, transport);
    } else if (startsWith(line, time)) {
        summary.processorSeconds = numberAfter(line, time);
    } else if (startsWith(line, verdict)) {
        summary.verdict = line.substr(verdict.size());
    } else if (startsWith(line, "Smoothed (")) {
        LevelFigures level;
        // "Smoothed (2.5) and needed 14" gives sigma 2.5 and 14 repairs; a width that does not
        // parse becomes 0.
        level.sigma = numberAfter(line, "Smoothed (").value_or(0.0);
        const std::string needed = ") and needed ";
        const std::size_t at = line.find(needed);
        if (at != std::string::npos) {
            // strtol skips leading blanks, stops at the first character that is no digit, and
            // gives 0 when there is no number.
            level.repairs = std::strtol(line.c_str() + at + needed.size(), nullptr, 10);
        }
        summary.levels.push_back(level);
    }
}

}  // namespace

LogSummary summariseLog(const std::vector<std::string>& messages) {
    LogSummary summary;
    for (const std::string& message : messages) {
        std::istringstream lines(message);
        std::string line;
        while (std::getline(lines, line)) {
            // getline removes only the line feed, so the carriage return of a CRLF ending is taken
            // off here; otherwise it would stay in the verdict.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                readLine(line, summary);
            }
        }
    }
    return summary;
}

}  // namespace report
