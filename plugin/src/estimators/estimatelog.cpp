// How the estimates write their figures in the log.
#include "estimatelog.h"

#include <cmath>
#include <optional>

#include "vdm.h"

namespace {

// An empty figure passes, so a measure that the estimate did not make cannot fail the verdict.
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

// Whether the finite values of volume are not all the same.
bool varies(const Volume<float>& volume) {
    // Values are compared exactly with the first finite one: NaN, 5, 5, 7 takes 5 as first and
    // returns true at 7. A volume with no finite value, or just one, does not vary.
    bool anyFinite = false;
    float first = 0.0f;
    for (int i = 0; i < volume.size(); ++i) {
        const float value = volume.data()[i];
        if (!std::isfinite(value)) {
            continue;
        }
        if (!anyFinite) {
            anyFinite = true;
            first = value;
        } else if (value != first) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, LoggedMeasure measure) {
    if (std::isfinite(measure.value)) {
        return stream << measure.value;
    }
    return stream << kUndefinedText;
}

// Checks the measures alone; sigma, the repairs and the processor time play no part.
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

std::string inverseConsistencyVerdict(const Volume<float>& vdm, const EstimateFigures& figures,
                                      const Volume<float>& ap, const Volume<float>& pa) {
    // A map of NaN never folds by the check's comparisons, so finiteness
    // comes first.
    if (!mapFinite(vdm)) {
        return "FAILED (the map holds values that are not finite)";
    }
    // The first failing test names the reason, so a constant image that also left a measure
    // undefined is reported here.
    if (!figuresFinite(figures)) {
        return "FAILED (the measures of the pair are undefined)";
    }
    // Still needed after the figures pass: empty figures count as finite, so a blank image can get
    // this far.
    if (!varies(ap) || !varies(pa)) {
        return "FAILED (an image of the pair is blank or constant)";
    }
    return nrOfErrorsInVDM(vdm) == 0 ? "PASSED" : "some inconsistencies found";
}

void stateInverseConsistency(const Volume<float>& vdm, const Volume<float>& ap,
                             const Volume<float>& pa, EstimateFigures& figures, TNKTLog& log) {
    // The verdict reads the measures in figures, so they must be filled in before this call; one
    // added later goes unchecked.
    figures.verdict = inverseConsistencyVerdict(vdm, figures, ap, pa);
    log << "Inverse consistency check VDM: " << *figures.verdict;
    log.flush();
}
