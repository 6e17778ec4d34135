// The options through which estimate and apply take NIfTI images, and the
// choice between the project route and the NIfTI route.
#include <chrono>
#include <iostream>
#include <memory>

#include "commands.h"
#include "nifti_image.h"
#include "progress_line.h"
#include "task_runner.h"

namespace pendra {
namespace {

bool anyNiftiOptionGiven(const NiftiOptions& options) {
    return options.phaseEncoding || options.readoutTime || !options.outputFolder.empty() ||
           !options.intendedFor.empty() || options.displacementField;
}

// names: the NIfTI options of the command, for the message.
void refuseNiftiOptions(const NiftiOptions& options, const std::string& names) {
    if (anyNiftiOptionGiven(options)) {
        throw UsageError(names + " apply to NIfTI images only");
    }
}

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

void addOutputFolder(CLI::App& command, NiftiOptions& options) {
    command
        .add_option("--out", options.outputFolder,
                    "NIfTI images: folder for everything written (made when missing; default: "
                    "beside each input)")
        ->type_name("DIR");
}

}  // namespace

const CLI::Validator& imagePath() {
    static const CLI::Validator validator(
        [](std::string& text) { return isNiftiPath(text) ? std::string() : projectPath()(text); },
        "", "IMAGE");
    return validator;
}

std::string niftiEstimateHelp() {
    return "\n"
           "NIfTI images (.nii, .nii.gz) are read with their BIDS sidecars (NAME.json beside\n"
           "NAME.nii.gz: PhaseEncodingDirection, TotalReadoutTime) and give, in --out or beside\n"
           "each image: NAME_vdm.nii.gz, the map in voxels that corrects NAME; with --derivative\n"
           "NAME_vdmderiv.nii.gz; with --apply NAME_undist.nii.gz; and, when the total readout\n"
           "time is known, FIRST_fieldmap.nii.gz (the field in Hz) with FIRST_fieldmap.json,\n"
           "FIRST being the first image given.\n"
           "Sign: with phase encoding j, the signal of a voxel whose field is +f Hz appears\n"
           "f * T voxels towards higher j (T the total readout time); with j- towards lower j;\n"
           "i and i- likewise along i. A map holds how far its own image's signal moved towards\n"
           "higher i or j, so field = map of the j (or i) image / T, in either order.\n"
           "  pendra estimate sub-01_dir-AP_epi.nii.gz sub-01_dir-PA_epi.nii.gz --out deriv\n"
           "  writes deriv/sub-01_dir-AP_epi_vdm.nii.gz, deriv/sub-01_dir-PA_epi_vdm.nii.gz\n"
           "  and, with TotalReadoutTime, deriv/sub-01_dir-AP_epi_fieldmap.nii.gz and .json";
}

void addNiftiEstimateOptions(CLI::App& command, NiftiOptions& options) {
    command
        .add_option("--pe", options.phaseEncoding,
                    "NIfTI images: phase-encoding direction of the first image (i, i-, j or j-, as "
                    "BIDS PhaseEncodingDirection); the second has the opposite. Needed when no "
                    "BIDS sidecar (NAME.json beside the image) gives it")
        ->type_name("PE")
        ->check(phaseEncodingValue());
    command
        .add_option("--readout-time", options.readoutTime,
                    "NIfTI images: total readout time in seconds (BIDS TotalReadoutTime), for the "
                    "field map in Hz when the sidecars do not give it")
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
                    "NIfTI images: phase-encoding direction (i, i-, j or j-); only its axis "
                    "counts here. Default: the images' BIDS sidecars, else j")
        ->type_name("PE")
        ->check(phaseEncodingValue());
    addOutputFolder(command, options);
}

std::unique_ptr<NiftiEstimate> niftiEstimateFor(const std::string& first, const std::string& second,
                                                const EstimateRequest& request,
                                                const NiftiOptions& options) {
    if (!isNiftiPath(first) && !isNiftiPath(second)) {
        refuseNiftiOptions(options,
                           "--pe, --readout-time, --out, --intended-for and --displacement-field");
        return nullptr;
    }
    if (!isNiftiPath(first) || !isNiftiPath(second)) {
        throw UsageError("give two projects or two NIfTI images, not one of each");
    }
    if (request.phaseEncoding == PhaseEncodingAxis::X) {
        throw UsageError("--pe-x is for projects; for NIfTI images give --pe i or --pe i-");
    }
    NiftiEstimateRequest nifti;
    nifti.first = first;
    nifti.second = second;
    nifti.firstVolume = request.firstVolume;
    nifti.secondVolume = request.secondVolume;
    if (options.phaseEncoding) {
        nifti.statedEncoding = parsePhaseEncoding(*options.phaseEncoding);
    }
    nifti.readoutTime = options.readoutTime;
    nifti.outputFolder = options.outputFolder;
    nifti.intendedFor = options.intendedFor;
    nifti.derivative = request.saveDerivative;
    nifti.apply = request.applyToInput;
    nifti.allVolumes = request.allVolumes;
    nifti.displacementField = options.displacementField;
    try {
        return std::make_unique<NiftiEstimate>(nifti);
    } catch (const UnknownPhaseEncoding& unknown) {
        throw UsageError(unknown.what() + std::string("; give --pe i, i-, j or j- for ") + first);
    }
}

std::unique_ptr<NiftiApply> niftiApplyFor(const std::string& map,
                                          const std::vector<std::string>& images,
                                          PhaseEncodingAxis phaseEncoding,
                                          const NiftiOptions& options) {
    std::size_t niftiCount = 0;
    for (const std::string& image : images) {
        niftiCount += isNiftiPath(image) ? 1 : 0;
    }
    if (niftiCount == 0) {
        if (isNiftiPath(map)) {
            throw UsageError(
                "a NIfTI map corrects NIfTI images; for projects give a map file (.map)");
        }
        refuseNiftiOptions(options, "--pe and --out");
        return nullptr;
    }
    if (niftiCount != images.size()) {
        throw UsageError("give projects or NIfTI images, not both");
    }
    NiftiApplyRequest request;
    request.map = map;
    request.images = images;
    if (options.phaseEncoding) {
        request.statedAxis = axisOf(parsePhaseEncoding(*options.phaseEncoding));
    }
    if (phaseEncoding == PhaseEncodingAxis::X) {
        if (request.statedAxis && *request.statedAxis != PhaseEncodingAxis::X) {
            throw UsageError("--pe-x and --pe " + *options.phaseEncoding +
                             " contradict each other");
        }
        request.statedAxis = PhaseEncodingAxis::X;
    }
    request.outputFolder = options.outputFolder;
    return std::make_unique<NiftiApply>(request);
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
                     const GlobalOptions& global,
                     const std::function<void(const NiftiEstimateRun&)>& afterRun) {
    refusePlugin(global);
    EstimateRequest request = nifti.engineRequest(choices);
    request.threads = global.threads.value_or(0);
    TaskRunner runner(std::nullopt, global.threads, std::cout, std::cerr);
    std::optional<EstimateResult> result;
    const TaskRun run = runner.run([&](TNKTLog& log) {
        MapsInMemory maps;
        result = runEstimate(nifti.images(), request, maps, log);
    });
    if (run.outcome.failed) {
        return kTaskFailed;
    }
    reportWrittenFiles(nifti.writeResults(*result));
    if (afterRun) {
        afterRun({request, &*result, run.log, run.seconds});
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
        written = nifti.run(useJacobian, global.threads.value_or(0), log,
                            [&](const std::string& series, int volumesDone, int total) {
                                progress.update(series, volumesDone, total);
                            });
    });
    if (run.outcome.failed) {
        if (const std::string line = mapLoadExplanation(run.outcome, nifti.mapPath());
            !line.empty()) {
            std::cerr << "pendra apply: " << line << std::endl;
        }
        return kTaskFailed;
    }
    reportWrittenFiles(written);
    if (afterRun) {
        afterRun({nifti.reportSeries(), nifti.map(), nifti.phaseEncoding(), run.seconds});
    }
    return kSuccess;
}

}  // namespace pendra
