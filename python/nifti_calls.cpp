// The module's estimate and apply of NIfTI images, on the command's NIfTI
// route in this process: the route's checks, the engine on the images in
// memory, and the route's images, written only into the caller's folder
// when the caller names one.
#include <sstream>

#include "call_support.h"
#include "nifti_image.h"

namespace pendra::python {
namespace {

// An absent text stays absent, with no default put in its place. A text that cannot be parsed
// becomes a UsageError, since the mistake is in the call's argument and not in an image.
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

// The route for the pair: reading the files itself, or on the images given
// in memory (and the file and sidecar of the other one).
NiftiEstimate routeOf(const NiftiEstimateRequest& request, const EstimateCall& call,
                      CallImages& images) {
    // Only a pair of two files goes this way. With one image in memory and one in a file, both go
    // through images.add below, and the route gets both as images.
    if (!call.ap.inMemory() && !call.pa.inMemory()) {
        return NiftiEstimate(request);
    }
    // The two calls of add fill these, so they have to finish, AP first, before the route is built
    // from the images and sidecars together.
    std::optional<Sidecar> firstSidecar, secondSidecar;
    NiftiImage first = images.add(call.ap, &firstSidecar);
    NiftiImage second = images.add(call.pa, &secondSidecar);
    return NiftiEstimate(request, std::move(first), std::move(second), firstSidecar, secondSidecar);
}

ResultImage niftiResult(const NiftiImage& image) {
    ResultImage result;
    result.nifti = image.toBytes();
    return result;
}

}  // namespace

// Builds the route, runs the engine as a task on the route's images, then sorts the images the
// route makes into the outcome by their file names. The same names serve when there is no output
// folder and nothing is written. The work runs inside translated, with images at hand to put the
// caller's names in messages.
EstimateOutcome estimateImages(const EstimateCall& call) {
    EstimateOutcome outcome;
    outcome.files = std::make_shared<EstimateOutcome::Files>();
    CallImages images;
    // A pair of two files never reaches images.add in routeOf, so the first name is noted here,
    // before the work starts.
    images.nameFirst(call.ap);
    translated(images, [&] {
        NiftiEstimateRequest request;
        request.first = CallImages::nameOf(call.ap);
        request.second = CallImages::nameOf(call.pa);
        request.firstVolume = call.volumeAp;
        request.secondVolume = call.volumePa;
        request.allVolumes = !call.oneVolume;
        request.statedEncoding = statedEncoding(call.phaseEncoding);
        request.readoutTime = call.readoutTime;
        request.outputFolder = call.outputFolder;
        const NiftiEstimate route = routeOf(request, call, images);

        const EstimateRequest engine = route.engineRequest(requestOf(call));
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        // Set inside the task and read after it, so it lives outside the lambda. It is still empty
        // if the task fails before runEstimate returns, which is why the failure has to be handled
        // before *result is used.
        std::optional<EstimateResult> result;
        const TaskRun run = runner.run([&](TNKTLog& log) {
            MapsInMemory maps;
            result = runEstimate(route.images(), engine, maps, log);
        });
        outcome.seconds = run.seconds;
        if (run.outcome.failed) {
            throw TaskError(images.named(failureText(run.outcome)));
        }
        // The maps and the field among the route's images, by the names it
        // gives them.
        const auto path = [&](const std::string& input, const std::string& suffix) {
            return outputPath(request.outputFolder, input, niftiStem(input) + suffix);
        };
        const std::string apFile = path(request.first, "_vdm.nii.gz");
        const std::string paFile = path(request.second, "_vdm.nii.gz");
        const std::string fieldmapFile = path(request.first, "_fieldmap.nii.gz");
        route.makeResults(*result, [&](NiftiOutput&& output) {
            if (output.path == apFile) {
                outcome.vdmAp = niftiResult(output.image);
            } else if (output.path == paFile) {
                outcome.vdmPa = niftiResult(output.image);
            } else if (output.path == fieldmapFile) {
                outcome.fieldmap = niftiResult(output.image);
            }
        });
        // What the command's sidecars say of the maps and the field.
        const auto mapSidecar = [&](const std::string& file, const PhaseEncoding& encoding) {
            Sidecar sidecar;
            // The 7 characters cut are the ending .nii.gz, so sub1_vdm.nii.gz becomes
            // sub1_vdm.json. The file passed in has to end that way, as apFile and paFile do.
            sidecar.path = file.substr(0, file.size() - 7) + ".json";
            sidecar.phaseEncoding = encoding;
            sidecar.totalReadoutTime = route.readoutTime();
            return sidecar;
        };
        outcome.vdmAp.sidecar = mapSidecar(apFile, route.firstEncoding());
        outcome.vdmPa.sidecar = mapSidecar(paFile, route.firstEncoding().opposite());
        if (outcome.fieldmap) {
            Sidecar field;
            field.path = fieldmapFile.substr(0, fieldmapFile.size() - 7) + ".json";
            field.units = "Hz";
            field.phaseEncodingAxis = route.firstEncoding().axis;
            outcome.fieldmap->sidecar = field;
        }
        // Reached with an empty map when the names built above and the route's own have drifted
        // apart. That is a mismatch inside the program, hence a logic_error and not an error about
        // the input.
        if (outcome.vdmAp.nifti.empty() || outcome.vdmPa.nifti.empty()) {
            throw std::logic_error("the NIfTI route made no map named " + apFile + " or " + paFile);
        }
        if (!call.outputFolder.empty()) {
            outcome.written = route.writeResults(*result);
            outcome.vdmApFile = apFile;
            outcome.vdmPaFile = paFile;
            for (const std::string& written : outcome.written) {
                const std::string motion = "_motion.json";
                // The size test keeps the subtraction from wrapping below zero. The ending has 12
                // characters, so sub1_motion.json with 16 is compared from position 4.
                if (written.size() > motion.size() &&
                    written.compare(written.size() - motion.size(), motion.size(), motion) == 0) {
                    outcome.motionFile = written;
                }
            }
            if (outcome.fieldmap) {
                outcome.fieldmapFile = fieldmapFile;
            }
        }
        outcome.log = linesOf(run.log);
        outcome.figures = summaryOf(result->figures);
        outcome.motion = result->motion;
        outcome.reliability = result->reliability;
        auto [ap, pa] = route.reportImages();
        outcome.files->report = estimateReport(std::move(ap), std::move(pa), result->firstMap,
                                               engine, outcome.figures, outcome.seconds);
        // The assignment above replaces the whole report, so the readout time and the findings
        // have to be added after it.
        outcome.files->report.readoutSeconds = route.readoutTime();
        addEstimateFindings(outcome.files->report, *result);
    });
    return outcome;
}

// Gives the route an image for each input in memory and a path for each file, then collects the
// corrected images as the route hands them over.
ApplyOutcome applyImages(const ApplyCall& call) {
    CallImages images;
    ApplyOutcome outcome;
    translated(images, [&] {
        NiftiApplyRequest request;
        std::optional<NiftiImage> map;
        request.map = CallImages::nameOf(call.map);
        if (call.map.inMemory()) {
            map.emplace(images.add(call.map));
            // An image in memory has no sidecar file: what the caller says
            // of it, else for the field maps the route makes their description.
            if (call.mapSidecar) {
                // The caller's sidecar wins over the image's own description.
                request.givenMapSidecar = call.mapSidecar;
            } else if (std::string(map->header().descrip) == kFieldDescription) {
                Sidecar field;
                field.path = sidecarPathOf(call.map.name);
                field.units = "Hz";
                request.givenMapSidecar = field;
            }
        } else if (!isNiftiPath(call.map.path)) {
            // The map file's own message would come only after the task started.
            std::error_code error;
            if (!std::filesystem::is_regular_file(call.map.path, error)) {
                throw InputError(call.map.path + ": no such file");
            }
        }
        // One slot for each image, in step with request.images: a file followed by an image in
        // memory gives an empty slot and then the image, so an index means the same input in both.
        std::vector<std::optional<NiftiImage>> series;
        for (const ImageInput& input : call.series) {
            request.images.push_back(CallImages::nameOf(input));
            if (input.inMemory()) {
                series.emplace_back(images.add(input));
            } else {
                series.emplace_back(std::nullopt);
            }
        }
        request.stated.encoding = statedEncoding(call.phaseEncoding);
        request.stated.readoutTime = call.readoutTime;
        request.outputFolder = call.outputFolder;
        const NiftiApply route(request, std::move(series), std::move(map));
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        const TaskRun run = runner.run([&](TNKTLog& log) {
            route.run(call.jacobian, call.threads.value_or(0), log, [&](NiftiOutput&& output) {
                if (!call.outputFolder.empty()) {
                    // Written before it is listed, so a path in written stands for a write that
                    // returned without an error.
                    output.image.write(output.path);
                    outcome.written.push_back(output.path);
                    outcome.correctedFiles.push_back(output.path);
                }
                outcome.corrected.push_back(niftiResult(output.image));
            });
        });
        if (run.outcome.failed) {
            std::string text = failureText(run.outcome);
            // The explanation, when there is one, takes the place of the task's own text.
            if (const std::string line = mapLoadExplanation(run.outcome, call.map.path);
                !line.empty()) {
                text = line;
            }
            throw TaskError(images.named(text));
        }
    });
    return outcome;
}

}  // namespace pendra::python
