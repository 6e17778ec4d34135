// The commands of pendra. Each command file declares its arguments once (type,
// default, help) on a CLI11 subcommand and returns the function that runs it;
// main parses and runs, and handles errors in one place.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "nifti_route.h"
#include "phantom.h"
#include "plugin_session.h"
#include "report_files.h"

namespace pendra {

enum ExitStatus : int {
    kSuccess = 0,
    kTaskFailed = 1,     // the plug-in reported an error, or the job could not be done
    kUsageError = 2,     // wrong arguments, or the plug-in cannot be found or loaded
    kUnreliableMap = 3,  // the maps were written, but the corrected pair still disagrees
};

// Prints "pendra estimate: warning: ..." and gives kUnreliableMap for a map
// that cannot be trusted, kSuccess otherwise.
int warnWhenUnreliable(const std::optional<Reliability>& reliability);

// Arguments that parse but cannot be used (reported in one line, status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct GlobalOptions {
    std::optional<std::string> pluginPath;
    std::optional<int> threads;
};

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

Command addEstimateCommand(CLI::App& parent, const GlobalOptions& global);
Command addApplyCommand(CLI::App& parent, const GlobalOptions& global);
Command addCheckCommand(CLI::App& parent, const GlobalOptions& global);
Command addPhantomCommand(CLI::App& parent, const GlobalOptions& global);
Command addDemoCommand(CLI::App& parent, const GlobalOptions& global);
Command addConvertCommand(CLI::App& parent, const GlobalOptions& global);
Command addBidsCommand(CLI::App& parent, const GlobalOptions& global);

// ---------------------------------------------------------------------------
// Shared by the commands

// The host hands texts to the plug-in in 512-byte buffers and lists paths one
// per line, so a path must fit 511 bytes and hold no line feed.
constexpr std::size_t kHostTextLimit = 511;
const CLI::Validator& hostText();
// A path ending in ".fmr" or ".dmr" (exact case) that the host can pass.
const CLI::Validator& projectPath();
// A volume index: a whole number from 0.
const CLI::Validator& volumeIndex();

// Paths joined one per line into as few lists as fit the host's buffer, in
// order.
std::vector<std::string> pathLists(const std::vector<std::string>& paths);

// Prints the files that exist among those a task was to write.
void reportWrittenFiles(const std::vector<std::string>& paths);

// The files a command may write, as they were before it ran, to tell which
// of them it wrote: a file that is new, or replaced (the projects layer and
// the host replace a file by renaming a new one over it).
class OutputSnapshot {
  public:
    explicit OutputSnapshot(std::vector<std::string> paths);
    bool written(const std::string& path) const;
    // "Wrote <path>" for every file written since the snapshot, in order.
    void reportWritten() const;

  private:
    struct Identity {
        bool exists = false;
        std::uintmax_t device = 0, inode = 0;
        std::int64_t modified = 0;
        bool operator==(const Identity& other) const;
    };
    static Identity identityOf(const std::string& path);

    std::vector<std::string> paths_;
    std::vector<Identity> before_;
};

// The header and, when the header names one, the data file of each project.
std::vector<std::string> projectFiles(const std::vector<std::string>& projects);

// UsageError when a file the command would write is one of its inputs
// (compared as files, whatever the spelling of the paths).
void refuseToWriteOverInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs);

// The line that explains a map file the task could not load, empty when
// that was not what stopped it.
std::string mapLoadExplanation(const TaskOutcome& outcome, const std::string& map);

// UsageError naming the first of the files that exists, for commands that
// only replace files with --force.
void refuseExistingFiles(const std::vector<std::string>& paths);

// NIfTI images in estimate and apply (command_nifti.cpp). A path of either
// command is a project or a NIfTI image (.nii, .nii.gz).
struct NiftiOptions {
    std::optional<std::string> phaseEncoding;
    std::optional<double> readoutTime;
    std::string outputFolder;
    bool force = false;  // replace the results of an earlier run in outputFolder
    std::vector<std::string> intendedFor;
    bool displacementField = false;
};
const CLI::Validator& imagePath();
// What estimate writes for NIfTI images and the sign convention, for its help.
std::string niftiEstimateHelp();
void addNiftiEstimateOptions(CLI::App& command, NiftiOptions& options);
void addNiftiApplyOptions(CLI::App& command, NiftiOptions& options);
// The NIfTI route for a pair or list of NIfTI images, none for projects;
// throws UsageError for a mix, for options that do not fit the inputs, and
// when nothing gives the phase encoding of a pair.
std::unique_ptr<NiftiEstimate> niftiEstimateFor(const std::string& first, const std::string& second,
                                                const EstimateRequest& request,
                                                const NiftiOptions& options);
std::unique_ptr<NiftiApply> niftiApplyFor(const std::string& map,
                                          const std::vector<std::string>& images,
                                          PhaseEncodingAxis phaseEncoding,
                                          const NiftiOptions& options);
// For projects corrected by a NIfTI field map in Hz: the map file of the
// projects' map in voxels and its axis; none for a map file. Throws
// UsageError for options that do not fit.
std::unique_ptr<ProjectFieldApply> projectFieldApplyFor(const std::string& map,
                                                        const std::vector<std::string>& projects,
                                                        PhaseEncodingAxis phaseEncoding,
                                                        const NiftiOptions& options);
// What a NIfTI route ran, for the report that follows it.
struct NiftiEstimateRun {
    EstimateRequest request;  // as the engine ran it, the forward image first
    const EstimateResult* result = nullptr;
    double seconds = 0;  // the task's wall-clock time
};
struct NiftiApplyRun {
    std::vector<ReportSeries> series;
    Volume<float> map;
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    double seconds = 0;
};
// Runs the estimate on the NIfTI pair in this process and writes the results
// as NIfTI; the request holds the choices given for the pair as the user
// named it. The exit status.
int runNiftiEstimate(const NiftiEstimate& nifti, const EstimateRequest& request,
                     const NiftiOptions& options, const GlobalOptions& global,
                     const std::function<void(const NiftiEstimateRun&)>& afterRun = {});
int runNiftiApply(const NiftiApply& nifti, bool useJacobian, const GlobalOptions& global,
                  const std::function<void(const NiftiApplyRun&)>& afterRun = {});

// The phantom options of phantom and demo, the generator's defaults unless
// given.
struct PhantomSettings {
    phantom::Options generator;
    std::vector<int> size = {generator.nx, generator.ny, generator.nz};

    // The generator's options for volume t of a series: its own noise seed.
    phantom::Options forVolume(int t) const;
};
void addPhantomOptions(CLI::App& command, PhantomSettings& settings);

}  // namespace pendra
