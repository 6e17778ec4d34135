// pendra estimate: the "estimate" task on an AP/PA pair.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "commands.h"
#include "distcor.h"
#include "plugin_session.h"
#include "project_check.h"
#include "report_files.h"

namespace pendra {
namespace {

struct EstimateOptions {
    std::string ap, pa;
    EstimateChoices choices;
    NiftiOptions nifti;
    std::string report;
};

void writeReport(const EstimateOptions& options, const std::string& plugin,
                 const std::vector<std::string>& log, double seconds) {
    const EstimateChoices& choices = options.choices;
    EstimateReportRequest request;
    request.command = "pendra estimate";
    request.plugin = plugin;
    request.ap = options.ap;
    request.pa = options.pa;
    request.volumeAp = choices.volumeAp;
    request.volumePa = choices.volumePa;
    request.peAlongX = choices.peAlongX;
    request.log = log;
    request.parameters = {
        {"Algorithm", choices.fast ? "fast (column-wise)" : "full"},
        {"Measure", choices.fast  ? "SSD (column-wise fit)"
                    : choices.ncc ? "NCC"
                                  : "SSD"},
        {"Intensity correction", onOff(choices.intensityCorrection && !choices.fast)},
        {"Phase encoding", choices.peAlongX ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(choices.apply)},
        {"Derivative maps", onOff(choices.derivative)},
    };
    request.timing = {{"Estimate task (wall clock)", secondsText(seconds)}};
    writeEstimateReport(request, options.report);
    std::cout << "Wrote " << options.report << '\n';
    std::cout.flush();
}

// The line pendra adds after the plug-in's own message, when that names no
// file or no size; empty when it needs none.
std::string explanation(const EstimateOptions& options, const TaskOutcome& outcome) {
    if (failedOnDimensions(outcome)) {
        const std::optional<Extents> ap = documentExtentsOf(options.ap);
        const std::optional<Extents> pa = documentExtentsOf(options.pa);
        if (ap && pa) {
            return "AP " + options.ap + " is " + extentsText(*ap) + ", PA " + options.pa + " is " +
                   extentsText(*pa) + " (ResolutionX x ResolutionY x NrOfSlices)";
        }
    }
    if (std::string line = creationFailureExplanation(outcome); !line.empty()) {
        return line;
    }
    return unnamedProjectExplanation(outcome, {options.ap, options.pa});
}

int runEstimate(const EstimateOptions& options, const GlobalOptions& global) {
    if (const auto nifti =
            niftiEstimateFor(options.ap, options.pa, options.choices, options.nifti)) {
        if (!options.report.empty()) {
            throw UsageError("--report takes FMR or DMR projects, not NIfTI images yet");
        }
        return runNiftiEstimate(*nifti, options.choices, global);
    }
    std::error_code error;
    if (options.ap == options.pa || std::filesystem::equivalent(options.ap, options.pa, error)) {
        throw UsageError("AP and PA are the same file (" + options.ap + ", " + options.pa +
                         "): give the two projects of opposite phase encoding");
    }
    std::vector<std::string> written = {vdm_filename(options.ap), vdm_filename(options.pa)};
    if (options.choices.derivative) {
        written.push_back(vdmderiv_filename(options.ap));
        written.push_back(vdmderiv_filename(options.pa));
    }
    if (options.choices.apply) {
        for (const std::string& project : {options.ap, options.pa}) {
            written.push_back(undist_filename(project));
            written.push_back(savedDataFileName(undist_filename(project)));
        }
    }
    refuseToWriteOverInputs(written, projectFiles({options.ap, options.pa}));
    if (!options.report.empty()) {
        refuseToWriteOverInputs({options.report}, projectFiles({options.ap, options.pa}));
    }

    const std::string plugin = locatePlugin(global.pluginPath);
    PluginSession session(plugin, std::cout, std::cerr);
    const OutputSnapshot snapshot(written);
    const auto start = std::chrono::steady_clock::now();
    const TaskOutcome outcome =
        session.run("estimate", estimateParameters(options.ap, options.pa, options.choices),
                    documentExtentsOf(options.ap));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<std::string> log = talvern::texts(talvern::EventKind::Log);
    if (outcome.failed) {
        if (const std::string line = explanation(options, outcome); !line.empty()) {
            std::cerr << "pendra estimate: " << line << std::endl;
        }
    }
    snapshot.reportWritten();
    if (outcome.failed) {
        return kTaskFailed;
    }
    if (!options.report.empty()) {
        writeReport(options, plugin, log, seconds);
    }
    return kSuccess;
}

}  // namespace

Command addEstimateCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<EstimateOptions>();
    CLI::App* command = parent.add_subcommand(
        "estimate",
        "Estimate the voxel displacement map of an AP/PA pair and save it next to both "
        "projects (AP_vdm.map, PA_vdm.map)");
    command->add_option("AP", options->ap, "First project: phase encoding anterior to posterior")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    command->add_option("PA", options->pa, "Second project: phase encoding posterior to anterior")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    command
        ->add_option("--volume-ap", options->choices.volumeAp,
                     "Volume of AP to use, counted from 0")
        ->type_name("N")
        ->check(volumeIndex());
    command
        ->add_option("--volume-pa", options->choices.volumePa,
                     "Volume of PA to use, counted from 0")
        ->type_name("N")
        ->check(volumeIndex());
    command->add_flag("--pe-x", options->choices.peAlongX,
                      "Phase encoding along x (left-right) instead of y");
    command->add_flag("--fast", options->choices.fast,
                      "Column-wise estimate only (seconds), instead of the full estimate");
    command->add_flag("--ncc", options->choices.ncc,
                      "Steer the full estimate by normalised cross-correlation instead of SSD "
                      "(more robust where strong distortion makes AP and PA differ in "
                      "brightness)");
    command->add_flag("--intensity-correction", options->choices.intensityCorrection,
                      "Intensity correction during the full estimate");
    command->add_flag("--apply", options->choices.apply,
                      "Also correct both projects (AP_undist, PA_undist copies)");
    command->add_flag("--derivative", options->choices.derivative,
                      "Also save the maps' y-derivatives (AP_vdmderiv.map, PA_vdmderiv.map)");
    addNiftiEstimateOptions(*command, options->nifti);
    command
        ->add_option("--report", options->report,
                     "Also write a visual quality report of the estimate: one self-contained "
                     "HTML page")
        ->type_name("FILE.html");
    command->footer(
        "Example:\n"
        "  pendra estimate run1_ap.fmr run1_pa.fmr --apply\n"
        "  writes run1_ap_vdm.map, run1_pa_vdm.map, run1_ap_undist.fmr and run1_pa_undist.fmr\n" +
        niftiEstimateHelp());
    return {command, [options, &global] { return runEstimate(*options, global); }};
}

}  // namespace pendra
