// The module's estimate and apply on the command's NIfTI route; see route.h.
#include "route.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "bids_sidecar.h"
#include "commands.h"
#include "nifti_image.h"
#include "nifti_route.h"
#include "plugin_session.h"
#include "private_folder.h"
#include "report_files.h"
#include "standin_host.h"

namespace pendra::python {
namespace {

namespace fs = std::filesystem;

// The stand-in host holds one state per process, so one task runs at a time.
std::mutex& hostLock() {
    // Made on the first call and shared by estimate, apply and reportHtml. The mutex is not
    // recursive, so code that holds it must not call any of the three on the same thread.
    static std::mutex lock;
    return lock;
}

// The plug-in reads its thread limit from the environment before every
// parallel loop; the limit holds for one call and the previous value comes
// back after it.
class ThreadLimit {
  public:
    explicit ThreadLimit(const std::optional<int>& threads) : set_(threads.has_value()) {
        if (!set_) {
            return;
        }
        // The value is copied because the setenv below may change or free the text getenv points
        // to.
        if (const char* value = getenv(kVariable)) {
            previous_ = value;
        }
        setenv(kVariable, std::to_string(*threads).c_str(), 1);
    }
    ~ThreadLimit() {
        if (!set_) {
            return;
        }
        // A variable that was not set before is removed again, not left empty, since unset and
        // empty are different states.
        if (previous_) {
            setenv(kVariable, previous_->c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
    }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

  private:
    static constexpr const char* kVariable = "PENDRA_THREADS";
    bool set_;
    std::optional<std::string> previous_;
};

// The folder of this module, for the installed plug-in beside the package.
std::string moduleFolder() {
    // dladdr finds the loaded file that holds the given address. The function's own address leads
    // to this module, whichever program loaded it. If that fails, the current folder stands in.
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&moduleFolder), &info) == 0 ||
        info.dli_fname == nullptr) {
        return ".";
    }
    return fs::path(info.dli_fname).parent_path().string();
}

}  // namespace

// Looks for the installed plug-in first. The build's plug-in is taken only if the installed one is
// missing and the build's exists. If neither exists, the installed path is returned, so an error
// about it names the place where it was expected.
std::string pluginPath() {
    const fs::path relative = fs::path(PENDRA_PLUGIN_DIR_FROM_PACKAGE) / "libpendra.so";
    // An absolute folder is used as it stands. A relative one starts at the module: with the
    // module in /p/pkg and the folder ../lib, the result is /p/lib/libpendra.so.
    const fs::path installed =
        (relative.is_absolute() ? relative : fs::path(moduleFolder()) / relative)
            .lexically_normal();
    std::error_code error;
    if (fs::is_regular_file(installed, error) || !fs::is_regular_file(PENDRA_BUILD_PLUGIN, error)) {
        return installed.string();
    }
    return PENDRA_BUILD_PLUGIN;
}

namespace {

// The search goes on after the inserted text, so a replacement that contains the searched text,
// such as a to ab, does not loop for ever. An empty from would match everywhere and is turned away
// first.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string niftiExtension(const std::string& path) {
    const std::string gz = ".gz";
    return path.size() > gz.size() && path.compare(path.size() - gz.size(), gz.size(), gz) == 0
               ? ".nii.gz"
               : ".nii";
}

// The caller's images under names of the route's own (NAME.nii or
// NAME.nii.gz, with NAME.json when the image has a sidecar): links to the
// caller's files, or the images in memory written out. Messages that name
// these files are turned back into the caller's names.
class Inputs {
  public:
    // The image under the stem of the caller's file, or under name when it
    // has none or another image has it already.
    std::string add(const ImageInput& input, const std::string& name) {
        if (firstName_.empty()) {
            firstName_ = input.name;
        }
        if (input.inMemory()) {
            NiftiImage image =
                NiftiImage::fromBytes(input.bytes.data(), input.bytes.size(), input.name);
            const std::string path = folder_.file(uniqueStem(name) + ".nii");
            image.write(path);
            names_.emplace_back(path, input.name);
            // No sidecar is written for an image in memory. A message that names the one looked
            // for would show a path unknown to the caller, so it reads "none for" and the image's
            // name instead.
            names_.emplace_back(path.substr(0, path.size() - 4) + ".json",
                                "none for " + input.name);
            return path;
        }
        // Of two files run.nii from different folders, the first keeps the stem run and the second
        // gets the name passed in, such as series1.
        const std::string stem = uniqueStem(niftiStem(input.path), name);
        const std::string path = folder_.file(stem + niftiExtension(input.path));
        link(input.path, path);
        const std::string sidecar = sidecarPathOf(input.path);
        std::error_code error;
        if (fs::exists(sidecar, error)) {
            link(sidecar, folder_.file(stem + ".json"));
            names_.emplace_back(folder_.file(stem + ".json"), sidecar);
        }
        names_.emplace_back(path, input.path);
        return path;
    }

    // The caller's name of the first image added.
    const std::string& firstName() const { return firstName_; }

    // The message with the caller's names for the route's files.
    std::string named(std::string message) const {
        for (const auto& [own, callers] : names_) {
            message = replaceAll(std::move(message), own, callers);
        }
        return message;
    }

  private:
    // Tries wanted, then otherwise, then numbers from 2 on. With ap taken and no second name, the
    // result is ap_2, and if that is taken too, ap_3.
    std::string uniqueStem(const std::string& wanted, const std::string& otherwise = "") {
        std::string stem = wanted.empty() || stems_.count(wanted) != 0 ? otherwise : wanted;
        for (int n = 2; stem.empty() || stems_.count(stem) != 0; ++n) {
            stem = (otherwise.empty() ? wanted : otherwise) + "_" + std::to_string(n);
        }
        stems_.insert(stem);
        return stem;
    }

    // The target is made absolute because a relative link would be looked up from the private
    // folder, not from the caller's. A link to a missing file is made without complaint, so its
    // absence shows only when the image is read.
    static void link(const std::string& target, const std::string& path) {
        std::error_code error;
        fs::create_symlink(fs::absolute(target, error), path, error);
        if (error) {
            throw InputError("Cannot use " + target + ": " + error.message());
        }
    }

    PrivateFolder folder_;
    std::vector<std::pair<std::string, std::string>> names_;
    std::string firstName_;
    std::set<std::string> stems_;
};

// Equal text is enough; otherwise the file system is asked, which also finds one file under two
// spellings or behind a link. If it cannot tell, the files count as different.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

std::vector<unsigned char> bytesOf(const std::string& niftiPath) {
    return NiftiImage::read(niftiPath).toBytes();
}

// The message boxes and host complaints of a failed task, one per line.
std::string failureText(const TaskOutcome& outcome) {
    // Message boxes come before host messages. If neither gives any text, a fixed one is used, so
    // the TaskError made from it is not blank.
    std::string text;
    for (const auto* texts : {&outcome.messageBoxes, &outcome.hostMessages}) {
        for (const std::string& message : *texts) {
            text += (text.empty() ? "" : "\n") + message;
        }
    }
    return text.empty() ? std::string("the task failed") : text;
}

void requireNifti(const ImageInput& input) {
    if (!input.inMemory() && !isNiftiPath(input.path)) {
        throw UsageError(input.path + ": not a NIfTI image (.nii, .nii.gz)");
    }
}

// Runs work and sorts its exceptions for the caller. Handlers are tried from the top, so the one
// for runtime_error has to stay last, or it would catch types derived from it first. A
// runtime_error that gets that far counts as bad input. Other kinds, such as logic_error, pass
// through unchanged.
template <typename Work>
auto translated(const Inputs& inputs, Work work) -> decltype(work()) {
    try {
        return work();
    } catch (const UnknownPhaseEncoding& unknown) {
        throw PhaseEncodingError(inputs.named(unknown.what()) + "; give pe (i, i-, j or j-) for " +
                                 inputs.firstName());
    } catch (const UsageError&) {
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const TaskError&) {
        throw;
    } catch (const StartupError& error) {
        throw std::runtime_error(error.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw InputError(inputs.named(error.what()));
    }
}

}  // namespace

// Copies of an EstimateOutcome share one State. It keeps the route and the inputs after estimate
// returns, because reportHtml still uses them. Members are destroyed in reverse order, so the
// route goes before the folders it was built on and has to stay declared after them.
struct EstimateOutcome::State {
    Inputs inputs;
    PrivateFolder ownOutput;
    std::unique_ptr<NiftiEstimate> route;
    std::vector<std::string> written;
    EstimateChoices choices;
    std::string plugin;
    std::vector<unsigned char> vdmAp, vdmPa;
    std::optional<std::vector<unsigned char>> fieldmap;
    std::vector<std::string> log;  // as the plug-in logged it, for the report
    std::vector<std::string> logLines;
    ::report::LogSummary figures;
    double seconds = 0;
};

EstimateOutcome::EstimateOutcome(std::shared_ptr<State> state) : state_(std::move(state)) {}
const std::vector<unsigned char>& EstimateOutcome::vdmAp() const {
    return state_->vdmAp;
}
const std::vector<unsigned char>& EstimateOutcome::vdmPa() const {
    return state_->vdmPa;
}
const std::optional<std::vector<unsigned char>>& EstimateOutcome::fieldmap() const {
    return state_->fieldmap;
}
const std::vector<std::string>& EstimateOutcome::log() const {
    return state_->logLines;
}
const ::report::LogSummary& EstimateOutcome::figures() const {
    return state_->figures;
}
double EstimateOutcome::seconds() const {
    return state_->seconds;
}
const std::vector<std::string>& EstimateOutcome::written() const {
    return state_->written;
}

// Built on request from the kept state, not during estimate. It takes the host lock itself and so
// waits for a running task.
std::string EstimateOutcome::reportHtml() const {
    std::lock_guard<std::mutex> lock(hostLock());
    const State& state = *state_;
    const EstimateChoices& choices = state.choices;
    EstimateReportRequest request;
    request.command = "pendra estimate";
    request.plugin = state.plugin;
    request.ap = state.route->forwardProject();
    request.pa = state.route->reverseProject();
    request.volumeAp = choices.volumeAp;
    request.volumePa = choices.volumePa;
    request.peAlongX = choices.peAlongX;
    request.useJacobian = choices.jacobian;
    request.readoutSeconds = state.route->readoutTime();
    request.log = state.log;
    request.parameters = {
        {"Algorithm", "full"},
        {"Measure", choices.ncc ? "NCC" : "SSD"},
        {"Jacobian modulation", onOff(choices.jacobian)},
        {"Intensity correction", onOff(false)},
        {"Phase encoding", choices.peAlongX ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(false)},
        {"Derivative maps", onOff(false)},
    };
    request.timing = {{"Estimate task (wall clock)", secondsText(state.seconds)}};
    const PrivateFolder folder;
    const std::string page = folder.file("report.html");
    translated(state.inputs, [&] {
        writeEstimateReport(request, page);
        return 0;
    });
    std::ifstream in(page, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks the pair, links or writes the inputs, builds the route, runs the plug-in's task and reads
// the written images back. The first checks come before the lock, so a wrong call fails without
// waiting for a running task.
EstimateOutcome estimate(const EstimateCall& call) {
    requireNifti(call.ap);
    requireNifti(call.pa);
    if (!call.ap.inMemory() && !call.pa.inMemory() && sameFile(call.ap.path, call.pa.path)) {
        throw UsageError("AP and PA are the same file (" + call.ap.path + ", " + call.pa.path +
                         "): give the two images of opposite phase encoding");
    }
    std::lock_guard<std::mutex> lock(hostLock());
    auto state = std::make_shared<EstimateOutcome::State>();
    return translated(state->inputs, [&] {
        NiftiEstimateRequest request;
        request.first = state->inputs.add(call.ap, "ap");
        request.second = state->inputs.add(call.pa, "pa");
        request.firstVolume = call.volumeAp;
        request.secondVolume = call.volumePa;
        if (call.phaseEncoding) {
            // Caught here because translated would turn a plain runtime_error into an InputError,
            // though the fault is in an argument.
            try {
                request.statedEncoding = parsePhaseEncoding(*call.phaseEncoding);
            } catch (const std::runtime_error& error) {
                throw UsageError(error.what());
            }
        }
        request.readoutTime = call.readoutTime;
        request.outputFolder =
            call.outputFolder.empty() ? state->ownOutput.path() : call.outputFolder;
        state->route = std::make_unique<NiftiEstimate>(request);
        const NiftiEstimate& route = *state->route;

        EstimateChoices& choices = state->choices;
        // The volumes and the axis are taken from the route, not from the call, so the task and
        // the later report both use what the route settled on.
        choices.volumeAp = route.forwardVolume();
        choices.volumePa = route.reverseVolume();
        choices.peAlongX = route.alongX();
        choices.ncc = call.measure == Measure::Ncc;
        choices.jacobian = call.jacobian;
        state->plugin = pluginPath();
        // Declared before the session, so it is destroyed after it and the limit holds for the
        // session's whole life.
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(state->plugin, quiet, quiet);
        const glm::ivec3 extents = route.extents();
        const auto start = std::chrono::steady_clock::now();
        const TaskOutcome outcome = session.run(
            "estimate", estimateParameters(route.forwardProject(), route.reverseProject(), choices),
            Extents{extents.x, extents.y, extents.z});
        state->seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state->log = talvern::texts(talvern::EventKind::Log);
        if (outcome.failed) {
            throw TaskError(state->inputs.named(failureText(outcome)));
        }
        state->written = route.writeResults();
        // The maps come first, each followed by its sidecar; the field map
        // and its sidecar last.
        state->vdmAp = bytesOf(state->written.at(0));
        state->vdmPa = bytesOf(state->written.at(2));
        if (route.readoutTime()) {
            // With six files, the maps are at 0 and 2, their sidecars at 1 and 3, the field map at
            // 4 and its sidecar at 5, and 6 - 2 gives 4. Counting from the end still finds the
            // field map if more files come before it.
            state->fieldmap = bytesOf(state->written.at(state->written.size() - 2));
        }
        state->figures = ::report::summariseLog(state->log);
        // One message may hold several lines; they are split here and the empty ones dropped,
        // while state->log keeps the messages whole.
        for (const std::string& message : state->log) {
            std::istringstream lines(message);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) {
                    state->logLines.push_back(line);
                }
            }
        }
        return EstimateOutcome(state);
    });
}

// Runs a task for each list of each group, all in one session, and writes the results once all
// have succeeded. The checks that need only the call itself come before the lock.
ApplyOutcome apply(const ApplyCall& call) {
    for (const ImageInput& image : call.series) {
        requireNifti(image);
    }
    if (call.series.empty()) {
        throw UsageError("give at least one image to correct");
    }
    std::lock_guard<std::mutex> lock(hostLock());
    Inputs inputs;
    const PrivateFolder ownOutput;
    return translated(inputs, [&] {
        NiftiApplyRequest request;
        // A NIfTI map goes through inputs like an image. Any other map is passed on under the
        // caller's own path, which needs no translating in messages.
        if (call.map.inMemory() || isNiftiPath(call.map.path)) {
            request.map = inputs.add(call.map, "map");
        } else {
            // The host would only complain after the task had started.
            std::error_code error;
            if (!fs::is_regular_file(call.map.path, error)) {
                throw InputError(call.map.path + ": no such file");
            }
            request.map = call.map.path;
        }
        for (std::size_t i = 0; i < call.series.size(); ++i) {
            request.images.push_back(inputs.add(call.series[i], "series" + std::to_string(i)));
        }
        if (call.phaseEncoding) {
            try {
                request.stated.encoding = parsePhaseEncoding(*call.phaseEncoding);
            } catch (const std::runtime_error& error) {
                throw UsageError(error.what());
            }
        }
        request.outputFolder = call.outputFolder.empty() ? ownOutput.path() : call.outputFolder;
        const NiftiApply route(request);
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(pluginPath(), quiet, quiet);
        const glm::ivec3 extents = route.extents();
        for (const NiftiApply::Group& group : route.groups()) {
            // A group shares one map file and one axis; its projects may take several lists, each
            // a task of its own.
            for (const std::string& list : pathLists(group.projects)) {
                const TaskOutcome task = session.run(
                    "apply", applyParameters(group.mapFile, list, group.alongX, call.jacobian),
                    Extents{extents.x, extents.y, extents.z});
                // The first failure ends the call: the remaining lists are not run, and
                // writeResults is not reached.
                if (task.failed) {
                    throw TaskError(inputs.named(failureText(task)));
                }
            }
        }
        ApplyOutcome outcome;
        outcome.written = route.writeResults();
        for (const std::string& path : outcome.written) {
            outcome.corrected.push_back(bytesOf(path));
        }
        return outcome;
    });
}

}  // namespace pendra::python
