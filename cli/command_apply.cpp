// pendra apply: the "apply" task, one saved map on a list of projects.
#include <iostream>
#include <memory>

#include "apply_arguments.h"
#include "commands.h"
#include "local_engine.h"
#include "nifti_conversion.h"
#include "outputnames.h"
#include "project_check.h"
#include "report_files.h"
#include "standin_host.h"
#include "task_runner.h"

namespace pendra {
namespace {

// The command's arguments: the apply's own, and how NIfTI images are read
// and where the report goes.
struct ApplyCommandArguments : ApplyArguments {
    // Filled by the options that addNiftiApplyOptions registers. Project runs use it too, when the
    // map is a field in Hz.
    NiftiOptions nifti;
    // Empty when no report is asked for; both routes test this before gathering anything for one.
    std::string report;
};

// Adds what the NIfTI and project routes have in common: the command, the axis and the time. The
// request is taken by value so that it can be completed here, and callers move theirs in to spare
// a copy of the volumes. The line on std::cout comes only after writeApplyReport has returned.
void writeReport(const std::string& path, ApplyReportRequest report, double seconds) {
    report.command = "pendra apply";
    report.parameters = {
        {"Phase encoding", report.phaseEncoding == PhaseEncodingAxis::X ? "along x" : "along y"}};
    report.timing = {{"Apply task (wall clock)", secondsText(seconds)}};
    writeApplyReport(report, path);
    std::cout << "Wrote " << path << '\n';
    std::cout.flush();
}

// The line pendra says instead of the task's own message, when that names
// no file or no size; empty when the task's message says it.
std::string explanation(const ApplyCommandArguments& arguments, const TaskOutcome& outcome,
                        const std::string& failedProject, const std::string& givenMap,
                        const Volume<float>* mapInMemory) {
    // The order of the explanations matters, as the first that applies is returned: a map that did
    // not load, then extents that differ, then a copy that could not be created, and last a
    // message that names no project.
    if (std::string line = mapLoadExplanation(outcome, arguments.map); !line.empty()) {
        return line;
    }
    if (failedOnDimensions(outcome) && !failedProject.empty()) {
        const std::optional<Extents> project = documentExtentsOf(failedProject);
        try {
            // A map made in memory has no map file to load, so its own dimensions are used.
            // Otherwise the file is loaded once more just for its size; if that throws, the empty
            // catch gives up this line and the later explanations get their turn.
            const glm::ivec3 map = mapInMemory != nullptr
                                       ? mapInMemory->dimensions()
                                       : MapFiles().load(arguments.map).dimensions();
            return failedProject + " is " + (project ? extentsText(*project) : "unknown") +
                   ", the map " + givenMap + " " + extentsText(Extents{map.x, map.y, map.z}) +
                   " (ResolutionX x ResolutionY x NrOfSlices)";
        } catch (const std::exception&) {
        }
    }
    if (std::string line = creationFailureExplanation(outcome); !line.empty()) {
        return line;
    }
    // The last explanation needs a project to name. Without one the empty text leaves the task's
    // own message to stand.
    if (failedProject.empty()) {
        return std::string();
    }
    return unnamedProjectExplanation(outcome, {failedProject});
}

// Runs the NIfTI route and, when a report is wanted, hands runNiftiApply a callback that builds it
// from the finished run. The option says what to leave out while the parameter says what to do,
// hence the negation of noJacobian.
int runNifti(const NiftiApply& nifti, const ApplyCommandArguments& arguments,
             const GlobalOptions& global) {
    if (arguments.report.empty()) {
        return runNiftiApply(nifti, !arguments.noJacobian, global);
    }
    // The callback holds nifti and arguments by reference, so it must be called before this
    // function returns and not be kept for later.
    return runNiftiApply(nifti, !arguments.noJacobian, global, [&](const NiftiApplyRun& run) {
        ApplyReportRequest report;
        report.map = arguments.map;
        // This is the map for a plain map in voxels; when the run used a field, the branch below
        // replaces it with the field's own map.
        report.mapVolume = run.map;
        report.series = run.series;
        report.phaseEncoding = run.phaseEncoding;
        // The first image stands for the whole list in the report: its transform turns the
        // pictures and, for a map in voxels, its sidecar gives the readout time. The list cannot
        // be empty, since PROJECT is a required option.
        const std::string& first = arguments.projects.front();
        if (const std::optional<NiftiApply::FieldView> field = nifti.fieldView()) {
            // A field corrects each series by its own polarity and readout
            // time: the report shows the field itself.
            report.mapVolume = field->map;
            report.readoutSeconds = field->readoutTime;
            // A field serves both polarities, so the report names the two directions: for phase
            // encoding along x they are "phase encoding i" and "phase encoding i-".
            const std::string axis = run.phaseEncoding == PhaseEncodingAxis::X ? "i" : "j";
            report.forwardName = "phase encoding " + axis;
            report.reverseName = "phase encoding " + axis + "-";
        } else if (const std::optional<Sidecar> sidecar = readSidecar(sidecarPathOf(first))) {
            // The map in Hz too when the first image's sidecar gives its
            // readout time, and the pictures turned by its transform.
            report.readoutSeconds = sidecar->totalReadoutTime;
        }
        report.axes = axisStepsOf(NiftiImage::read(first));
        writeReport(arguments.report, std::move(report), run.seconds);
    });
}

// The project route: the "apply" task on the projects with one map file.
// givenMap is the map as the user named it (a field in Hz has become the
// map file of arguments).
// mapInMemory, when given, stands for the map file (a field map's map in
// voxels, made here).
int runProjectApply(const ApplyCommandArguments& arguments, const std::string& givenMap,
                    const GlobalOptions& global, const Volume<float>* mapInMemory = nullptr) {
    // The plug-in cannot say why a map does not load without an internal
    // assertion after it: the plain reason is said here, before any task.
    try {
        // The loaded map is thrown away, as only the exception matters here. With a map in memory
        // the check is skipped, because arguments.map then names the field map and not a map file.
        if (mapInMemory == nullptr) {
            talvern::loadMapFile(arguments.map);
        }
    } catch (const std::exception& problem) {
        const std::string text = problem.what();
        // The loader's message opens with the path it was given. That opening is cut off so that
        // the user reads the map's name once, as typed, followed by the bare reason; a message
        // that starts otherwise is kept whole.
        const std::string prefix = "cannot load map file \"" + arguments.map + "\": ";
        throw std::runtime_error("the map file " + givenMap + " could not be loaded: " +
                                 (text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text));
    }
    // Each project yields two outputs, the corrected project and its data file, so two projects
    // put four paths in the list.
    std::vector<std::string> outputs;
    for (const std::string& project : arguments.projects) {
        outputs.push_back(undist_filename(project));
        outputs.push_back(dataFileName(undist_filename(project)));
    }
    // The inputs are the projects' files and the map as the user named it. Both checks run before
    // the task starts, so a clash stops the command while nothing has been written; the report's
    // path is held against the same inputs.
    std::vector<std::string> inputs = projectFiles(arguments.projects);
    inputs.push_back(givenMap);
    refuseToWriteOverInputs(outputs, inputs);
    if (!arguments.report.empty()) {
        refuseToWriteOverInputs({arguments.report}, inputs);
    }

    TaskRunner runner(global.pluginPath, global.threads, std::cout, std::cerr);
    // The snapshot has to be taken before the task runs. Taken later, it could not tell a copy
    // made by this run from one left by an earlier run.
    const OutputSnapshot snapshot(outputs);
    const ApplyRequest request = requestOf(arguments);
    const TaskRun run =
        runner.apply(request, documentExtentsOf(arguments.projects.front()), mapInMemory);
    // A project counts as corrected only when both its files were written in this run; a new
    // project file without its data file does not count.
    const auto corrected = [&](const std::string& project) {
        return snapshot.written(undist_filename(project)) &&
               snapshot.written(dataFileName(undist_filename(project)));
    };
    if (!run.outcome.failed) {
        snapshot.reportWritten();
        if (!arguments.report.empty()) {
            // The report is made only after the whole list has succeeded. It names the map as the
            // user gave it, but takes the volume from memory or from the map file actually
            // applied.
            ApplyReportRequest report;
            report.map = givenMap;
            report.mapVolume =
                mapInMemory != nullptr ? *mapInMemory : MapFiles().load(arguments.map);
            report.phaseEncoding = request.phaseEncoding;
            for (const std::string& project : arguments.projects) {
                report.series.push_back(projectSeries(project));
            }
            writeReport(arguments.report, std::move(report), run.seconds);
        }
        return kSuccess;
    }

    // The task corrects in list order, so the first project without a new
    // copy is the one it stopped at, unless the map itself failed.
    const bool mapLoaded = run.outcome.hostMessages.empty();
    // Stays empty when the map failed to load or when every project has its new copy;
    // explanation() then skips the lines that need a project.
    std::string failedProject;
    // With three projects of which only the first has new files, the second becomes the failed one
    // and the third is listed below as not reached.
    for (const std::string& project : arguments.projects) {
        if (mapLoaded && !corrected(project)) {
            failedProject = project;
            break;
        }
    }
    const std::string line =
        explanation(arguments, run.outcome, failedProject, givenMap, mapInMemory);
    runner.reportFailure("apply", run, line);
    // The project the fault was said of needs no second line.
    bool faultNamesProject = line.find(failedProject) != std::string::npos;
    // The task's message boxes are searched only when there is no line of our own. If either text
    // already contains the project's path, the "Failed:" line further down is left out.
    for (const std::string& box : run.outcome.messageBoxes) {
        faultNamesProject =
            faultNamesProject || (line.empty() && box.find(failedProject) != std::string::npos);
    }
    // Copies finished before the failure stay in place, so they are reported here as after a
    // success, and the loop below then gives the state of each project.
    snapshot.reportWritten();
    for (const std::string& project : arguments.projects) {
        if (corrected(project)) {
            std::cout << "Corrected: " << project << '\n';
        } else if (project == failedProject) {
            if (!faultNamesProject) {
                std::cout << "Failed: " << project << '\n';
            }
        } else {
            std::cout << "Not corrected (the task stopped before it): " << project << '\n';
        }
    }
    std::cout.flush();
    return kTaskFailed;
}

// Chooses among three routes. NIfTI images are tried first, then projects with a field in Hz, and
// what remains is projects with a map file. The order matters because the last route takes
// arguments.map for a map file without asking.
int runApplyCommand(const ApplyCommandArguments& arguments, const GlobalOptions& global) {
    if (const auto nifti =
            niftiApplyFor(arguments.map, arguments.projects, axisOf(arguments), arguments.nifti)) {
        return runNifti(*nifti, arguments, global);
    }
    // A field in Hz becomes the projects' map in voxels, from what is stated.
    const std::unique_ptr<ProjectFieldApply> field =
        projectFieldApplyFor(arguments.map, arguments.projects, axisOf(arguments), arguments.nifti);
    if (!field) {
        return runProjectApply(arguments, arguments.map, global);
    }
    // The plug-in works from a map file, while this route has its map only in memory, so the
    // combination is refused before any task starts.
    if (global.pluginPath) {
        throw UsageError(
            "the plug-in reads map files only: a field map in Hz corrects projects "
            "without --plugin");
    }
    // The arguments are const, so a copy carries the axis. The field's own phase encoding replaces
    // the --pe-x flag, which keeps the task's request in line with the map that was made for it.
    ApplyCommandArguments route = arguments;
    route.peAlongX = field->phaseEncoding() == PhaseEncodingAxis::X;
    // The pointer refers into field, which lives until this function returns, and so outlasts the
    // run.
    return runProjectApply(route, arguments.map, global, &field->map());
}

}  // namespace

// CLI11 keeps references to the members of options and fills them when the command line is parsed,
// after this function has returned. The shared pointer, also held by the returned lambda, keeps
// them alive until the command runs. The global options are held by reference and must outlive the
// command.
Command addApplyCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<ApplyCommandArguments>();
    CLI::App* command = parent.add_subcommand(
        "apply",
        "Correct projects or NIfTI series with a saved map or a field map in Hz, writing a "
        "corrected copy of each (_undist)");
    static const CLI::Validator mapPath(
        [](std::string& text) {
            const std::string suffix = ".map";
            // The length is compared first: for a shorter text the subtraction would wrap around,
            // as sizes are unsigned. Because of <=, a bare ".map" without a name is not taken for
            // a map file either. The suffix must match in case.
            if ((text.size() <= suffix.size() ||
                 text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) &&
                !isNiftiPath(text)) {
                return text + ": not a map file (.map)";
            }
            // CLI11 takes an empty text as valid and any other as the error to show.
            return std::string();
        },
        "", "MAP");
    command
        ->add_option("MAP", options->map,
                     "Map file, normally PROJECT_vdm.map from estimate. The map saved for a "
                     "project corrects every series acquired with that project's phase-encoding "
                     "direction: AP_vdm.map corrects AP series, PA_vdm.map PA series; a map of the "
                     "other direction doubles the distortion. For NIfTI images, or with --pe and "
                     "--readout-time for projects, a field map in Hz (FIRST_fieldmap.nii.gz)")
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
        "applied to an AP series doubles the distortion. Projects and map files do not say\n"
        "their phase encoding, so nothing warns about it there; a field map in Hz with --pe\n"
        "and --readout-time corrects projects of either direction.\n"
        "\n"
        "NIfTI images: MAP is a field map in Hz (FIRST_fieldmap.nii.gz from estimate, or\n"
        "another tool's whose sidecar gives \"Units\": \"Hz\") or a map in voxels\n"
        "(NAME_vdm.nii.gz). Each series gets its own map: the field times its total readout\n"
        "time, with + for phase encoding i or j and - for i- or j-, along its own axis. So\n"
        "one field corrects AP and PA, bold and dwi, each at its own readout time. A field\n"
        "on another grid than a series (other extents, voxels or position) is carried onto\n"
        "the series' grid through both images' qform or sform (trilinear; beyond the field's\n"
        "grid its nearest edge value); a map in voxels must lie on the series' grid. The phase\n"
        "encoding and readout time come from each series' BIDS sidecar (NAME.json:\n"
        "PhaseEncodingDirection; TotalReadoutTime, else EffectiveEchoSpacing x\n"
        "(ReconMatrixPE - 1), else (ReconMatrixPE - 1) / (BandwidthPerPixelPhaseEncode x\n"
        "ReconMatrixPE)), or from --pe and --readout-time. A map in voxels corrects only\n"
        "series of the phase encoding and readout time its sidecar (NAME_vdm.json) gives.\n"
        "Refused with the reason: a series along another axis than the map's, a map in\n"
        "voxels of another polarity or readout time, a series whose phase encoding is\n"
        "unknown, and for a field one whose readout time is unknown.\n"
        "  pendra apply deriv/sub-01_dir-AP_epi_fieldmap.nii.gz sub-01_task-rest_bold.nii.gz\n"
        "      sub-01_dwi.nii.gz --out deriv");
    // The lambda copies the shared pointer but refers to global, so it sees the global options as
    // they stand when the command runs, not as they were at registration.
    return {command, [options, &global] { return runApplyCommand(*options, global); }};
}

}  // namespace pendra
