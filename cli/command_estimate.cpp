// pendra estimate: the "estimate" task on an AP/PA pair.
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <tuple>

#include "commands.h"
#include "estimate_arguments.h"
#include "estimatequality.h"
#include "local_engine.h"
#include "outputnames.h"
#include "project_check.h"
#include "report_files.h"
#include "task_runner.h"

namespace pendra {
namespace {

// How the plug-in's box about an unreliable map begins.
constexpr const char* kUnreliableBoxStart = "Warning: The voxel displacement map is unreliable";

// The command's arguments: the estimate's own, and where its files and
// report go.
struct EstimateCommandArguments : EstimateArguments {
    // Read on the NIfTI route only; the route for projects goes on without it.
    NiftiOptions nifti;
    // An empty path means that no report is wanted, and both routes test for that before they
    // gather anything for it.
    std::string report;
};

// Completes and writes a report that the caller has begun. The images, the map, the figures and
// the findings differ between the NIfTI and the project route and must be in place before the
// call; what is set here follows from the request and is the same for both. The report is taken by
// value, so the callers move theirs in.
void writeReport(const std::string& path, EstimateReportRequest report,
                 const EstimateRequest& request, double seconds) {
    report.command = "pendra estimate";
    report.phaseEncoding = request.phaseEncoding;
    report.jacobian = request.estimate.jacobian;
    report.parameters = reportParameters(request);
    report.timing = {{"Estimate task (wall clock)", secondsText(seconds)}};
    writeEstimateReport(report, path);
    // Printed after the write, so a write that throws is not announced as done.
    std::cout << "Wrote " << path << '\n';
    std::cout.flush();
}

// The line pendra says instead of the task's own message, when that names
// no file or no size; empty when the task's message says it.
std::string explanation(const EstimateCommandArguments& arguments, const TaskOutcome& outcome) {
    // The explanations go from the most specific to the least, and the first that applies wins.
    // For projects of different size the line gives both, for example "AP a.fmr is ..., PA b.fmr
    // is ...", so that the user sees which one is off.
    if (failedOnDimensions(outcome)) {
        const std::optional<Extents> ap = documentExtentsOf(arguments.ap);
        const std::optional<Extents> pa = documentExtentsOf(arguments.pa);
        // Both sizes are needed for the comparison to mean anything. If either file does not give
        // its extents, the next explanations get their turn.
        if (ap && pa) {
            return "AP " + arguments.ap + " is " + extentsText(*ap) + ", PA " + arguments.pa +
                   " is " + extentsText(*pa) + " (ResolutionX x ResolutionY x NrOfSlices)";
        }
    }
    if (std::string line = creationFailureExplanation(outcome); !line.empty()) {
        return line;
    }
    return unnamedProjectExplanation(outcome, {arguments.ap, arguments.pa});
}

int runNifti(const NiftiEstimate& nifti, const EstimateCommandArguments& arguments,
             const EstimateRequest& request, const GlobalOptions& global) {
    // Without a report path the run needs no callback, so none is passed and no report images are
    // collected.
    if (arguments.report.empty()) {
        return runNiftiEstimate(nifti, request, arguments.nifti, global);
    }
    // The callback receives the finished run, from which the report takes its map, figures and
    // findings. It captures by reference, which relies on it being called while this function is
    // still active.
    return runNiftiEstimate(
        nifti, request, arguments.nifti, global, [&](const NiftiEstimateRun& run) {
            EstimateReportRequest report;
            // reportImages returns both images as a pair, and std::tie assigns its halves to the
            // two members in the order AP, PA.
            std::tie(report.ap, report.pa) = nifti.reportImages();
            report.map = run.result->firstMap;
            report.readoutSeconds = nifti.readoutTime();
            report.figures = summaryOf(run.result->figures);
            addEstimateFindings(report, *run.result);
            // The request is taken from the run and not from the outer parameter, so the
            // parameters in the report are those of the request that the run hands back.
            writeReport(arguments.report, std::move(report), run.request, run.seconds);
        });
}

int runEstimateCommand(const EstimateCommandArguments& arguments, const GlobalOptions& global) {
    const EstimateRequest request = requestOf(arguments);
    // This decides the route. A result means that the NIfTI route handles the whole command,
    // including its exit code; everything below deals with projects only.
    if (const auto nifti = niftiEstimateFor(arguments.ap, arguments.pa, request, arguments.nifti)) {
        return runNifti(*nifti, arguments, request, global);
    }
    std::error_code error;
    // Equal text is tested first, and equivalent() then catches two spellings of one file, such as
    // run1.fmr and ./run1.fmr, or a link. With the error_code overload a file that cannot be
    // looked up gives false instead of an exception, so the command goes on and a missing project
    // is left to the later steps.
    if (arguments.ap == arguments.pa ||
        std::filesystem::equivalent(arguments.ap, arguments.pa, error)) {
        throw UsageError("AP and PA are the same file (" + arguments.ap + ", " + arguments.pa +
                         "): give the two projects of opposite phase encoding");
    }
    const std::vector<std::string> written = estimateOutputs(request);
    // Refused before the runner is created, so no task has started when an output would replace
    // one of the projects.
    refuseToWriteOverInputs(written, projectFiles({arguments.ap, arguments.pa}));
    // The report path is not part of the request, so estimateOutputs does not list it and it needs
    // a check of its own.
    if (!arguments.report.empty()) {
        refuseToWriteOverInputs({arguments.report}, projectFiles({arguments.ap, arguments.pa}));
    }

    TaskRunner runner(global.pluginPath, global.threads, std::cout, std::cerr);
    // The snapshot must be taken before the task runs, because it is the state that reportWritten
    // goes by afterwards to tell which outputs the run wrote.
    const OutputSnapshot snapshot(written);
    const TaskRun run = runner.estimate(request, documentExtentsOf(arguments.ap));
    // Failure is handled in two halves: the message comes first, then the files written so far are
    // listed, and only then does the command return. Returning here would hide outputs that a
    // failed run had already left on disk.
    if (run.outcome.failed) {
        runner.reportFailure("estimate", run, explanation(arguments, run.outcome));
    }
    snapshot.reportWritten();
    if (run.outcome.failed) {
        return kTaskFailed;
    }
    if (!arguments.report.empty()) {
        EstimateReportRequest report;
        // The chosen volumes go along so that the report's pictures follow --volume-ap and
        // --volume-pa.
        report.ap = projectImage(arguments.ap, arguments.volumeAp);
        report.pa = projectImage(arguments.pa, arguments.volumePa);
        // The result in memory is preferred. Without it the AP map file that the task has just
        // written is loaded, which is why this part must stay behind the failure check.
        report.map =
            run.estimate ? run.estimate->firstMap : MapFiles().load(vdm_filename(arguments.ap));
        // The plug-in route gives only the files it wrote and its log.
        report.figures =
            run.estimate ? summaryOf(run.estimate->figures) : report::summariseLog(run.log);
        if (run.estimate) {
            addEstimateFindings(report, *run.estimate);
        }
        writeReport(arguments.report, std::move(report), request, run.seconds);
    }
    // With a result in memory the verdict comes from its reliability data, and the message boxes
    // are not searched.
    if (run.estimate) {
        return warnWhenUnreliable(run.estimate->reliability);
    }
    // Through the plug-in, whose warning box the session has shown.
    for (const std::string& box : run.outcome.messageBoxes) {
        // rfind with position 0 can match only at the very start, so this is a test for a prefix:
        // a box that quotes the sentence further on does not count. The comparison is exact, so
        // the constant has to follow any change in the plug-in's wording.
        if (box.rfind(kUnreliableBoxStart, 0) == 0) {
            return kUnreliableMap;
        }
    }
    return kSuccess;
}

}  // namespace

Command addEstimateCommand(CLI::App& parent, const GlobalOptions& global) {
    auto options = std::make_shared<EstimateCommandArguments>();
    CLI::App* command = parent.add_subcommand(
        "estimate",
        "Estimate the voxel displacement map of an AP/PA pair and save it next to both "
        "projects (AP_vdm.map, PA_vdm.map)");
    command
        ->add_option("AP", options->ap,
                     "First project (phase encoding anterior to posterior) or NIfTI image (its "
                     "sidecar or --pe gives its phase encoding)")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    command
        ->add_option("PA", options->pa,
                     "Second project (phase encoding posterior to anterior) or NIfTI image of the "
                     "opposite phase encoding")
        ->required()
        ->type_name("PATH")
        ->check(imagePath());
    // The option's pointer is kept because the callback below has to ask whether the option was
    // given.
    CLI::Option* volumeAp =
        command
            ->add_option("--volume-ap", options->volumeAp,
                         "Use only this volume of AP, counted from 0 (and one volume of PA); "
                         "without either option every usable volume of both is aligned and "
                         "averaged")
            ->type_name("N")
            ->default_str("")
            ->check(volumeIndex());
    CLI::Option* volumePa =
        command
            ->add_option("--volume-pa", options->volumePa,
                         "Use only this volume of PA, counted from 0 (and one volume of AP)")
            ->type_name("N")
            ->default_str("")
            ->check(volumeIndex());
    command->add_flag("--no-motion", options->noMotion,
                      "Assume the head did not move between AP and PA (maps as made before the "
                      "motion was estimated with them)");
    command->add_flag("--pe-x", options->peAlongX,
                      "Phase encoding along x (left-right) instead of y");
    CLI::Option* full = command->add_flag(
        "--full", options->full,
        "The full estimate: local trials of the map, level after level, instead of the "
        "transport estimate");
    // CLI11 refuses --fast together with --full while parsing, so the estimate never receives
    // both. This is why the pointer to --full is kept above.
    command
        ->add_flag("--fast", options->fast,
                   "The column-wise fit of scale and shift only, instead of the transport "
                   "estimate")
        ->excludes(full);
    // needs(full) makes --start without --full a parsing error, so the option cannot be given
    // where no levels would use it.
    command
        ->add_option("--start", options->start,
                     "With --full, the map the levels start from: the transport estimate "
                     "(transport, the default; the levels then smooth only their own change of "
                     "the map) or the column-wise fit (columns, as before the option)")
        ->check(CLI::IsMember({"transport", "columns"}))
        ->needs(full);
    CLI::Option* measure =
        command
            ->add_option("--measure", options->measure,
                         "Measure that steers the full estimate: normalised cross-correlation "
                         "(ncc) or the sum of squared differences (ssd)")
            ->check(CLI::IsMember({"ssd", "ncc"}));
    // Excluding --measure rules out contradictions such as --ncc with --measure ssd, but also
    // refuses --ncc with --measure ncc.
    command->add_flag("--ncc", options->ncc, "The same as --measure ncc (kept for older scripts)")
        ->excludes(measure);
    command->add_flag("--no-jacobian", options->noJacobian,
                      "Compare and correct the images resampled only, without the intensity "
                      "change of the distortion (maps and copies as made before the option)");
    command->add_flag("--intensity-correction", options->intensityCorrection,
                      "Intensity correction during the full estimate (only with --no-jacobian; "
                      "the Jacobian models the same effect and replaces it)");
    command->add_flag("--apply", options->apply,
                      "Also correct both projects (AP_undist, PA_undist copies)");
    command->add_flag("--derivative", options->derivative,
                      "Also save the maps' y-derivatives (AP_vdmderiv.map, PA_vdmderiv.map)");
    addNiftiEstimateOptions(*command, options->nifti);
    command
        ->add_option("--report", options->report,
                     "Also write a visual quality report of the estimate: one self-contained "
                     "HTML page")
        ->type_name("FILE.html");
    // The accuracy figures are fixed text, so a change to the algorithms or their defaults does
    // not alter them and they have to be measured again by hand. As an example of the Jacobian
    // described here, a map change of d' = 0.25 per voxel multiplies AP by 1.25 and PA by 0.75.
    command->footer(
        "By default the map is the transport estimate: in every column the displacement\n"
        "that pairs the places of equal summed signal in AP and PA (the distortion moves\n"
        "signal, it does not make or lose it), smoothed and repaired where it folds. It needs\n"
        "no start, captures peaks of any size, pairs a column from its far end where the head\n"
        "leaves the field of view, and takes well under a second. --full runs the local\n"
        "trials instead (started from the transport estimate, or with --start columns from\n"
        "the column-wise fit as before), comparing AP and PA each multiplied by the Jacobian\n"
        "of its correction (1 + d' and 1 - d', d' the map's change per voxel along the\n"
        "phase-encoding axis), steered by NCC. --apply multiplies the corrected copies by the\n"
        "Jacobian unless --no-jacobian. Map error inside the head, RMS in voxels, on held-out\n"
        "synthetic pairs (bench/accuracy_bench; Rician noise):\n"
        "                                  peaks 2-7    peaks 10-15   signal lost   field peak\n"
        "                                  d' <= 0.66   d' <= 0.89    in one image  at slice 0\n"
        "  transport (default)             0.03-0.05    0.04-0.05     0.05-0.10     0.03-0.05\n"
        "  --full                          0.06-0.09    0.07-0.09     0.07-0.41     0.07-0.09\n"
        "  --full --start columns          0.06-0.13    0.23-0.68     0.14-0.44     0.19-0.20\n"
        "    the same --no-jacobian        0.08-0.36\n"
        "    the same --measure ssd        0.10-0.36\n"
        "    --measure ssd --no-jacobian   0.14-0.86   worse than --fast on 3 of 4\n"
        "  --fast                          0.15-0.71   no correction: 0.24 to 1.01\n"
        "--intensity-correction made the map less accurate on 15 of 16 runs. Use --full --start\n"
        "columns --no-jacobian to reproduce maps made before these options.\n"
        "\n"
        "Example:\n"
        "  pendra estimate run1_ap.fmr run1_pa.fmr --apply\n"
        "  writes run1_ap_vdm.map, run1_pa_vdm.map, run1_ap_undist.fmr and run1_pa_undist.fmr\n" +
        niftiEstimateHelp());
    // The two option pointers are copied into the lambda but belong to the command, so the parser
    // must still exist when it runs. The global options are held by reference under the same
    // condition.
    return {command, [options, volumeAp, volumePa, &global] {
                // The counts are known only after parsing, so this cannot move out of the lambda.
                // They are used instead of the values because 0 is a valid volume: --volume-ap 0
                // has a count of 1 and selects the mode with one volume, and either option alone
                // is enough for that.
                options->oneVolume = volumeAp->count() > 0 || volumePa->count() > 0;
                return runEstimateCommand(*options, global);
            }};
}

}  // namespace pendra
