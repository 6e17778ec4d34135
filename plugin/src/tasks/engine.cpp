#include "engine.h"

#include <cmath>
#include <optional>
#include <sstream>
#include <utility>

#include "estimatelog.h"
#include "estimatequality.h"
#include "kernelreuse.h"
#include "motionestimate.h"
#include "openproject.h"
#include "outputnames.h"
#include "pairvolumes.h"
#include "parallel.h"
#include "projectseries.h"
#include "simplevdmestimate.h"
#include "stringmanipulation.h"
#include "transportestimate.h"
#include "vdm.h"
#include "vdmestimate.h"
#include "volumegauss.h"

namespace {

std::string volumeIndexMessage(unsigned index, std::size_t count, const std::string& path) {
    return "Cannot use volume " + to_string(static_cast<long long>(index)) + " of file " + path +
           ", which has only " + to_string(static_cast<long long>(count)) + " volumes.";
}

std::string voxelSizeMessage(const glm::dvec3& voxel, const std::string& path) {
    std::ostringstream message;
    message << "Cannot estimate with the voxel size of " << path << ": InplaneResolutionX "
            << voxel.x << ", InplaneResolutionY " << voxel.y << ", SliceThickness + SliceGap "
            << voxel.z << " (each must be a positive number).";
    return message.str();
}

bool alongX(PhaseEncodingAxis axis) {
    return axis == PhaseEncodingAxis::X;
}

// The working orientation of the estimate and the corrections: the
// phase-encoding axis along y.
Volume<float> working(const Volume<float>& volume, PhaseEncodingAxis axis) {
    return alongX(axis) ? volume.transposeXY() : volume;
}

// The tasks compare the extents of a project's first volume, so a project
// without volumes is refused before any volume is read.
void requireVolumes(const std::vector<Volume<float>>& volumes, const std::string& path) {
    if (volumes.empty()) {
        throw EmptyProjectError(path);
    }
}

// The index is read as unsigned, so a negative one is too large.
unsigned requireVolumeIndex(int volume, const std::vector<Volume<float>>& volumes,
                            const std::string& path) {
    const unsigned index = static_cast<unsigned>(volume);
    if (index >= volumes.size()) {
        throw VolumeIndexError(index, volumes.size(), path);
    }
    return index;
}

// The smoothing widths are divided by the voxel size: a header without the
// resolution lines (value 0) would give infinite widths and silently an
// all-zero map, so such a project is refused.
void requireUsableVoxelSize(const glm::dvec3& voxel, const std::string& path) {
    const auto usable = [](double size) { return std::isfinite(size) && size > 0.0; };
    if (!usable(voxel.x) || !usable(voxel.y) || !usable(voxel.z)) {
        throw VoxelSizeError(voxel, path);
    }
}

// What the two kinds of input share once they are checked: the pair's
// volumes (the chosen ones by their index), where the maps go, and how the
// inputs are corrected.
struct PairTask {
    const std::string& firstName;
    const std::string& secondName;
    const std::vector<Volume<float>>& firstVolumes;
    const std::vector<Volume<float>>& secondVolumes;
    unsigned firstIndex;
    unsigned secondIndex;
    glm::dvec3 voxelSize;
    // Whether the task writes files of its own beside the maps (the motion).
    bool writesFiles;
};

// The image of one side that the estimate compares: the chosen volume, or
// with allVolumes the average of the usable ones; with either switch an
// unusable chosen volume is refused instead of estimated.
Volume<float> pairImage(const std::vector<Volume<float>>& volumes, unsigned index,
                        const std::string& name, const EstimateRequest& request,
                        const glm::dvec3& voxelSize, TNKTLog& log) {
    if (request.allVolumes) {
        return averagedVolume(volumes, index, voxelSize, name, log);
    }
    return request.motion ? usableVolume(volumes, index, name) : volumes[index];
}

template <typename CorrectBoth>
EstimateResult estimatePair(const PairTask& pair, const EstimateRequest& request, MapStore& maps,
                            TNKTLog& log, CorrectBoth correctBoth) {
    const PhaseEncodingAxis axis = request.phaseEncoding;
    glm::dvec3 voxel = pair.voxelSize;
    requireUsableVoxelSize(voxel, pair.firstName);
    // In the projects' orientation, before x and y are exchanged.
    const Volume<float> ap = working(
        pairImage(pair.firstVolumes, pair.firstIndex, pair.firstName, request, voxel, log), axis);
    const Volume<float> pa = working(
        pairImage(pair.secondVolumes, pair.secondIndex, pair.secondName, request, voxel, log),
        axis);
    if (alongX(axis)) {
        std::swap(voxel.x, voxel.y);
    }
    const EstimateOptions& options = request.estimate;
    const EstimateSchedule schedule = task_estimate_schedule(voxel, options);

    log << "Estimating voxel displacement maps...";
    log.flush();
    EstimateResult result;
    Volume<float> firstMap;
    Volume<float> secondMap;
    // The motion is aligned between the levels of the full estimate, or
    // between rounds of the transport estimate.
    const bool estimateMotion = request.motion && request.algorithm != Algorithm::ColumnWise;
    RigidMotion motion;
    if (request.algorithm == Algorithm::ColumnWise) {
        firstMap = simpleVDMestimate(ap, pa, schedule.prefilterSigma, log, &result.figures);
        applyGauss(firstMap, schedule.startSmoothing, glm::ivec3(0, 0, 0), true);
    } else if (request.algorithm == Algorithm::Transport) {
        if (estimateMotion) {
            // The motion found by the full estimate's levels, the transport
            // estimate made on the PA image it moves; the log and the figures
            // are those of the transport estimate on the pair as given.
            TNKTLog quiet([](char*) {});
            int round = 0;
            const PairEstimator transport = [&](const Volume<float>& a, const Volume<float>& b) {
                const bool first = round++ == 0;
                return transportVDMestimate(a, b, TransportSettings{}, first ? log : quiet,
                                            first ? &result.figures : nullptr);
            };
            PairEstimate estimate =
                estimate_with_motion_from_levels(ap, pa, transport, schedule, options, voxel);
            firstMap = std::move(estimate.apMap);
            secondMap = estimate.paMap * -1.0f;
            motion = estimate.motion;
        } else {
            firstMap = transportVDMestimate(ap, pa, TransportSettings{}, log, &result.figures);
        }
        stateInverseConsistency(firstMap, ap, pa, result.figures, log);
    } else if (estimateMotion) {
        PairEstimate estimate = estimate_vdm_with_motion(ap, pa, schedule, options, voxel, log,
                                                         nullptr, &result.figures);
        firstMap = std::move(estimate.apMap);
        secondMap = estimate.paMap * -1.0f;
        motion = estimate.motion;
    } else {
        firstMap = estimate_vdm(ap, pa, schedule, options, log, nullptr, &result.figures);
    }
    if (!estimateMotion) {
        secondMap = firstMap * -1.0f;
    }

    if (estimateMotion) {
        result.motion = alongX(axis) ? exchangedXY(motion) : motion;
        log << motionLine(*result.motion, pair.secondName, pair.firstName);
        log.flush();
    }
    if (request.motion || request.allVolumes) {
        const CorrectedPair corrected =
            correctedPair(ap, pa, firstMap, motion, voxel, options.jacobian);
        result.reliability = assessReliability(corrected.ap, corrected.pa);
        log << agreementLine(*result.reliability);
        log.flush();
        if (!result.reliability->reliable) {
            log << unreliableWarning(*result.reliability);
            log.flush();
        }
    }
    result.firstMap = working(firstMap, axis);
    result.secondMap = working(secondMap, axis);
    log << "Saving voxel displacement maps to .map files...";
    log.flush();
    const auto save = [&](const Volume<float>& map, MapRole role, const std::string& path) {
        maps.save(map, role, path);
        result.written.push_back(path);
    };
    save(result.firstMap, MapRole::Displacement, vdm_filename(pair.firstName));
    save(result.secondMap, MapRole::Displacement, vdm_filename(pair.secondName));
    if (request.saveDerivative) {
        // Derived in the estimation frame, like the maps themselves.
        const Volume<float> derivative = getSimpleYDerivative(firstMap);
        result.firstDerivative = working(derivative, axis);
        result.secondDerivative =
            working(estimateMotion ? getSimpleYDerivative(secondMap) : derivative * -1.0f, axis);
        save(result.firstDerivative, MapRole::Derivative, vdmderiv_filename(pair.firstName));
        save(result.secondDerivative, MapRole::Derivative, vdmderiv_filename(pair.secondName));
    }

    if (estimateMotion && pair.writesFiles) {
        const std::string path = motion_filename(pair.secondName);
        saveMotion(*result.motion, pair.secondName, pair.firstName, path);
        result.written.push_back(path);
    }

    if (request.applyToInput) {
        log << "Applying voxel displacement maps...";
        log.flush();
        const CorrectionOptions correction{axis, options.jacobian};
        correctBoth(Correction(result.firstMap, correction),
                    Correction(result.secondMap, correction), result);
    }

    log << "Done.";
    log.flush();
    return result;
}

}  // namespace

DimensionMismatch::DimensionMismatch() : TaskError("All datasets must have the same dimensions!") {}

VolumeIndexError::VolumeIndexError(unsigned index, std::size_t count, const std::string& path)
    : TaskError(volumeIndexMessage(index, count, path)) {}

EmptyProjectError::EmptyProjectError(const std::string& path)
    : TaskError("Project " + path + " holds no volumes.") {}

VoxelSizeError::VoxelSizeError(const glm::dvec3& voxel, const std::string& path)
    : TaskError(voxelSizeMessage(voxel, path)) {}

MapFileError::MapFileError(const std::string& message, std::string path, std::string problem)
    : TaskError(message), path(std::move(path)), problem(std::move(problem)) {}

// The first project's map corrects it forwards; the second project's map is
// its negation. Both projects are held for the whole task.
EstimateResult runEstimate(const EstimateRequest& request, MapStore& maps, TNKTLog& log) {
    const parallel::ThreadLimit threads(request.threads);
    // The alignments and the agreement smooth volumes of the pair's grid
    // with a few widths again and again: each kernel is transformed once.
    const KernelReuse kernels;
    Project first = openProject(request.firstProject);
    Project second = openProject(request.secondProject);
    requireVolumes(first.volumes(), request.firstProject);
    requireVolumes(second.volumes(), request.secondProject);
    if (first.volumes().front().dimensions() != second.volumes().front().dimensions()) {
        throw DimensionMismatch();
    }
    const unsigned firstIndex =
        requireVolumeIndex(request.firstVolume, first.volumes(), request.firstProject);
    const unsigned secondIndex =
        requireVolumeIndex(request.secondVolume, second.volumes(), request.secondProject);
    const PairTask pair{
        request.firstProject, request.secondProject, first.volumes(),   second.volumes(),
        firstIndex,           secondIndex,           first.voxelSize(), true};
    return estimatePair(
        pair, request, maps, log,
        [&](const Correction& forward, const Correction& reverse, EstimateResult& result) {
            result.written.push_back(correctProject(forward, first));
            result.written.push_back(dataFileName(result.written.back()));
            result.written.push_back(correctProject(reverse, second));
            result.written.push_back(dataFileName(result.written.back()));
        });
}

EstimateResult runEstimate(EstimateImages images, const EstimateRequest& request, MapStore& maps,
                           TNKTLog& log) {
    const parallel::ThreadLimit threads(request.threads);
    const KernelReuse kernels;
    ImageSeries& first = images.first;
    ImageSeries& second = images.second;
    requireVolumes(first.volumes, first.name);
    requireVolumes(second.volumes, second.name);
    if (first.volumes.front().dimensions() != second.volumes.front().dimensions()) {
        throw DimensionMismatch();
    }
    const unsigned firstIndex = requireVolumeIndex(request.firstVolume, first.volumes, first.name);
    const unsigned secondIndex =
        requireVolumeIndex(request.secondVolume, second.volumes, second.name);
    const PairTask pair{first.name, second.name, first.volumes,   second.volumes,
                        firstIndex, secondIndex, first.voxelSize, false};
    return estimatePair(
        pair, request, maps, log,
        [&](const Correction& forward, const Correction& reverse, EstimateResult& result) {
            forward.correctAll(first.volumes);
            reverse.correctAll(second.volumes);
            result.firstCorrected = std::move(first.volumes);
            result.secondCorrected = std::move(second.volumes);
        });
}

namespace {

// The request's projects as series, each read, corrected and saved as its
// corrected copy volume by volume when its turn comes, so that not even one
// project is in memory whole.
class ProjectSeries : public SeriesStore {
  public:
    explicit ProjectSeries(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            if (namesProject(path)) {
                paths_.push_back(path);
            }
        }
    }
    std::size_t count() const override { return paths_.size(); }
    std::string name(std::size_t index) const override { return paths_[index]; }
    std::optional<SeriesShape> open(std::size_t index) override {
        project_.emplace(openProject(paths_[index], ProjectData::HeaderOnly));
        volumes_.emplace(*project_);
        return SeriesShape{volumes_->volumeCount(), volumes_->extents()};
    }
    void correct(std::size_t index, const Correction& correction,
                 const SeriesProgress& progress) override {
        const std::string copy = correctProjectSeries(correction, *project_, *volumes_, progress);
        volumes_.reset();
        project_.reset();
        result.corrected.push_back(paths_[index]);
        result.written.push_back(copy);
        result.written.push_back(dataFileName(copy));
    }

    ApplyResult result;

  private:
    std::vector<std::string> paths_;
    std::optional<Project> project_;
    std::optional<ProjectVolumeReader> volumes_;
};

}  // namespace

std::vector<Volume<float>> SeriesStore::read(std::size_t) {
    throw std::logic_error("this store corrects its series volume by volume");
}

void SeriesStore::write(std::size_t, std::vector<Volume<float>>) {
    throw std::logic_error("this store corrects its series volume by volume");
}

std::optional<SeriesShape> SeriesStore::open(std::size_t) {
    return std::nullopt;
}

void SeriesStore::correct(std::size_t, const Correction&, const SeriesProgress&) {
    throw std::logic_error("this store gives its series whole");
}

// The series before a failing one stay corrected.
void runApply(const ApplyRequest& request, MapStore& maps, SeriesStore& series, TNKTLog& log,
              const ApplyProgress& progress) {
    const parallel::ThreadLimit threads(request.threads);
    log << "Loading VDM...";
    log.flush();
    const Volume<float> map = maps.load(request.map);
    const Correction correction(map, {request.phaseEncoding, request.jacobian});

    log << "Applying VDM...";
    log.flush();
    for (std::size_t index = 0; index < series.count(); ++index) {
        const std::string name = series.name(index);
        // The series must match the map as it is stored, in their own orientation.
        if (const std::optional<SeriesShape> shape = series.open(index)) {
            if (shape->volumes == 0) {
                throw EmptyProjectError(name);
            }
            if (shape->extents != correction.extents()) {
                throw DimensionMismatch();
            }
            series.correct(index, correction, [&](int done, int total) {
                if (progress) {
                    progress(name, done, total);
                }
            });
            continue;
        }
        std::vector<Volume<float>> volumes = series.read(index);
        requireVolumes(volumes, name);
        if (volumes.front().dimensions() != correction.extents()) {
            throw DimensionMismatch();
        }
        correction.correctAll(volumes);
        series.write(index, std::move(volumes));
    }

    log << "Done.";
    log.flush();
}

ApplyResult runApply(const ApplyRequest& request, MapStore& maps, TNKTLog& log,
                     const ApplyProgress& progress) {
    ProjectSeries projects(request.projects);
    runApply(request, maps, projects, log, progress);
    return std::move(projects.result);
}
