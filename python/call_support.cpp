// What the module's calls share; see call_support.h.
#include "call_support.h"

#include <dlfcn.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "nifti_image.h"

namespace pendra::python {
namespace {

namespace fs = std::filesystem;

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

std::string CallImages::nameOf(const ImageInput& input) {
    return input.inMemory() ? input.name : input.path;
}

NiftiImage CallImages::add(const ImageInput& input, std::optional<Sidecar>* sidecar) {
    if (firstName_.empty()) {
        firstName_ = nameOf(input);
    }
    if (input.inMemory()) {
        // An image in memory has no sidecar; messages that name the one
        // beside a file say so.
        names_.emplace_back(sidecarPathOf(input.name), "none for " + input.name);
        if (sidecar != nullptr) {
            sidecar->reset();
        }
        return NiftiImage::fromBytes(input.bytes.data(), input.bytes.size(), input.name);
    }
    NiftiImage image = NiftiImage::read(input.path);
    if (sidecar != nullptr) {
        *sidecar = readSidecar(sidecarPathOf(input.path));
    }
    return image;
}

std::string CallImages::named(std::string message) const {
    for (const auto& [own, callers] : names_) {
        message = replaceAll(std::move(message), own, callers);
    }
    return message;
}

EstimateReportRequest estimateReport(ReportImage ap, ReportImage pa, Volume<float> map,
                                     const EstimateRequest& request, std::vector<std::string> log,
                                     double seconds) {
    EstimateReportRequest report;
    report.command = "pendra estimate";
    report.ap = std::move(ap);
    report.pa = std::move(pa);
    report.map = std::move(map);
    report.phaseEncoding = request.phaseEncoding;
    report.jacobian = request.estimate.jacobian;
    report.log = std::move(log);
    const bool ncc = request.estimate.measure == ::Measure::NCC;
    report.parameters = {
        {"Algorithm", "full"},
        {"Measure", ncc ? "NCC" : "SSD"},
        {"Jacobian modulation", onOff(request.estimate.jacobian)},
        {"Intensity correction", onOff(false)},
        {"Phase encoding", request.phaseEncoding == PhaseEncodingAxis::X ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(false)},
        {"Derivative maps", onOff(false)},
    };
    report.timing = {{"Estimate task (wall clock)", secondsText(seconds)}};
    return report;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

EstimateRequest requestOf(const EstimateCall& call) {
    EstimateRequest request;
    request.firstVolume = call.volumeAp;
    request.secondVolume = call.volumePa;
    request.estimate.measure = call.measure == Measure::Ncc ? ::Measure::NCC : ::Measure::SSD;
    request.estimate.jacobian = call.jacobian;
    request.motion = call.motion;
    request.allVolumes = !call.oneVolume;
    request.threads = call.threads.value_or(0);
    return request;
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

void translated(const CallImages& images, const std::function<void()>& work) {
    try {
        work();
    } catch (const UnknownPhaseEncoding& unknown) {
        throw PhaseEncodingError(images.named(unknown.what()) + "; give pe (i, i-, j or j-) for " +
                                 images.firstName());
    } catch (const UsageError&) {
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const TaskError&) {
        throw;
    } catch (const StartupError& error) {
        throw std::runtime_error(error.what());
    } catch (const std::runtime_error& error) {
        throw InputError(images.named(error.what()));
    }
}

}  // namespace pendra::python
