// The module's estimate and apply of NIfTI images, on the command's NIfTI
// route: the route's checks and temporary projects, the plug-in's tasks on
// them, and the route's files in the caller's folder or one of the call's.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "call_support.h"
#include "nifti_image.h"
#include "standin_host.h"

namespace pendra::python {
namespace {

std::optional<PhaseEncoding> statedEncoding(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    try {
        return parsePhaseEncoding(*text);
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
}

Extents extentsOf(const glm::ivec3& extents) {
    return Extents{extents.x, extents.y, extents.z};
}

ResultImage niftiResult(const std::string& path) {
    ResultImage image;
    image.nifti = niftiBytesOf(path);
    return image;
}

}  // namespace

EstimateOutcome estimateImages(const EstimateCall& call) {
    EstimateOutcome outcome;
    outcome.files = std::make_shared<EstimateOutcome::Files>();
    EstimateOutcome::Files& files = *outcome.files;
    translated(files.inputs, [&] {
        NiftiEstimateRequest request;
        request.first = files.inputs.addImage(call.ap, "ap");
        request.second = files.inputs.addImage(call.pa, "pa");
        request.firstVolume = call.volumeAp;
        request.secondVolume = call.volumePa;
        request.statedEncoding = statedEncoding(call.phaseEncoding);
        request.readoutTime = call.readoutTime;
        request.outputFolder =
            call.outputFolder.empty() ? files.ownOutput.path() : call.outputFolder;
        files.route = std::make_unique<NiftiEstimate>(request);
        const NiftiEstimate& route = *files.route;

        EstimateChoices choices = choicesOf(call);
        choices.volumeAp = route.forwardVolume();
        choices.volumePa = route.reverseVolume();
        choices.peAlongX = route.alongX();
        const std::string plugin = pluginPath();
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(plugin, quiet, quiet);
        const auto start = std::chrono::steady_clock::now();
        const TaskOutcome task = session.run(
            "estimate", estimateParameters(route.forwardProject(), route.reverseProject(), choices),
            extentsOf(route.extents()));
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<std::string> log = talvern::texts(talvern::EventKind::Log);
        if (task.failed) {
            throw TaskError(files.inputs.named(failureText(task)));
        }
        outcome.written = route.writeResults();
        // The files by the names the route gives them.
        const auto result = [&](const std::string& input, const std::string& suffix) {
            return outputPath(request.outputFolder, input, niftiStem(input) + suffix);
        };
        outcome.vdmApFile = result(request.first, "_vdm.nii.gz");
        outcome.vdmPaFile = result(request.second, "_vdm.nii.gz");
        outcome.vdmAp = niftiResult(outcome.vdmApFile);
        outcome.vdmPa = niftiResult(outcome.vdmPaFile);
        const std::string fieldmap = result(request.first, "_fieldmap.nii.gz");
        if (std::find(outcome.written.begin(), outcome.written.end(), fieldmap) !=
            outcome.written.end()) {
            outcome.fieldmapFile = fieldmap;
            outcome.fieldmap = niftiResult(fieldmap);
        }
        outcome.log = linesOf(log);
        outcome.figures = ::report::summariseLog(log);
        files.report = estimateReport(plugin, route.forwardProject(), route.reverseProject(),
                                      choices, log, outcome.seconds);
        files.report.readoutSeconds = route.readoutTime();
    });
    return outcome;
}

ApplyOutcome applyImages(const ApplyCall& call) {
    CallFolder inputs;
    const PrivateFolder ownOutput;
    ApplyOutcome outcome;
    translated(inputs, [&] {
        NiftiApplyRequest request;
        if (call.map.inMemory() || isNiftiPath(call.map.path)) {
            request.map = inputs.addImage(call.map, "map");
        } else {
            // The host would only complain after the task had started.
            std::error_code error;
            if (!std::filesystem::is_regular_file(call.map.path, error)) {
                throw InputError(call.map.path + ": no such file");
            }
            request.map = call.map.path;
        }
        for (std::size_t i = 0; i < call.series.size(); ++i) {
            request.images.push_back(inputs.addImage(call.series[i], "series" + std::to_string(i)));
        }
        if (const std::optional<PhaseEncoding> stated = statedEncoding(call.phaseEncoding)) {
            request.statedAxis = stated->axis;
        }
        request.outputFolder = call.outputFolder.empty() ? ownOutput.path() : call.outputFolder;
        const NiftiApply route(request);
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(pluginPath(), quiet, quiet);
        for (const std::string& list : pathLists(route.projects())) {
            const TaskOutcome task = session.run(
                "apply", applyParameters(route.mapFile(), list, route.alongX(), call.jacobian),
                extentsOf(route.extents()));
            if (task.failed) {
                throw TaskError(inputs.named(failureText(task)));
            }
        }
        outcome.written = route.writeResults();
        for (const std::string& path : outcome.written) {
            if (isNiftiPath(path)) {  // the corrected images, not their sidecars
                outcome.correctedFiles.push_back(path);
                outcome.corrected.push_back(niftiResult(path));
            }
        }
    });
    return outcome;
}

}  // namespace pendra::python
