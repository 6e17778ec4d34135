// How the estimates write their figures in the log.
#include "estimatelog.h"

#include <cmath>
#include <optional>

#include "vdm.h"

namespace {

bool finiteOrAbsent(const std::optional<double>& value) {
    return !value || std::isfinite(*value);
}

bool mapFinite(const Volume<float>& vdm) {
    for (int i = 0; i < vdm.size(); ++i) {
        if (!std::isfinite(vdm.data()[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, LoggedMeasure measure) {
    if (std::isfinite(measure.value)) {
        return stream << measure.value;
    }
    return stream << kUndefinedText;
}

bool figuresFinite(const EstimateFigures& figures) {
    for (const LevelFigures& level : figures.levels) {
        if (!finiteOrAbsent(level.measureAfter)) {
            return false;
        }
    }
    return finiteOrAbsent(figures.originalSsd) && finiteOrAbsent(figures.columnWiseSsd) &&
           finiteOrAbsent(figures.transportSsd) && finiteOrAbsent(figures.smoothed) &&
           finiteOrAbsent(figures.otherAfter);
}

std::string inverseConsistencyVerdict(const Volume<float>& vdm, const EstimateFigures& figures) {
    // A map of NaN never folds by the check's comparisons, so finiteness
    // comes first.
    if (!mapFinite(vdm)) {
        return "FAILED (the map holds values that are not finite)";
    }
    if (!figuresFinite(figures)) {
        return "FAILED (the measures of the pair are undefined)";
    }
    return nrOfErrorsInVDM(vdm) == 0 ? "PASSED" : "some inconsistencies found";
}

void stateInverseConsistency(const Volume<float>& vdm, EstimateFigures& figures, TNKTLog& log) {
    figures.verdict = inverseConsistencyVerdict(vdm, figures);
    log << "Inverse consistency check VDM: " << *figures.verdict;
    log.flush();
}
