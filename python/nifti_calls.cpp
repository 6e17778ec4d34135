// The module's estimate and apply of NIfTI images, on the command's NIfTI
// route in this process: the route's checks, the engine on the images in
// memory, and the route's images, written only into the caller's folder
// when the caller names one.
#include <sstream>

#include "call_support.h"
#include "nifti_image.h"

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

ResultImage niftiResult(const NiftiImage& image) {
    ResultImage result;
    result.nifti = image.toBytes();
    return result;
}

}  // namespace

EstimateOutcome estimateImages(const EstimateCall& call) {
    EstimateOutcome outcome;
    outcome.files = std::make_shared<EstimateOutcome::Files>();
    CallImages images;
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
        std::optional<Sidecar> firstSidecar, secondSidecar;
        NiftiImage first = images.add(call.ap, &firstSidecar);
        NiftiImage second = images.add(call.pa, &secondSidecar);
        const NiftiEstimate route(request, std::move(first), std::move(second), firstSidecar,
                                  secondSidecar);

        const EstimateRequest engine = route.engineRequest(requestOf(call));
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        std::optional<EstimateResult> result;
        const TaskRun run = runner.run([&](TNKTLog& log) {
            MapsInMemory maps;
            result = runEstimate(route.images(), engine, maps, log);
        });
        outcome.seconds = run.seconds;
        if (run.outcome.failed) {
            throw TaskError(images.named(failureText(run.outcome)));
        }
        std::vector<NiftiOutput> made;
        route.makeResults(*result,
                          [&made](NiftiOutput&& output) { made.push_back(std::move(output)); });
        outcome.vdmAp = niftiResult(made.at(0).image);
        outcome.vdmPa = niftiResult(made.at(1).image);
        if (route.readoutTime()) {
            outcome.fieldmap = niftiResult(made.at(2).image);
        }
        if (!call.outputFolder.empty()) {
            outcome.written = route.writeResults(*result);
            outcome.vdmApFile = made.at(0).path;
            outcome.vdmPaFile = made.at(1).path;
            if (route.readoutTime()) {
                outcome.fieldmapFile = made.at(2).path;
            }
        }
        outcome.log = linesOf(run.log);
        outcome.figures = ::report::summariseLog(run.log);
        auto [ap, pa] = route.reportImages();
        outcome.files->report = estimateReport(std::move(ap), std::move(pa), result->firstMap,
                                               engine, run.log, outcome.seconds);
        outcome.files->report.readoutSeconds = route.readoutTime();
    });
    return outcome;
}

ApplyOutcome applyImages(const ApplyCall& call) {
    CallImages images;
    ApplyOutcome outcome;
    translated(images, [&] {
        NiftiApplyRequest request;
        std::optional<NiftiImage> map;
        request.map = CallImages::nameOf(call.map);
        if (call.map.inMemory() || isNiftiPath(call.map.path)) {
            map.emplace(images.add(call.map));
        } else {
            // The map file's own message would come only after the task started.
            std::error_code error;
            if (!std::filesystem::is_regular_file(call.map.path, error)) {
                throw InputError(call.map.path + ": no such file");
            }
        }
        std::vector<std::optional<NiftiImage>> series;
        for (const ImageInput& input : call.series) {
            request.images.push_back(CallImages::nameOf(input));
            if (input.inMemory()) {
                series.emplace_back(images.add(input));
            } else {
                series.emplace_back(std::nullopt);
            }
        }
        if (const std::optional<PhaseEncoding> stated = statedEncoding(call.phaseEncoding)) {
            request.statedAxis = axisOf(*stated);
        }
        request.outputFolder = call.outputFolder;
        const NiftiApply route(request, std::move(series), std::move(map));
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        const TaskRun run = runner.run([&](TNKTLog& log) {
            route.run(call.jacobian, call.threads.value_or(0), log, [&](NiftiOutput&& output) {
                if (!call.outputFolder.empty()) {
                    output.image.write(output.path);
                    outcome.written.push_back(output.path);
                    outcome.correctedFiles.push_back(output.path);
                }
                outcome.corrected.push_back(niftiResult(output.image));
            });
        });
        if (run.outcome.failed) {
            std::string text = failureText(run.outcome);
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
