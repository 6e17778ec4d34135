// One run of the Pendra plug-in inside the stand-in Talvern KT host: finds and
// loads libpendra.so, initialises it, runs tasks with their GUI-script
// parameters, and reports what the plug-in says as it says it: log messages on
// standard output with the elapsed time, message boxes and the host's own
// complaints on standard error. The error box that ends a task (other than
// check) is only kept in the outcome: the command says the fault itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "standin_host.h"
#include "taskrequests.h"

namespace pendra {

// Thrown when the command cannot start (no plug-in, a plug-in that does not
// load): a usage problem the user fixes with --plugin.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the plug-in is looked for, in order, when --plugin is not given: next
// to the executable, in the build tree's plugin folder, in the installed
// plug-in folder.
std::vector<std::string> pluginCandidates(const std::string& executableDirectory);
std::string executableDirectory();
// The given path, or the first candidate that exists; throws StartupError.
std::string locatePlugin(const std::optional<std::string>& pluginPath);

// The extents of the host's current document: those of the maps a task makes.
struct Extents {
    int nx = 0, ny = 0, nz = 0;
};

// Whether the task went wrong as the plug-in or host reported it: a box
// starting with "Error: ", any box of "check" (its problem list), or a host
// complaint (a map file that could not be read or written).
struct TaskOutcome {
    bool failed = false;
    // The task stopped because the projects (or the map) differ in extents.
    bool dimensionMismatch = false;
    // The file the task stopped at because it could not create it, if so.
    std::string uncreatableFile;
    // What was shown, in order: the message boxes and the host's complaints.
    std::vector<std::string> messageBoxes;
    std::vector<std::string> hostMessages;
};

class PluginSession {
  public:
    // Loads and initialises the plug-in; throws StartupError, or
    // std::runtime_error when initialisation fails (after reporting its box).
    PluginSession(const std::string& pluginPath, std::ostream& out, std::ostream& err);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // Runs one task. The document extents are those the maps of the task are
    // made with (the first project's); without them the host has no document.
    TaskOutcome run(const std::string& task, const ParameterValues& parameters,
                    const std::optional<Extents>& documentExtents);

    double elapsedSeconds() const;

  private:
    void report(const talvern::Event& event);

    std::ostream& out_;
    std::ostream& err_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<talvern::PluginLibrary> library_;
    std::unique_ptr<talvern::PluginInstance> plugin_;
    TaskOutcome outcome_;
    bool anyBoxFails_ = false;
    bool holdFailures_ = false;
};

// True when path is a name followed by "." and extension (exact case), as a
// project the plug-in opens by its extension.
bool isProjectPath(const std::string& path, const std::string& extension);

// The first project's extents (ResolutionX, ResolutionY, NrOfSlices), read
// from its header, or none when the header cannot be read or one of them is
// missing or not positive (the plug-in then reports the problem itself).
std::optional<Extents> documentExtentsOf(const std::string& projectPath);

}  // namespace pendra
