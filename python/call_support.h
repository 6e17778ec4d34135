// What the module's calls share: one task at a time in the stand-in host, the
// thread limit of a call, the caller's images under names of the call's own
// (and the caller's names back in messages), and the failures turned into
// the module's errors.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calls.h"
#include "commands.h"
#include "nifti_route.h"
#include "plugin_session.h"
#include "private_folder.h"
#include "report_files.h"

namespace pendra::python {

// The stand-in host holds one state per process, so one task runs at a time.
std::mutex& hostLock();

// The plug-in reads its thread limit from the environment before every
// parallel loop; the limit holds for one call and the previous value comes
// back after it.
class ThreadLimit {
  public:
    explicit ThreadLimit(const std::optional<int>& threads);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

  private:
    bool set_;
    std::optional<std::string> previous_;
};

// The caller's images in a private folder: links to the caller's files (a
// NIfTI image with its sidecar, a project with its data file) or the images
// in memory written out, so that everything the command writes beside them
// lands in the folder.
class CallFolder {
  public:
    // A NIfTI image as NAME.nii or NAME.nii.gz (NAME.json beside it when it
    // has a sidecar): under the stem of the caller's file, or under name
    // when it has none or another image has it already.
    std::string addImage(const ImageInput& input, const std::string& name);
    // A project with its data file, in a folder of its own named name.
    std::string addProject(const std::string& path, const std::string& name);

    // The caller's name of the first image added.
    const std::string& firstName() const { return firstName_; }
    // The message with the caller's names for the folder's files.
    std::string named(std::string message) const;

  private:
    std::string uniqueStem(const std::string& wanted, const std::string& otherwise = "");
    void link(const std::string& target, const std::string& path);

    PrivateFolder folder_;
    std::vector<std::pair<std::string, std::string>> names_;
    std::string firstName_;
    std::set<std::string> stems_;
};

// The files an estimate's outcome keeps for its report: the caller's images
// (and the temporary projects of NIfTI images), and the maps beside them.
struct EstimateOutcome::Files {
    CallFolder inputs;
    PrivateFolder ownOutput;
    std::unique_ptr<NiftiEstimate> route;
    EstimateReportRequest report;
};

// The report of an estimate that ran on the projects ap and pa with choices.
EstimateReportRequest estimateReport(const std::string& plugin, const std::string& ap,
                                     const std::string& pa, const EstimateChoices& choices,
                                     std::vector<std::string> log, double seconds);

// The two routes.
EstimateOutcome estimateImages(const EstimateCall& call);
ApplyOutcome applyImages(const ApplyCall& call);
EstimateOutcome estimateProjects(const EstimateCall& call);
ApplyOutcome applyProjects(const ApplyCall& call);

bool sameFile(const std::string& a, const std::string& b);
// The choices of the command's estimate for the call's options.
EstimateChoices choicesOf(const EstimateCall& call);
// The NIfTI image at path as the bytes of a .nii file.
std::vector<unsigned char> niftiBytesOf(const std::string& path);
// The message boxes and host complaints of a failed task, one per line.
std::string failureText(const TaskOutcome& outcome);
// The text's lines, without empty ones.
std::vector<std::string> linesOf(const std::vector<std::string>& texts);
// Runs work, turning the route's exceptions into the module's (messages with
// the caller's names).
void translated(const CallFolder& folder, const std::function<void()>& work);

}  // namespace pendra::python
