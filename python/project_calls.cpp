// The module's estimate and apply of FMR and DMR projects, on the command's
// project route in this process: the engine on the projects' volumes in
// memory, so that no map or corrected copy is written beside the caller's
// projects.
#include <filesystem>
#include <sstream>
#include <system_error>

#include "call_support.h"
#include "local_engine.h"
#include "openproject.h"
#include "project_check.h"

namespace pendra::python {
namespace {

// The call's phase-encoding axis; projects default to y, as the command's.
PhaseEncodingAxis axisOf(const std::optional<std::string>& phaseEncoding) {
    if (!phaseEncoding) {
        return PhaseEncodingAxis::Y;
    }
    try {
        // The qualified name calls the conversion in pendra, not this function. Only the axis
        // comes back, so a direction in the text goes no further.
        return pendra::axisOf(parsePhaseEncoding(*phaseEncoding));
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
}

ResultImage projectResult(std::vector<Volume<float>> volumes, const glm::dvec3& voxelSize) {
    ResultImage image;
    image.volumes = std::move(volumes);
    image.voxelSize = voxelSize;
    return image;
}

// The project is local and ends here, so its volumes are moved out, not copied.
ImageSeries seriesOf(const std::string& path) {
    Project project = openProject(path);
    return {path, std::move(project.volumes()), project.voxelSize()};
}

// The line the command adds after the task's message, when it names no file
// or no size; empty when it needs none.
std::string explanation(const EstimateCall& call, const TaskOutcome& outcome) {
    // A mismatch of size is explained only if the extents of both documents can be read; otherwise
    // the search goes on to the next explanation. The first that applies is returned.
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

// Keeps the corrected volumes of each project.
class CorrectedProjects : public SeriesStore {
  public:
    explicit CorrectedProjects(const std::vector<ImageInput>& series) {
        for (const ImageInput& input : series) {
            paths_.push_back(input.path);
        }
    }
    std::size_t count() const override { return paths_.size(); }
    std::string name(std::size_t index) const override { return paths_[index]; }
    // Remembers the voxel size for the write that follows. Reads and writes have to alternate:
    // with 2 mm voxels in project 0 and 3 mm in project 1, reading both before writing would give
    // both results 3 mm.
    std::vector<Volume<float>> read(std::size_t index) override {
        Project project = openProject(paths_[index]);
        voxelSize_ = project.voxelSize();
        return std::move(project.volumes());
    }
    // The index is not used: results grow in the order of the calls, so they match the caller's
    // series only when the projects are written in order.
    void write(std::size_t, std::vector<Volume<float>> corrected) override {
        results.push_back(projectResult(std::move(corrected), voxelSize_));
    }

    std::vector<ResultImage> results;

  private:
    std::vector<std::string> paths_;
    glm::dvec3 voxelSize_{1.0};
};

}  // namespace

// Refuses a readout time before any work, then opens and estimates the pair inside one task. The
// maps and the report are made from the result only after the task has been found to succeed.
EstimateOutcome estimateProjects(const EstimateCall& call) {
    if (call.readoutTime) {
        throw UsageError("readout_time applies to NIfTI images only");
    }
    EstimateOutcome outcome;
    outcome.files = std::make_shared<EstimateOutcome::Files>();
    CallImages images;
    translated(images, [&] {
        EstimateRequest request = requestOf(call);
        request.firstProject = call.ap.path;
        request.secondProject = call.pa.path;
        request.phaseEncoding = axisOf(call.phaseEncoding);
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        std::optional<EstimateResult> result;
        // The pair is moved into the engine, so its voxel sizes are copied out first; the maps
        // need them afterwards.
        glm::dvec3 apVoxel{1.0}, paVoxel{1.0};
        const TaskRun run = runner.run([&](TNKTLog& log) {
            EstimateImages pair{seriesOf(call.ap.path), seriesOf(call.pa.path)};
            apVoxel = pair.first.voxelSize;
            paVoxel = pair.second.voxelSize;
            MapsInMemory maps;
            result = runEstimate(std::move(pair), request, maps, log);
        });
        outcome.seconds = run.seconds;
        if (run.outcome.failed) {
            std::string text = failureText(run.outcome);
            if (const std::string line = explanation(call, run.outcome); !line.empty()) {
                text = line;
            }
            throw TaskError(text);
        }
        // The braces copy the map, which keeps result->firstMap whole for the report further down.
        outcome.vdmAp = projectResult({result->firstMap}, apVoxel);
        outcome.vdmPa = projectResult({result->secondMap}, paVoxel);
        outcome.log = linesOf(run.log);
        outcome.figures = summaryOf(result->figures);
        outcome.motion = result->motion;
        outcome.reliability = result->reliability;
        outcome.files->report = estimateReport(
            projectImage(call.ap.path, call.volumeAp), projectImage(call.pa.path, call.volumePa),
            result->firstMap, request, outcome.figures, outcome.seconds);
        addEstimateFindings(outcome.files->report, *result);
    });
    return outcome;
}

// Turns away a NIfTI map, a readout time and a missing map file before the task starts. A map in
// memory counts as NIfTI here, whatever its name.
ApplyOutcome applyProjects(const ApplyCall& call) {
    if (call.map.inMemory() || isNiftiPath(call.map.path)) {
        throw UsageError(kNiftiMapForProjects);
    }
    if (call.readoutTime) {
        throw UsageError("readout_time applies to NIfTI images only");
    }
    std::error_code error;
    // With the error code this call does not throw; a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::is_regular_file(call.map.path, error)) {
        throw InputError(call.map.path + ": no such file");
    }
    CallImages images;
    ApplyOutcome outcome;
    translated(images, [&] {
        ApplyRequest request;
        request.map = call.map.path;
        request.phaseEncoding = axisOf(call.phaseEncoding);
        request.jacobian = call.jacobian;
        request.threads = call.threads.value_or(0);
        std::ostringstream quiet;
        TaskRunner runner(std::nullopt, call.threads, quiet, quiet);
        // Declared outside the task, since its results are taken once the task is over.
        CorrectedProjects projects(call.series);
        const TaskRun run = runner.run([&](TNKTLog& log) {
            MapFiles maps;
            runApply(request, maps, projects, log);
        });
        if (run.outcome.failed) {
            std::string text = failureText(run.outcome);
            if (const std::string line = mapLoadExplanation(run.outcome, call.map.path);
                !line.empty()) {
                text = line;
            }
            throw TaskError(text);
        }
        // Reached only if the task succeeded, so a partly corrected series is not returned.
        outcome.corrected = std::move(projects.results);
    });
    return outcome;
}

}  // namespace pendra::python
