// The module's estimate and apply: the route for the kind of input; see
// calls.h.
#include "calls.h"

#include "call_support.h"
#include "nifti_image.h"
#include "plugin_session.h"

namespace pendra::python {
namespace {

// An image in memory has an empty path and so cannot be a project.
bool isProject(const ImageInput& input) {
    return !input.inMemory() &&
           (isProjectPath(input.path, "fmr") || isProjectPath(input.path, "dmr"));
}

// Bytes in memory count as NIfTI without being looked at here; they are parsed when the route adds
// them.
bool isImage(const ImageInput& input) {
    return input.inMemory() || isNiftiPath(input.path);
}

void requireKnownKind(const ImageInput& input) {
    if (!isProject(input) && !isImage(input)) {
        throw UsageError(input.path +
                         ": not a NIfTI image (.nii, .nii.gz) or a project (.fmr, .dmr)");
    }
}

}  // namespace

// Needs files to be set, as in an outcome that a route filled. The page is drawn anew on each call
// and takes its turn with running tasks. The empty CallImages means that messages keep their
// wording.
std::string EstimateOutcome::reportHtml() const {
    const std::lock_guard<std::mutex> lock(hostLock());
    std::string page;
    translated(CallImages(), [&] { page = estimateReportPage(files->report); });
    return page;
}

// The arguments are checked before the lock is taken, so a call that cannot work fails at once
// instead of waiting for another task.
EstimateOutcome estimate(const EstimateCall& call) {
    requireKnownKind(call.ap);
    requireKnownKind(call.pa);
    if (isProject(call.ap) != isProject(call.pa)) {
        throw UsageError("give two projects or two NIfTI images, not one of each");
    }
    // Two images in memory are not compared.
    if (!call.ap.inMemory() && !call.pa.inMemory() && sameFile(call.ap.path, call.pa.path)) {
        throw UsageError("AP and PA are the same file (" + call.ap.path + ", " + call.pa.path +
                         "): give the two " + (isProject(call.ap) ? "projects" : "images") +
                         " of opposite phase encoding");
    }
    // Held until the route has returned its outcome.
    const std::lock_guard<std::mutex> lock(hostLock());
    return isProject(call.ap) ? estimateProjects(call) : estimateImages(call);
}

ApplyOutcome apply(const ApplyCall& call) {
    if (call.series.empty()) {
        throw UsageError("give at least one series to correct");
    }
    // Counts the projects among the series: 0 means images throughout, the full number means
    // projects throughout, and anything between, such as 1 of 3, is a mixture and refused.
    std::size_t projects = 0;
    for (const ImageInput& series : call.series) {
        requireKnownKind(series);
        projects += isProject(series) ? 1 : 0;
    }
    if (projects != 0 && projects != call.series.size()) {
        throw UsageError("give projects or NIfTI images, not both");
    }
    // A file given twice: as the map and a series, it would be taken for a
    // map in voxels; as two series, it would be corrected twice.
    for (std::size_t i = 0; i < call.series.size(); ++i) {
        const ImageInput& series = call.series[i];
        if (series.inMemory()) {
            continue;
        }
        if (!call.map.inMemory() && sameFile(call.map.path, series.path)) {
            throw UsageError("the map " + call.map.path +
                             " is also given as a series to correct (" + series.path +
                             "): give the map that the estimate made");
        }
        // Looks at the earlier series alone, which covers each pair once: for three series 1 with
        // 0, then 2 with 0 and 2 with 1.
        for (std::size_t j = 0; j < i; ++j) {
            if (!call.series[j].inMemory() && sameFile(call.series[j].path, series.path)) {
                throw UsageError(series.path + " is given twice (" + call.series[j].path + ", " +
                                 series.path + "): give each series once");
            }
        }
    }
    const std::lock_guard<std::mutex> lock(hostLock());
    // The series alone choose the route; the kind of the map has no part in it and is not checked
    // here.
    return projects != 0 ? applyProjects(call) : applyImages(call);
}

}  // namespace pendra::python
