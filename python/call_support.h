// What the module's calls share: one task at a time, the caller's images
// read or taken from memory under names for messages, the engine run in this
// process, and the failures turned into the module's errors.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.h"
#include "commands.h"
#include "nifti_route.h"
#include "report_files.h"
#include "task_runner.h"

namespace pendra::python {

// One task at a time: the thread limit of a task holds for the process.
std::mutex& hostLock();

// The caller's images as NIfTI images with their sidecars (a file's), and
// the texts that messages give them.
class CallImages {
  public:
    // The image of input: read from its file (with the sidecar beside it), or
    // from its bytes under its name.
    NiftiImage add(const ImageInput& input, std::optional<Sidecar>* sidecar = nullptr);
    // The name messages and outputs give input: its path, or its name.
    static std::string nameOf(const ImageInput& input);

    // The caller's name of the first image added or named first.
    const std::string& firstName() const { return firstName_; }
    void nameFirst(const ImageInput& input);
    // The message with the caller's words for the images in memory.
    std::string named(std::string message) const;

  private:
    std::vector<std::pair<std::string, std::string>> names_;
    std::string firstName_;
};

// The files an estimate's outcome keeps for its report.
struct EstimateOutcome::Files {
    EstimateReportRequest report;
};

// The report of an estimate that ran on the images ap and pa with request.
EstimateReportRequest estimateReport(ReportImage ap, ReportImage pa, Volume<float> map,
                                     const EstimateRequest& request, report::LogSummary figures,
                                     double seconds);

// The two routes.
EstimateOutcome estimateImages(const EstimateCall& call);
ApplyOutcome applyImages(const ApplyCall& call);
EstimateOutcome estimateProjects(const EstimateCall& call);
ApplyOutcome applyProjects(const ApplyCall& call);

bool sameFile(const std::string& a, const std::string& b);
// The engine's request for the call's options.
EstimateRequest requestOf(const EstimateCall& call);
// The message boxes and complaints of a failed task, one per line, as the
// command says them (a box without its "Error: ").
std::string failureText(const TaskOutcome& outcome);
// The text's lines, without empty ones.
std::vector<std::string> linesOf(const std::vector<std::string>& texts);
// Runs work, turning the route's exceptions into the module's (messages with
// the caller's names).
void translated(const CallImages& images, const std::function<void()>& work);

}  // namespace pendra::python
