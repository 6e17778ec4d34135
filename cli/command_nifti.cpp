// The options through which estimate and apply take NIfTI images, and the
// choice between the project route and the NIfTI route.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "commands.h"
#include "nifti_image.h"
#include "progress_line.h"
#include "task_runner.h"

namespace pendra {
namespace {

// Turns the command-line options for NIfTI images into job objects and runs them. Option setup
// fills a NiftiOptions; the functions ending in "For" then weigh it against the given paths and
// return a job, null when the inputs belong to another route, or throw UsageError. The two run
// functions put such a job through a TaskRunner that gets no plug-in path, and leave with
// kTaskFailed before any reporting when it fails. Earlier results in an output folder are refused
// while the job is being set up, and an estimate removes leftovers only after its new files are
// written.
bool anyNiftiOptionGiven(const NiftiOptions& options) {
    return options.phaseEncoding || options.readoutTime || !options.outputFolder.empty() ||
           options.force || !options.intendedFor.empty() || options.displacementField;
}

// An output folder holding what an earlier run wrote is refused, unless
// --force replaces it.
void refuseEarlierResults(const NiftiOptions& options, const std::vector<std::string>& files) {
    // Without --out this check is skipped, so files already lying beside the inputs do not stop a
    // run here.
    if (!options.outputFolder.empty() && !options.force) {
        refuseExistingFiles(files);
    }
}

// With --force no file of an earlier run stays beside the new ones: those
// of the files this pair may give that it did not write now, inputs
// excepted.
void removeEarlierResults(const NiftiOptions& options, const std::vector<std::string>& possible,
                          const std::vector<std::string>& written,
                          const std::vector<std::string>& inputs) {
    // Cleaning up needs both --out and --force. Results written beside the inputs are left alone,
    // since no folder was handed over for replacement.
    if (options.outputFolder.empty() || !options.force) {
        return;
    }
    // If possible lists a.nii and b.nii and this run wrote only a.nii, then b.nii is the leftover
    // that goes, provided it is not one of the inputs. The match with written is on the exact text
    // of the path, so both lists must spell a file the same way.
    for (const std::string& file : possible) {
        if (std::find(written.begin(), written.end(), file) != written.end()) {
            continue;
        }
        std::error_code error;
        bool isInput = false;
        for (const std::string& input : inputs) {
            // Inputs are compared as files rather than as text, so another spelling of the path or
            // a link to the same file still protects an input that lies in the output folder. A
            // file that does not exist gives false through the error code instead of an exception.
            isInput = isInput || std::filesystem::equivalent(file, input, error);
        }
        // remove gives false for a file that was not there, so the message appears just for files
        // really deleted. Errors go into the code and do not end a run whose results are already
        // written.
        if (!isInput && std::filesystem::remove(file, error)) {
            std::cout << "Removed " << file << " (of an earlier run)\n";
        }
    }
    std::cout.flush();
}

// Keeps "not given" apart from "given": without --pe the result is empty, and the job has to find
// the direction elsewhere, such as in a sidecar. Text that cannot be parsed throws, but the check
// on the option has already parsed the same text once.
std::optional<PhaseEncoding> statedEncoding(const NiftiOptions& options) {
    if (!options.phaseEncoding) {
        return std::nullopt;
    }
    return parsePhaseEncoding(*options.phaseEncoding);
}

// names: the NIfTI options of the command, for the message.
void refuseNiftiOptions(const NiftiOptions& options, const std::string& names) {
    if (anyNiftiOptionGiven(options)) {
        throw UsageError(names + " apply to NIfTI images only");
    }
}

// Runs the real parser and discards its value, so what the command line accepts cannot drift from
// what statedEncoding can read later. CLI11 takes an empty string as success and any other text as
// the error message. The static object is built once and outlives the commands that refer to it.
const CLI::Validator& phaseEncodingValue() {
    static const CLI::Validator validator(
        [](std::string& text) {
            try {
                parsePhaseEncoding(text);
                return std::string();
            } catch (const std::runtime_error& problem) {
                return problem.what() + std::string();
            }
        },
        "", "PE");
    return validator;
}

// Shared by estimate and apply. The option writes straight into options, so that object must live
// until parsing is done. An empty outputFolder is how the rest of the code recognises that --out
// was not given.
void addOutputFolder(CLI::App& command, NiftiOptions& options) {
    CLI::Option* out =
        command
            .add_option("--out", options.outputFolder,
                        "NIfTI images: folder for everything written (made when missing; default: "
                        "beside each input). A folder holding the results of an earlier run is "
                        "refused unless --force")
            ->type_name("DIR");
    // needs(out) makes CLI11 reject --force without --out, as there would be no folder whose
    // results it could replace.
    command
        .add_flag("--force", options.force,
                  "With --out: replace the results of an earlier run, and remove those of its "
                  "files this run does not write")
        ->needs(out);
}

}  // namespace

// NIfTI paths pass on their name alone, and anything else must satisfy the project rules. Whether
// the paths fit together is not known here, because a validator sees one value at a time; the
// route functions refuse mixtures later.
const CLI::Validator& imagePath() {
    static const CLI::Validator validator(
        [](std::string& text) { return isNiftiPath(text) ? std::string() : projectPath()(text); },
        "", "IMAGE");
    return validator;
}

// A worked case of the rules in this text: an echo spacing of 0.0005 s and a ReconMatrixPE of 101
// give T = 0.0005 x 100 = 0.05 s. A field of +40 Hz then moves the signal 40 x 0.05 = 2 voxels
// towards higher j, the map of the j image holds 2, and 2 / 0.05 gives the 40 Hz back.
std::string niftiEstimateHelp() {
    return "\n"
           "NIfTI images (.nii, .nii.gz) are read with their BIDS sidecars (NAME.json beside\n"
           "NAME.nii.gz: PhaseEncodingDirection and the readout time) and give, in --out or\n"
           "beside each image: NAME_vdm.nii.gz, the map in voxels that corrects NAME, with\n"
           "NAME_vdm.json (its PhaseEncodingDirection, TotalReadoutTime, B0FieldIdentifier);\n"
           "with --derivative NAME_vdmderiv.nii.gz; with --apply NAME_undist.nii.gz; and, when\n"
           "the total readout time is known, FIRST_fieldmap.nii.gz (the field in Hz) with\n"
           "FIRST_fieldmap.json (\"Units\": \"Hz\"), FIRST being the first image given. The\n"
           "field corrects series of either polarity at any readout time (pendra apply).\n"
           "Readout time: TotalReadoutTime, else EffectiveEchoSpacing x (ReconMatrixPE - 1),\n"
           "else (ReconMatrixPE - 1) / (BandwidthPerPixelPhaseEncode x ReconMatrixPE), the\n"
           "image's voxels along its phase-encoding axis standing for a missing ReconMatrixPE;\n"
           "or --readout-time. Without one no field map is written, and pendra says why.\n"
           "A sidecar whose axis the header's dim_info contradicts is refused unless --pe\n"
           "gives the direction, which then wins over the sidecar. --out holding an earlier\n"
           "run's results needs --force.\n"
           "Sign: with phase encoding j, the signal of a voxel whose field is +f Hz appears\n"
           "f * T voxels towards higher j (T the total readout time); with j- towards lower j;\n"
           "i and i- likewise along i. A map holds how far its own image's signal moved towards\n"
           "higher i or j, so field = map of the j (or i) image / T, in either order.\n"
           "  pendra estimate sub-01_dir-AP_epi.nii.gz sub-01_dir-PA_epi.nii.gz --out deriv\n"
           "  writes deriv/sub-01_dir-AP_epi_vdm.nii.gz, deriv/sub-01_dir-PA_epi_vdm.nii.gz\n"
           "  (each with its .json) and, with the readout time,\n"
           "  deriv/sub-01_dir-AP_epi_fieldmap.nii.gz and .json";
}

void addNiftiEstimateOptions(CLI::App& command, NiftiOptions& options) {
    command
        .add_option("--pe", options.phaseEncoding,
                    "NIfTI images: phase-encoding direction of the first image (i, i-, j or j-, as "
                    "BIDS PhaseEncodingDirection); the second has the opposite. Needed when no "
                    "BIDS sidecar (NAME.json beside the image) gives it")
        ->type_name("PE")
        ->check(phaseEncodingValue());
    // PositiveNumber rejects zero as well as negative values; the field is a map in voxels divided
    // by this time, so zero could not be used.
    command
        .add_option("--readout-time", options.readoutTime,
                    "NIfTI images: total readout time in seconds (BIDS TotalReadoutTime), for the "
                    "field map in Hz when the sidecars do not give it in any of their forms")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    addOutputFolder(command, options);
    command
        .add_option("--intended-for", options.intendedFor,
                    "NIfTI images: IntendedFor entry of the field map's sidecar (repeatable)")
        ->type_name("PATH")
        ->default_str("");
    command.add_flag("--displacement-field", options.displacementField,
                     "NIfTI images: also write each map as a displacement field in mm "
                     "(NAME_displacement.nii.gz) as ITK and ANTs read it");
}

void addNiftiApplyOptions(CLI::App& command, NiftiOptions& options) {
    command
        .add_option("--pe", options.phaseEncoding,
                    "Phase-encoding direction of every series (i, i-, j or j-, as BIDS "
                    "PhaseEncodingDirection); it overrides the series' BIDS sidecars. Default: "
                    "each image's sidecar. Needed for a field map in Hz when a sidecar does not "
                    "give it, and for projects")
        ->type_name("PE")
        ->check(phaseEncodingValue());
    command
        .add_option("--readout-time", options.readoutTime,
                    "Total readout time of every series in seconds (BIDS TotalReadoutTime), for "
                    "a field map in Hz. Default: each image's BIDS sidecar")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    addOutputFolder(command, options);
}

namespace {

// NIfTI images name their phase encoding as BIDS does (i, i-, j, j-), so the
// projects' axis flag has no meaning for them.
void refusePeAlongXForNifti(PhaseEncodingAxis phaseEncoding) {
    // Y passes silently because it is also the value when no axis flag was given, so it cannot be
    // told apart from a user's choice.
    if (phaseEncoding == PhaseEncodingAxis::X) {
        throw UsageError("--pe-x is for projects; for NIfTI images give --pe i or --pe i-");
    }
}

}  // namespace

// Two projects give null, two images give a job, and one of each is an error. The caller owns the
// job and must test for null before using it.
std::unique_ptr<NiftiEstimate> niftiEstimateFor(const std::string& first, const std::string& second,
                                                const EstimateRequest& request,
                                                const NiftiOptions& options) {
    if (!isNiftiPath(first) && !isNiftiPath(second)) {
        // The message leaves out --force because that flag cannot be given without --out, which is
        // named.
        refuseNiftiOptions(options,
                           "--pe, --readout-time, --out, --intended-for and --displacement-field");
        return nullptr;
    }
    if (!isNiftiPath(first) || !isNiftiPath(second)) {
        throw UsageError("give two projects or two NIfTI images, not one of each");
    }
    refusePeAlongXForNifti(request.phaseEncoding);
    NiftiEstimateRequest nifti;
    nifti.first = first;
    nifti.second = second;
    nifti.firstVolume = request.firstVolume;
    nifti.secondVolume = request.secondVolume;
    // The stated direction belongs to the first image as the user ordered the pair; the second is
    // taken to have the opposite one. Swapping first and second therefore changes what --pe means.
    nifti.statedEncoding = statedEncoding(options);
    nifti.readoutTime = options.readoutTime;
    nifti.outputFolder = options.outputFolder;
    nifti.intendedFor = options.intendedFor;
    nifti.derivative = request.saveDerivative;
    nifti.apply = request.applyToInput;
    nifti.allVolumes = request.allVolumes;
    nifti.displacementField = options.displacementField;
    std::unique_ptr<NiftiEstimate> estimate;
    // The constructor is where a missing direction comes to light. Just that case is turned into a
    // UsageError, with advice on --pe; other exceptions pass through unchanged.
    try {
        estimate = std::make_unique<NiftiEstimate>(nifti);
    } catch (const UnknownPhaseEncoding& unknown) {
        throw UsageError(unknown.what() + std::string("; give --pe i, i-, j or j- for ") + first);
    }
    // The job must exist first, since it knows the names of its results. Checking now means that a
    // refused folder costs no computation.
    refuseEarlierResults(options, estimate->possibleResults());
    return estimate;
}

std::unique_ptr<NiftiApply> niftiApplyFor(const std::string& map,
                                          const std::vector<std::string>& images,
                                          PhaseEncodingAxis phaseEncoding,
                                          const NiftiOptions& options) {
    // Counting settles all three cases in one pass: 0 of 3 means projects, 3 of 3 NIfTI images,
    // and 2 of 3 a mixture that is refused. An empty list counts 0 and gives null too. Options are
    // not checked on the null path; projectFieldApplyFor does that for projects.
    std::size_t niftiCount = 0;
    for (const std::string& image : images) {
        niftiCount += isNiftiPath(image) ? 1 : 0;
    }
    if (niftiCount == 0) {
        return nullptr;
    }
    if (niftiCount != images.size()) {
        throw UsageError("give projects or NIfTI images, not both");
    }
    refusePeAlongXForNifti(phaseEncoding);
    NiftiApplyRequest request;
    request.map = map;
    request.images = images;
    request.stated = {statedEncoding(options), options.readoutTime};
    request.outputFolder = options.outputFolder;
    auto apply = std::make_unique<NiftiApply>(request);
    refuseEarlierResults(options, apply->results());
    return apply;
}

std::unique_ptr<ProjectFieldApply> projectFieldApplyFor(const std::string& map,
                                                        const std::vector<std::string>& projects,
                                                        PhaseEncodingAxis phaseEncoding,
                                                        const NiftiOptions& options) {
    // Tested before the kind of map is known, because neither option has a use for projects
    // whichever map corrects them.
    if (!options.outputFolder.empty() || options.force) {
        throw UsageError("--out and --force apply to NIfTI images only");
    }
    // A map that is not NIfTI needs no conversion, so null tells the caller to use it as it is.
    // Direction and readout time serve only to turn Hz into voxels, hence their refusal here.
    if (!isNiftiPath(map)) {
        if (options.phaseEncoding || options.readoutTime) {
            throw UsageError(
                "--pe and --readout-time apply to NIfTI images, and to projects corrected by a "
                "field map in Hz");
        }
        return nullptr;
    }
    // Being a NIfTI file is not enough: a map of any other kind, such as one in voxels, is refused
    // for projects.
    if (describeMap(map).kind != MapKind::FieldInHz) {
        throw UsageError(kNiftiMapForProjects);
    }
    const StatedAcquisition stated{statedEncoding(options), options.readoutTime};
    // --pe-x agrees with an encoding along i and is refused with --pe j. The opposite pairing, Y
    // with --pe i, is let through because Y may merely be the default.
    if (phaseEncoding == PhaseEncodingAxis::X && stated.encoding && stated.encoding->axis != 'i') {
        throw UsageError("--pe-x and --pe " + *options.phaseEncoding + " contradict each other");
    }
    return std::make_unique<ProjectFieldApply>(map, projects, stated);
}

namespace {

// NIfTI images are read and corrected in this process; the plug-in only
// reads projects.
void refusePlugin(const GlobalOptions& global) {
    if (global.pluginPath) {
        throw UsageError(
            "--plugin runs the plug-in on projects; NIfTI images are corrected by "
            "pendra itself, without it");
    }
}

}  // namespace

int runNiftiEstimate(const NiftiEstimate& nifti, const EstimateRequest& choices,
                     const NiftiOptions& options, const GlobalOptions& global,
                     const std::function<void(const NiftiEstimateRun&)>& afterRun) {
    refusePlugin(global);
    // The choices follow the user's order of the pair, while the engine wants the forward image
    // first. From here on request is the one that matches nifti.images(), and it is what afterRun
    // receives.
    EstimateRequest request = nifti.engineRequest(choices);
    request.threads = global.threads.value_or(0);
    TaskRunner runner(std::nullopt, global.threads, std::cout, std::cerr);
    // Filled inside the task and read after it. It may still be empty when the task failed, so it
    // must not be dereferenced before the check of run.outcome.failed.
    std::optional<EstimateResult> result;
    const TaskRun run = runner.run([&](TNKTLog& log) {
        MapsInMemory maps;
        result = runEstimate(nifti.images(), request, maps, log);
    });
    if (run.outcome.failed) {
        runner.reportFailure("estimate", run);
        return kTaskFailed;
    }
    const std::vector<std::string> written = nifti.writeResults(*result);
    reportWrittenFiles(written);
    // Must follow writeResults: the list of written files decides what is kept, and a failed
    // estimate returns earlier, leaving the previous results in place.
    removeEarlierResults(options, nifti.possibleResults(), written, nifti.inputs());
    if (!nifti.noFieldMapReason().empty()) {
        std::cerr << "pendra estimate: " << nifti.noFieldMapReason() << std::endl;
    }
    if (afterRun) {
        // The callback gets a pointer to the local result, valid only during the call; a callback
        // that needs it longer must copy it.
        afterRun({request, &*result, run.seconds});
    }
    return warnWhenUnreliable(result->reliability);
}

int runNiftiApply(const NiftiApply& nifti, bool useJacobian, const GlobalOptions& global,
                  const std::function<void(const NiftiApplyRun&)>& afterRun) {
    refusePlugin(global);
    TaskRunner runner(std::nullopt, global.threads, std::cout, std::cerr);
    std::vector<std::string> written;
    SeriesProgressLines progress(std::cerr, standardErrorIsTerminal());
    const TaskRun run = runner.run([&](TNKTLog& log) {
        // Unlike the estimate, apply writes its images inside the task, so a failure while writing
        // is reported as a failed task as well. The thread count 0 stands for "not given".
        written = nifti.run(useJacobian, global.threads.value_or(0), log,
                            [&](const std::string& series, int volumesDone, int total) {
                                progress.update(series, volumesDone, total);
                            });
    });
    if (run.outcome.failed) {
        // The map's path is passed along so that a map that could not be loaded gets its own line
        // of explanation.
        runner.reportFailure("apply", run, mapLoadExplanation(run.outcome, nifti.mapPath()));
        return kTaskFailed;
    }
    reportWrittenFiles(written);
    if (afterRun) {
        afterRun({nifti.reportSeries(), nifti.map(), nifti.phaseEncoding(), run.seconds});
    }
    return kSuccess;
}

}  // namespace pendra
