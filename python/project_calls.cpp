// The module's estimate and apply of FMR and DMR projects, on the command's
// project route: the plug-in's tasks on links to the caller's projects in a
// folder of the call's, so that the maps and corrected copies they write
// stay out of the caller's folders, and the results read back from there.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "call_support.h"
#include "nifti_conversion.h"
#include "openproject.h"
#include "outputnames.h"
#include "project_check.h"
#include "standin_host.h"

namespace pendra::python {
namespace {

// Whether the call's phase encoding lies along x (i or i-); projects default
// to y, as the command's.
bool alongX(const std::optional<std::string>& phaseEncoding) {
    if (!phaseEncoding) {
        return false;
    }
    try {
        return parsePhaseEncoding(*phaseEncoding).axis == 'i';
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
}

glm::dvec3 voxelSizeOf(const std::string& project) {
    return openProject(project, ProjectData::HeaderOnly).voxelSize();
}

ResultImage projectResult(std::vector<Volume<float>> volumes, const std::string& project) {
    ResultImage image;
    image.volumes = std::move(volumes);
    image.voxelSize = voxelSizeOf(project);
    return image;
}

// The line the command adds after the plug-in's message, when it names no
// file or no size; empty when it needs none.
std::string explanation(const EstimateCall& call, const TaskOutcome& outcome) {
    if (failedOnDimensions(outcome)) {
        const std::optional<Extents> ap = documentExtentsOf(call.ap.path);
        const std::optional<Extents> pa = documentExtentsOf(call.pa.path);
        if (ap && pa) {
            return "AP " + call.ap.path + " is " + extentsText(*ap) + ", PA " + call.pa.path +
                   " is " + extentsText(*pa) + " (ResolutionX x ResolutionY x NrOfSlices)";
        }
    }
    if (std::string line = creationFailureExplanation(outcome); !line.empty()) {
        return line;
    }
    return unnamedProjectExplanation(outcome, {call.ap.path, call.pa.path});
}

}  // namespace

EstimateOutcome estimateProjects(const EstimateCall& call) {
    if (call.readoutTime) {
        throw UsageError("readout_time applies to NIfTI images only");
    }
    EstimateOutcome outcome;
    outcome.files = std::make_shared<EstimateOutcome::Files>();
    EstimateOutcome::Files& files = *outcome.files;
    translated(files.inputs, [&] {
        const std::string ap = files.inputs.addProject(call.ap.path, "ap");
        const std::string pa = files.inputs.addProject(call.pa.path, "pa");
        EstimateChoices choices = choicesOf(call);
        choices.peAlongX = alongX(call.phaseEncoding);
        const std::string plugin = pluginPath();
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(plugin, quiet, quiet);
        const auto start = std::chrono::steady_clock::now();
        const TaskOutcome task =
            session.run("estimate", estimateParameters(ap, pa, choices), documentExtentsOf(ap));
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<std::string> log = talvern::texts(talvern::EventKind::Log);
        if (task.failed) {
            std::string text = files.inputs.named(failureText(task));
            if (const std::string line = explanation(call, task); !line.empty()) {
                text += "\n" + line;
            }
            throw TaskError(text);
        }
        outcome.vdmAp = projectResult({readMapFile(vdm_filename(ap))}, ap);
        outcome.vdmPa = projectResult({readMapFile(vdm_filename(pa))}, pa);
        outcome.log = linesOf(log);
        outcome.figures = ::report::summariseLog(log);
        files.report = estimateReport(plugin, ap, pa, choices, log, outcome.seconds);
    });
    return outcome;
}

ApplyOutcome applyProjects(const ApplyCall& call) {
    if (call.map.inMemory() || isNiftiPath(call.map.path)) {
        throw UsageError("a NIfTI map corrects NIfTI images; for projects give a map file (.map)");
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(call.map.path, error)) {
        throw InputError(call.map.path + ": no such file");
    }
    CallFolder inputs;
    ApplyOutcome outcome;
    translated(inputs, [&] {
        std::vector<std::string> projects;
        for (std::size_t i = 0; i < call.series.size(); ++i) {
            projects.push_back(
                inputs.addProject(call.series[i].path, "series" + std::to_string(i)));
        }
        const bool peAlongX = alongX(call.phaseEncoding);
        const ThreadLimit threads(call.threads);
        std::ostringstream quiet;
        PluginSession session(pluginPath(), quiet, quiet);
        const std::optional<Extents> extents = documentExtentsOf(projects.front());
        for (const std::string& list : pathLists(projects)) {
            const TaskOutcome task = session.run(
                "apply", applyParameters(call.map.path, list, peAlongX, call.jacobian), extents);
            if (task.failed) {
                throw TaskError(inputs.named(failureText(task)));
            }
        }
        for (const std::string& project : projects) {
            outcome.corrected.push_back(
                projectResult(readProjectVolumes(undist_filename(project)), project));
        }
    });
    return outcome;
}

}  // namespace pendra::python
