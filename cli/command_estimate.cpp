// pendra estimate: the "estimate" task on an AP/PA pair.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "commands.h"
#include "outputnames.h"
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
    std::string measure = "ncc";
    bool noJacobian = false;
};

// run names the projects the plug-in read: the temporary ones of NIfTI inputs.
void writeReport(const std::string& path, const NiftiEstimateRun& run,
                 const std::vector<std::string>& log) {
    const EstimateChoices& choices = run.choices;
    EstimateReportRequest request;
    request.command = "pendra estimate";
    request.plugin = run.plugin;
    request.ap = run.ap;
    request.pa = run.pa;
    request.volumeAp = choices.volumeAp;
    request.volumePa = choices.volumePa;
    request.peAlongX = choices.peAlongX;
    request.useJacobian = choices.jacobian;
    request.readoutSeconds = run.readoutSeconds;
    request.log = log;
    request.parameters = {
        {"Algorithm", choices.fast ? "fast (column-wise)" : "full"},
        {"Measure", choices.fast  ? "SSD (column-wise fit)"
                    : choices.ncc ? "NCC"
                                  : "SSD"},
        {"Jacobian modulation", onOff(choices.jacobian && !choices.fast)},
        {"Intensity correction", onOff(choices.intensityCorrection && !choices.fast)},
        {"Phase encoding", choices.peAlongX ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(choices.apply)},
        {"Derivative maps", onOff(choices.derivative)},
    };
    request.timing = {{"Estimate task (wall clock)", secondsText(run.seconds)}};
    writeEstimateReport(request, path);
    std::cout << "Wrote " << path << '\n';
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

// The choices as the plug-in gets them, with the measure and the Jacobian
// from their own options.
EstimateChoices taskChoices(const EstimateOptions& options) {
    EstimateChoices choices = options.choices;
    choices.ncc = choices.ncc || options.measure == "ncc";
    choices.jacobian = !options.noJacobian;
    return choices;
}

int runEstimate(const EstimateOptions& options, const GlobalOptions& global) {
    const EstimateChoices choices = taskChoices(options);
    if (const auto nifti = niftiEstimateFor(options.ap, options.pa, choices, options.nifti)) {
        if (options.report.empty()) {
            return runNiftiEstimate(*nifti, choices, global);
        }
        return runNiftiEstimate(*nifti, choices, global, [&](const NiftiEstimateRun& run) {
            writeReport(options.report, run, talvern::texts(talvern::EventKind::Log));
        });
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
        session.run("estimate", estimateParameters(options.ap, options.pa, choices),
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
        writeReport(options.report,
                    {plugin, options.ap, options.pa, choices, seconds, std::nullopt}, log);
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
    CLI::Option* measure =
        command
            ->add_option("--measure", options->measure,
                         "Measure that steers the full estimate: normalised cross-correlation "
                         "(ncc) or the sum of squared differences (ssd)")
            ->check(CLI::IsMember({"ssd", "ncc"}));
    command
        ->add_flag("--ncc", options->choices.ncc,
                   "The same as --measure ncc (kept for older scripts)")
        ->excludes(measure);
    command->add_flag("--no-jacobian", options->noJacobian,
                      "Compare and correct the images resampled only, without the intensity "
                      "change of the distortion (maps and copies as made before the option)");
    command->add_flag("--intensity-correction", options->choices.intensityCorrection,
                      "Intensity correction during the full estimate (only with --no-jacobian; "
                      "the Jacobian models the same effect and replaces it)");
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
        "By default the full estimate compares AP and PA each multiplied by the Jacobian of\n"
        "its correction (1 + d' and 1 - d', d' the map's change per voxel along the\n"
        "phase-encoding axis), steered by NCC, and --apply multiplies the corrected copies by\n"
        "it too. Map error inside the head, RMS in voxels, on four held-out synthetic pairs\n"
        "(peaks 2 to 7 voxels, d' up to 0.66, Rician noise; bench/accuracy_bench):\n"
        "  NCC (default)                     0.06 to 0.13\n"
        "  NCC --no-jacobian                 0.08 to 0.36\n"
        "  --measure ssd                     0.10 to 0.36\n"
        "  --measure ssd --no-jacobian       0.14 to 0.86   worse than --fast on 3 of 4\n"
        "  --fast                            0.15 to 0.71   no correction: 0.24 to 1.01\n"
        "--intensity-correction made the map less accurate on 15 of 16 runs. Use --no-jacobian\n"
        "to reproduce maps made without it; with the Jacobian, NCC was more accurate than SSD\n"
        "on every pair.\n"
        "\n"
        "Example:\n"
        "  pendra estimate run1_ap.fmr run1_pa.fmr --apply\n"
        "  writes run1_ap_vdm.map, run1_pa_vdm.map, run1_ap_undist.fmr and run1_pa_undist.fmr\n" +
        niftiEstimateHelp());
    return {command, [options, &global] { return runEstimate(*options, global); }};
}

}  // namespace pendra
