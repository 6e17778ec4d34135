// Runs the plug-in in the stand-in host and turns the host's event timeline
// into terminal output and an outcome.
#include "plugin_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "engine.h"
#include "line.h"
#include "openproject.h"
#include "stringmanipulation.h"

#ifndef PENDRA_PLUGIN_RELATIVE_DIR
// The build may define this folder itself, and it may then be absolute: pluginCandidates takes an
// absolute folder as it is and a relative one from the executable's directory.
#define PENDRA_PLUGIN_RELATIVE_DIR "../lib/pendra/plugins"
#endif

namespace pendra {
namespace {

constexpr const char* kPluginFileName = "libpendra.so";

// Blank lines are dropped, so "a\n\nb\n" gives "a" and "b", and no log line consists of a stamp
// alone.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The error_code overload keeps this from throwing: a path that cannot be examined counts as
// absent. Links are followed, and a directory of that name does not count.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string executableDirectory() {
    std::error_code error;
    // The link is the kernel's own record of the running program, so it holds however the command
    // was started, through PATH or a relative name. If it cannot be read, "." makes the search
    // relative to the working directory.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return ".";
    }
    return executable.parent_path().string();
}

std::vector<std::string> pluginCandidates(const std::string& directory) {
    const std::filesystem::path base(directory);
    const std::filesystem::path installed(PENDRA_PLUGIN_RELATIVE_DIR);
    // The order matters, since locatePlugin takes the first that exists. lexically_normal folds
    // ".." in the text alone, without looking at the disk: from /opt/bin, the default installed
    // folder becomes /opt/lib/pendra/plugins/libpendra.so.
    return {
        (base / kPluginFileName).string(),
        (base / ".." / "plugin" / kPluginFileName).lexically_normal().string(),
        (installed.is_absolute() ? installed / kPluginFileName
                                 : (base / installed / kPluginFileName).lexically_normal())
            .string(),
    };
}

std::string locatePlugin(const std::optional<std::string>& pluginPath) {
    if (pluginPath) {
        // A path that was given is final: when it is missing the candidates are not tried, so that
        // a mistyped --plugin does not quietly run another plug-in.
        if (!exists(*pluginPath)) {
            throw StartupError("plug-in " + *pluginPath + " does not exist");
        }
        return *pluginPath;
    }
    const std::vector<std::string> candidates = pluginCandidates(executableDirectory());
    for (const std::string& candidate : candidates) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    std::string looked;
    for (const std::string& candidate : candidates) {
        looked += (looked.empty() ? "" : ", ") + candidate;
    }
    throw StartupError("cannot find the Pendra plug-in " + std::string(kPluginFileName) +
                       " (looked at " + looked + "); give its path with --plugin");
}

// Events raised during initialisation go through report with both flags still false, so an error
// box is printed at once and not held back as in run.
PluginSession::PluginSession(const std::string& pluginPath, std::ostream& out, std::ostream& err)
    : out_(out), err_(err), start_(std::chrono::steady_clock::now()) {
    talvern::resetHost();
    try {
        library_ = std::make_unique<talvern::PluginLibrary>(pluginPath);
        plugin_ = std::make_unique<talvern::PluginInstance>(*library_);
    } catch (const std::runtime_error& error) {
        // Failures to load or to create the plug-in become StartupError, which a caller can tell
        // from the plain runtime_error thrown below. As StartupError derives from runtime_error, a
        // caller has to catch it first.
        throw StartupError(error.what());
    }
    talvern::setEventSink([this](const talvern::Event& event) { report(event); });
    const bool ready = plugin_->initPlugin();
    // The sink holds this, and a constructor that throws never gets its destructor run. It has to
    // be cleared before the throw below, or the host would keep a callback into a dead object.
    talvern::setEventSink({});
    if (!ready) {
        throw std::runtime_error("the plug-in " + pluginPath + " did not initialise");
    }
}

PluginSession::~PluginSession() {
    // The sink goes first, so that nothing said while the plug-in is torn down reaches a session
    // that is being destroyed.
    talvern::setEventSink({});
    // The object goes before its library, and the host keeps nothing of it.
    plugin_.reset();
    library_.reset();
    talvern::resetHost();
}

// Counted from the session's construction, not from the start of a task, so the stamps run on
// through several tasks. The steady clock keeps them from jumping when the system time is changed.
double PluginSession::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

TaskOutcome PluginSession::run(const std::string& task, const ParameterValues& parameters,
                               const std::optional<Extents>& documentExtents) {
    talvern::resetHost();
    for (const auto& [name, value] : parameters.texts) {
        talvern::setStringParameter(name, value);
    }
    for (const auto& [name, value] : parameters.integers) {
        talvern::setIntParameter(name, value);
    }
    if (documentExtents) {
        talvern::setDocumentExtents(documentExtents->nx, documentExtents->ny, documentExtents->nz);
    }
    // report fills this member while the task executes. A fresh one for each run keeps out boxes
    // and failures from initialisation or an earlier task.
    outcome_ = TaskOutcome();
    anyBoxFails_ = task == "check";
    // The check's box is its list of problems, shown as it is; the commands
    // say the fault of any other task themselves, once.
    holdFailures_ = task != "check";
    talvern::setEventSink([this](const talvern::Event& event) { report(event); });
    plugin_->execute(task);
    talvern::setEventSink({});
    holdFailures_ = false;
    return outcome_;
}

// Each event is both shown and noted in outcome_, which run returns once the task is over. Log
// events are only shown.
void PluginSession::report(const talvern::Event& event) {
    switch (event.kind) {
        case talvern::EventKind::Log: {
            char stamp[32];
            // The number is padded to eight places so that the stamps line up: 3.14159 seconds
            // gives "[    3.14 s] ". Every line of a longer text gets the same stamp.
            std::snprintf(stamp, sizeof stamp, "[%8.2f s] ", elapsedSeconds());
            for (const std::string& line : linesOf(event.text)) {
                out_ << stamp << line << '\n';
            }
            out_.flush();
            break;
        }
        case talvern::EventKind::MessageBox:
            // rfind with position 0 can match only at the very start, so this asks whether the
            // text begins with "Error: ". An "Error: " further on in a box does not count.
            if (anyBoxFails_ || event.text.rfind("Error: ", 0) == 0) {
                outcome_.failed = true;
            }
            // The whole text has to match, and it is taken from the exception itself, so a change
            // of its wording needs no change here.
            if (event.text == "Error: " + std::string(DimensionMismatch().what())) {
                outcome_.dimensionMismatch = true;
            }
            // The projects layer's texts for a file it could not create.
            for (const char* text :
                 {"Error: Cannot Create file: ", "Error: Failed opening STC for writing: ",
                  "Error: Failed opening for writing: "}) {
                if (event.text.rfind(text, 0) == 0) {
                    // What follows the prefix is the path: "Error: Cannot Create file: out/a.fmr"
                    // leaves "out/a.fmr", which creationFailureExplanation then looks into.
                    outcome_.uncreatableFile = event.text.substr(std::strlen(text));
                }
            }
            // Noted before the test for holding back, so the caller gets the text of a box that is
            // not printed.
            outcome_.messageBoxes.push_back(event.text);
            if (holdFailures_ && event.text.rfind("Error: ", 0) == 0) {
                break;
            }
            // Standard output is flushed before anything goes to the error stream, so that on a
            // shared terminal the log lines leading up to a message stand above it.
            out_.flush();
            for (const std::string& line : linesOf(event.text)) {
                err_ << line << '\n';
            }
            err_.flush();
            break;
        case talvern::EventKind::HostMessage:
            // Unlike a box, a host complaint fails the task whatever its text says, and it is
            // printed even while error boxes are held back.
            outcome_.failed = true;
            outcome_.hostMessages.push_back(event.text);
            out_.flush();
            err_ << "Talvern KT: " << event.text << '\n';
            err_.flush();
            break;
        case talvern::EventKind::BusyCursorOn:
        case talvern::EventKind::BusyCursorOff:
            break;
    }
}

bool isProjectPath(const std::string& path, const std::string& extension) {
    // The length test asks for at least one character before the dot: ".fmr" has 4 characters, not
    // more than 3 + 1, and is refused, while "a.fmr" passes.
    return path.size() > extension.size() + 1 && hasExtension(path, extension);
}

std::optional<Extents> documentExtentsOf(const std::string& projectPath) {
    if (!isProjectPath(projectPath, "fmr") && !isProjectPath(projectPath, "dmr")) {
        return std::nullopt;
    }
    try {
        const Project project = openProject(projectPath, ProjectData::HeaderOnly);
        const ProjectHeaderLines& header = project.header();
        for (const Line<int>* line :
             {&header.ResolutionX, &header.ResolutionY, &header.NrOfSlices}) {
            // One missing or non-positive line rejects all three, so a caller never gets extents
            // that are partly filled in.
            if (!line->isSet() || line->value() <= 0) {
                return std::nullopt;
            }
        }
        return Extents{header.ResolutionX.value(), header.ResolutionY.value(),
                       header.NrOfSlices.value()};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace pendra
