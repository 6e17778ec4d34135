// How the estimates write their figures in the log. A measure that is not a
// finite number (a blank or constant image, or one full of NaN, leaves the
// NCC and the SSD undefined) is written as kUndefinedText, never as "nan";
// and the inverse-consistency check only passes a map whose figures are all
// finite.
#pragma once

#include <ostream>
#include <string>

#include "TNKTLog.h"
#include "estimatefigures.h"
#include "volume.h"

constexpr const char* kUndefinedText = "undefined";

struct LoggedMeasure {
    double value;
};

// log << logged(value): the stream's own formatting for a finite value,
// kUndefinedText otherwise.
inline LoggedMeasure logged(double value) {
    return LoggedMeasure{value};
}
std::ostream& operator<<(std::ostream& stream, LoggedMeasure measure);

// Whether every measure that figures states is finite.
bool figuresFinite(const EstimateFigures& figures);

// The verdict on vdm, estimated from the pair ap and pa: "PASSED" when it
// does not fold, "some inconsistencies found" when it does, and "FAILED (" +
// why + ")" when a value of the map or a figure is not finite or an image of
// the pair is blank or constant: a map of such a pair is no estimate, however
// consistent.
std::string inverseConsistencyVerdict(const Volume<float>& vdm, const EstimateFigures& figures,
                                      const Volume<float>& ap, const Volume<float>& pa);

// Records the verdict in figures and writes it as the log's
// "Inverse consistency check VDM: " line.
void stateInverseConsistency(const Volume<float>& vdm, const Volume<float>& ap,
                             const Volume<float>& pa, EstimateFigures& figures, TNKTLog& log);
