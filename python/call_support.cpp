// What the module's calls share; see call_support.h.
#include "call_support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "nifti_image.h"
#include "project_check.h"

namespace pendra::python {
namespace {

namespace fs = std::filesystem;

constexpr const char* kThreadsVariable = "PENDRA_THREADS";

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

// The folder of this module, for the installed plug-in beside the package.
std::string moduleFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&moduleFolder), &info) == 0 ||
        info.dli_fname == nullptr) {
        return ".";
    }
    return fs::path(info.dli_fname).parent_path().string();
}

}  // namespace

std::string pluginPath() {
    const fs::path relative = fs::path(PENDRA_PLUGIN_DIR_FROM_PACKAGE) / "libpendra.so";
    const fs::path installed =
        (relative.is_absolute() ? relative : fs::path(moduleFolder()) / relative)
            .lexically_normal();
    std::error_code error;
    if (fs::is_regular_file(installed, error) || !fs::is_regular_file(PENDRA_BUILD_PLUGIN, error)) {
        return installed.string();
    }
    return PENDRA_BUILD_PLUGIN;
}

std::mutex& hostLock() {
    static std::mutex lock;
    return lock;
}

ThreadLimit::ThreadLimit(const std::optional<int>& threads) : set_(threads.has_value()) {
    if (!set_) {
        return;
    }
    if (const char* value = getenv(kThreadsVariable)) {
        previous_ = value;
    }
    setenv(kThreadsVariable, std::to_string(*threads).c_str(), 1);
}

ThreadLimit::~ThreadLimit() {
    if (!set_) {
        return;
    }
    if (previous_) {
        setenv(kThreadsVariable, previous_->c_str(), 1);
    } else {
        unsetenv(kThreadsVariable);
    }
}

std::string CallFolder::addImage(const ImageInput& input, const std::string& name) {
    if (firstName_.empty()) {
        firstName_ = input.name;
    }
    if (input.inMemory()) {
        NiftiImage image =
            NiftiImage::fromBytes(input.bytes.data(), input.bytes.size(), input.name);
        const std::string stem = uniqueStem(name);
        const std::string path = folder_.file(stem + ".nii");
        image.write(path);
        names_.emplace_back(path, input.name);
        names_.emplace_back(folder_.file(stem + ".json"), "none for " + input.name);
        return path;
    }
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

std::string CallFolder::addProject(const std::string& path, const std::string& name) {
    if (firstName_.empty()) {
        firstName_ = path;
    }
    const fs::path folder = fs::path(folder_.file(uniqueStem(name)));
    std::error_code error;
    fs::create_directory(folder, error);
    const std::string header = (folder / fs::path(path).filename()).string();
    link(path, header);
    names_.emplace_back(header, path);
    if (const std::optional<std::string> data = dataFileOf(path)) {
        const std::string linked = (folder / fs::path(*data).filename()).string();
        if (fs::exists(*data, error)) {
            link(*data, linked);
        }
        names_.emplace_back(linked, *data);
    }
    return header;
}

std::string CallFolder::named(std::string message) const {
    for (const auto& [own, callers] : names_) {
        message = replaceAll(std::move(message), own, callers);
    }
    return message;
}

std::string CallFolder::uniqueStem(const std::string& wanted, const std::string& otherwise) {
    std::string stem = wanted.empty() || stems_.count(wanted) != 0 ? otherwise : wanted;
    for (int n = 2; stem.empty() || stems_.count(stem) != 0; ++n) {
        stem = (otherwise.empty() ? wanted : otherwise) + "_" + std::to_string(n);
    }
    stems_.insert(stem);
    return stem;
}

void CallFolder::link(const std::string& target, const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(target, error);
    if (!error) {
        fs::create_symlink(absolute, path, error);
    }
    if (error) {
        throw InputError("Cannot use " + target + ": " + error.message());
    }
}

EstimateReportRequest estimateReport(const std::string& plugin, const std::string& ap,
                                     const std::string& pa, const EstimateChoices& choices,
                                     std::vector<std::string> log, double seconds) {
    EstimateReportRequest request;
    request.command = "pendra estimate";
    request.plugin = plugin;
    request.ap = ap;
    request.pa = pa;
    request.volumeAp = choices.volumeAp;
    request.volumePa = choices.volumePa;
    request.peAlongX = choices.peAlongX;
    request.useJacobian = choices.jacobian;
    request.log = std::move(log);
    request.parameters = {
        {"Algorithm", "full"},
        {"Measure", choices.ncc ? "NCC" : "SSD"},
        {"Jacobian modulation", onOff(choices.jacobian)},
        {"Intensity correction", onOff(false)},
        {"Phase encoding", choices.peAlongX ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(false)},
        {"Derivative maps", onOff(false)},
    };
    request.timing = {{"Estimate task (wall clock)", secondsText(seconds)}};
    return request;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

EstimateChoices choicesOf(const EstimateCall& call) {
    EstimateChoices choices;
    choices.volumeAp = call.volumeAp;
    choices.volumePa = call.volumePa;
    choices.ncc = call.measure == Measure::Ncc;
    choices.jacobian = call.jacobian;
    return choices;
}

std::vector<unsigned char> niftiBytesOf(const std::string& path) {
    return NiftiImage::read(path).toBytes();
}

std::string failureText(const TaskOutcome& outcome) {
    std::string text;
    for (const auto* texts : {&outcome.hostMessages, &outcome.messageBoxes}) {
        for (const std::string& message : *texts) {
            text += (text.empty() ? "" : "\n") + message;
        }
    }
    return text.empty() ? std::string("the task failed") : text;
}

std::vector<std::string> linesOf(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

void translated(const CallFolder& folder, const std::function<void()>& work) {
    try {
        work();
    } catch (const UnknownPhaseEncoding& unknown) {
        throw PhaseEncodingError(folder.named(unknown.what()) + "; give pe (i, i-, j or j-) for " +
                                 folder.firstName());
    } catch (const UsageError&) {
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const TaskError&) {
        throw;
    } catch (const StartupError& error) {
        throw std::runtime_error(error.what());
    } catch (const std::runtime_error& error) {
        throw InputError(folder.named(error.what()));
    }
}

}  // namespace pendra::python
