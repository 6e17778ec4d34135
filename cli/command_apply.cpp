// pendra apply: the "apply" task, one saved map on a list of projects.
#include <chrono>
#include <iostream>
#include <memory>

#include "commands.h"
#include "outputnames.h"
#include "plugin_session.h"
#include "project_check.h"
#include "report_files.h"
#include "standin_host.h"

namespace pendra {
namespace {

struct ApplyOptions {
    std::string map;
    std::vector<std::string> projects;
    bool peAlongX = false;
    NiftiOptions nifti;
    std::string report;
    bool noJacobian = false;
};

// run names the projects the plug-in corrected: the temporary ones of NIfTI
// inputs.
void writeReport(const std::string& path, const NiftiApplyRun& run) {
    ApplyReportRequest request;
    request.command = "pendra apply";
    request.map = run.map;
    request.projects = run.projects;
    request.peAlongX = run.peAlongX;
    request.parameters = {{"Phase encoding", run.peAlongX ? "along x" : "along y"}};
    request.timing = {{"Apply task (wall clock)", secondsText(run.seconds)}};
    writeApplyReport(request, path);
    std::cout << "Wrote " << path << '\n';
    std::cout.flush();
}

// The line pendra adds after the plug-in's own message, when that names no
// file or no size; empty when it needs none.
std::string explanation(const ApplyOptions& options, const TaskOutcome& outcome,
                        const std::string& failedProject) {
    const std::string loadFailure = "cannot load map file \"" + options.map + "\": ";
    for (const std::string& message : outcome.hostMessages) {
        if (message.rfind(loadFailure, 0) == 0) {
            return "the map file " + options.map +
                   " could not be loaded: " + message.substr(loadFailure.size());
        }
    }
    if (failedOnDimensions(outcome) && !failedProject.empty()) {
        const std::optional<Extents> project = documentExtentsOf(failedProject);
        try {
            const talvern::Map map = talvern::loadMapFile(options.map);
            return failedProject + " is " + (project ? extentsText(*project) : "unknown") +
                   ", the map " + options.map + " " +
                   extentsText(Extents{map.dimX, map.dimY, map.dimZ}) +
                   " (ResolutionX x ResolutionY x NrOfSlices)";
        } catch (const std::exception&) {
        }
    }
    if (std::string line = creationFailureExplanation(outcome); !line.empty()) {
        return line;
    }
    if (failedProject.empty()) {
        return std::string();
    }
    return unnamedProjectExplanation(outcome, {failedProject});
}

int runApply(const ApplyOptions& options, const GlobalOptions& global) {
    if (const auto nifti =
            niftiApplyFor(options.map, options.projects, options.peAlongX, options.nifti)) {
        if (options.report.empty()) {
            return runNiftiApply(*nifti, !options.noJacobian, global);
        }
        return runNiftiApply(*nifti, !options.noJacobian, global,
                             [&](const NiftiApplyRun& run) { writeReport(options.report, run); });
    }
    std::vector<std::string> outputs;
    for (const std::string& project : options.projects) {
        outputs.push_back(undist_filename(project));
        outputs.push_back(savedDataFileName(undist_filename(project)));
    }
    std::vector<std::string> inputs = projectFiles(options.projects);
    inputs.push_back(options.map);
    refuseToWriteOverInputs(outputs, inputs);
    if (!options.report.empty()) {
        refuseToWriteOverInputs({options.report}, inputs);
    }

    PluginSession session(locatePlugin(global.pluginPath), std::cout, std::cerr);
    const OutputSnapshot snapshot(outputs);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Extents> extents = documentExtentsOf(options.projects.front());
    // Lists that do not fit the host's buffer go in several runs; the plug-in
    // stops at the first project it cannot correct, and so does this loop.
    std::optional<TaskOutcome> failure;
    for (const std::string& list : pathLists(options.projects)) {
        TaskOutcome outcome = session.run(
            "apply", applyParameters(options.map, list, options.peAlongX, !options.noJacobian),
            extents);
        if (outcome.failed) {
            failure = std::move(outcome);
            break;
        }
    }
    const auto corrected = [&](const std::string& project) {
        return snapshot.written(undist_filename(project)) &&
               snapshot.written(savedDataFileName(undist_filename(project)));
    };
    if (!failure) {
        snapshot.reportWritten();
        if (!options.report.empty()) {
            writeReport(
                options.report,
                {options.map, options.projects, options.peAlongX,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
        }
        return kSuccess;
    }

    // The plug-in corrects in list order, so the first project without a
    // new copy is the one it stopped at, unless the map itself failed.
    const bool mapLoaded = failure->hostMessages.empty();
    std::string failedProject;
    for (const std::string& project : options.projects) {
        if (mapLoaded && !corrected(project)) {
            failedProject = project;
            break;
        }
    }
    if (const std::string line = explanation(options, *failure, failedProject); !line.empty()) {
        std::cerr << "pendra apply: " << line << std::endl;
    }
    snapshot.reportWritten();
    for (const std::string& project : options.projects) {
        if (corrected(project)) {
            std::cout << "Corrected: " << project << '\n';
        } else if (project == failedProject) {
            std::cout << "Failed: " << project << '\n';
        } else {
            std::cout << "Not corrected (the task stopped before it): " << project << '\n';
        }
    }
    std::cout.flush();
    return kTaskFailed;
}

}  // namespace

Command addApplyCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<ApplyOptions>();
    CLI::App* command = parent.add_subcommand(
        "apply", "Correct projects with a saved map, writing a corrected copy of each (_undist)");
    static const CLI::Validator mapPath(
        [](std::string& text) {
            const std::string suffix = ".map";
            if ((text.size() <= suffix.size() ||
                 text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) &&
                !isNiftiPath(text)) {
                return text + ": not a map file (.map)";
            }
            return std::string();
        },
        "", "MAP");
    command
        ->add_option("MAP", options->map,
                     "Map file, normally PROJECT_vdm.map from estimate. The map saved for a "
                     "project corrects every series acquired with that project's phase-encoding "
                     "direction: AP_vdm.map corrects AP series, PA_vdm.map PA series; a map of the "
                     "other direction doubles the distortion")
        ->required()
        ->type_name("PATH")
        ->check(mapPath)
        ->check(hostText());
    command
        ->add_option("PROJECT", options->projects,
                     "Projects to correct (.fmr or .dmr), of the map's extents")
        ->required()
        ->type_name("PATH")
        ->default_str("")
        ->check(imagePath());
    command->add_flag("--pe-x", options->peAlongX,
                      "Phase encoding along x (left-right) instead of y");
    addNiftiApplyOptions(*command, options->nifti);
    command
        ->add_option("--report", options->report,
                     "Also write a visual quality report: the first, middle and last volume of "
                     "each series before and after, in one self-contained HTML page")
        ->type_name("FILE.html");
    command->add_flag("--no-jacobian", options->noJacobian,
                      "Resample only: leave out the multiplication of every corrected volume "
                      "by the Jacobian 1 + d' of the map (copies as made before the option)");
    command->footer(
        "By default every corrected volume is multiplied by the Jacobian 1 + d' of the map\n"
        "(d' its derivative along the phase-encoding axis, clipped at 0), which undoes the\n"
        "brightening of compressed and the darkening of stretched regions.\n"
        "\n"
        "Example:\n"
        "  pendra apply run1_ap_vdm.map run1_ap.fmr run2_ap.fmr\n"
        "  writes run1_ap_undist.fmr and run2_ap_undist.fmr (and their data files)\n"
        "  pendra apply run1_ap_vdm.nii.gz run1_ap.nii.gz\n"
        "  writes run1_ap_undist.nii.gz\n"
        "\n"
        "Which map for which series: the map saved for a project corrects every series\n"
        "acquired with that project's phase-encoding direction. run1_ap_vdm.map corrects\n"
        "the AP series (run1_ap, run2_ap, ...), run1_pa_vdm.map the PA series; a PA map\n"
        "applied to an AP series doubles the distortion, and nothing warns about it.");
    return {command, [options, &global] { return runApply(*options, global); }};
}

}  // namespace pendra
