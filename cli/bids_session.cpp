// One session of pendra bids; see bids_session.h.
#include "bids_session.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "commands.h"
#include "correction.h"
#include "estimate_arguments.h"
#include "figures.h"
#include "local_engine.h"
#include "log_summary.h"
#include "nifti_conversion.h"
#include "nifti_route.h"
#include "nifti_stream.h"
#include "orientation.h"
#include "png_codec.h"
#include "readout_time.h"
#include "report_files.h"
#include "similarity.h"
#include "slices.h"
#include "unfinishedfiles.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

// The radius of the sphere on which rotations count as movement, as the
// framewise displacement takes it.
constexpr double kHeadRadiusMm = 50.0;

// The part of the reference's top above which a voxel counts as head.
constexpr float kHeadFraction = 0.25f;

// The b-value below which a diffusion volume counts as unweighted.
constexpr double kUnweightedB = 50.0;

// The volume a field map is estimated from: the first, or for diffusion
// series the first unweighted one (by the .bval file that applies).
int volumeToUse(const BidsDataset& dataset, const BidsImage& image) {
    if (image.datatype != BidsDatatype::Dwi) {
        return 0;
    }
    const std::optional<std::string> bval = dataset.companionOf(image.relative, ".bval");
    if (!bval) {
        return 0;
    }
    std::ifstream in(*bval);
    double b = 0.0;
    for (int index = 0; in >> b; ++index) {
        if (b <= kUnweightedB) {
            return index;
        }
    }
    return 0;
}

int extentAlong(const NiftiImage& image, char axis) {
    return axis == 'i' ? image.extents().x : image.extents().y;
}

// The readout time of an image from its metadata (every sidecar that
// applies to it), in any of the forms apply takes; the image's header gives
// its extent along the phase-encoding axis for the forms that need it.
std::optional<double> readoutTime(const BidsImage& image) {
    const Sidecar sidecar = sidecarFromJson(image.metadata, image.relative + "'s sidecars");
    const int extent = sidecar.totalReadoutTime ? 0
                                                : extentAlong(NiftiImage::readHeader(image.path),
                                                              image.phaseEncoding->axis);
    const std::optional<ReadoutTime> time = readoutTimeOf(sidecar, extent);
    return time ? std::optional<double>(time->seconds) : std::nullopt;
}

std::string plainSeconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The last message box of a failed task, or a sentence saying so.
std::string failureOf(const TaskOutcome& outcome, const std::string& what) {
    if (!outcome.messageBoxes.empty()) {
        return what + " failed: " + outcome.messageBoxes.back();
    }
    if (!outcome.hostMessages.empty()) {
        return what + " failed: " + outcome.hostMessages.back();
    }
    return what + " failed";
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write " + path);
    }
}

void copyFile(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) {
        throw std::runtime_error("Cannot copy " + from + " to " + to + ": " + error.message());
    }
}

// Slices of the participant page's mosaics.
constexpr int kFigureSlices = 8;

// A volume of the image as the report draws it: anterior up by the image's
// transform.
report::Volume3 drawn(const Volume<float>& volume, const NiftiImage& image) {
    const glm::dvec3 voxel = image.voxelSizeInMillimetres();
    report::Volume3 out = reportVolume(
        volume,
        {voxel.x > 0 ? voxel.x : 1.0, voxel.y > 0 ? voxel.y : 1.0, voxel.z > 0 ? voxel.z : 1.0});
    if (const std::optional<AxisSteps> axes = axisStepsOf(image)) {
        out = report::reoriented(out, report::orientationOf(*axes));
    }
    return out;
}

void writePicture(const std::string& path, const report::Picture& picture) {
    writeText(path, report::encodePng(picture));
}

}  // namespace

bool sessionFinished(const std::string& outputRoot, const SessionPlan& plan) {
    const std::optional<SessionRecord> record =
        readRecord((fs::path(outputRoot) / recordPath(plan)).string());
    if (!record) {
        return false;
    }
    for (const std::string& file : record->files) {
        std::error_code error;
        if (!fs::is_regular_file(fs::path(outputRoot) / file, error)) {
            return false;
        }
    }
    return true;
}

BidsSession::BidsSession(const BidsDataset& dataset, const std::string& outputRoot,
                         std::optional<std::string> workRoot, std::optional<int> threads)
    : dataset_(dataset),
      outputRoot_(outputRoot),
      workRoot_(std::move(workRoot)),
      threads_(threads),
      runner_(std::nullopt, threads, log_, log_) {}

FieldFigures BidsSession::estimateField(const SessionPlan& plan, const FieldPlan& field,
                                        const StagingFolder& staging, const std::string& work,
                                        SessionRecord& record,
                                        std::vector<std::string>& uncorrectable) {
    // path in the work folder, its folders made.
    const auto workFile = [&](const std::string& relative) {
        const fs::path path = fs::path(work) / relative;
        const auto held = unfinished::hold();
        fs::create_directories(path.parent_path());
        return path.string();
    };
    const std::string label = fieldLabel(field.identifier);
    const std::optional<double> firstTime = readoutTime(field.first);
    const std::optional<double> secondTime = readoutTime(field.second);
    if (!firstTime && !secondTime) {
        throw std::runtime_error("no TotalReadoutTime or EffectiveEchoSpacing in the sidecars of " +
                                 field.first.relative + " and " + field.second.relative +
                                 ": the field in Hz cannot be made");
    }
    if (firstTime && secondTime &&
        std::fabs(*firstTime - *secondTime) > 1e-6 * std::max(*firstTime, *secondTime)) {
        throw std::runtime_error(field.first.relative + " and " + field.second.relative +
                                 " have different total readout times (" +
                                 plainSeconds(*firstTime) + " s and " + plainSeconds(*secondTime) +
                                 " s)");
    }
    const double time = firstTime ? *firstTime : *secondTime;

    NiftiEstimateRequest request;
    request.first = field.first.path;
    request.second = field.second.path;
    request.firstVolume = volumeToUse(dataset_, field.first);
    request.secondVolume = volumeToUse(dataset_, field.second);
    request.statedEncoding = field.first.phaseEncoding;
    request.readoutTime = time;
    request.outputFolder = workFile("estimate-" + label + "/");
    const NiftiEstimate nifti(request);

    // pendra estimate's own defaults, its most accurate settings; of a
    // diffusion series only its unweighted volume, as its weighted ones hold
    // another contrast.
    EstimateArguments arguments;
    arguments.oneVolume = field.first.datatype == BidsDatatype::Dwi;
    const EstimateRequest engine = nifti.engineRequest(requestOf(arguments));
    std::optional<EstimateResult> result;
    const TaskRun run = runner_.run([&](TNKTLog& log) {
        MapsInMemory maps;
        result = runEstimate(nifti.images(), engine, maps, log);
    });
    if (run.outcome.failed) {
        throw std::runtime_error(failureOf(run.outcome, "the estimate of " + field.identifier));
    }
    const double seconds = run.seconds;
    nifti.writeResults(*result);
    const std::string fieldFile = outputPath(request.outputFolder, request.first,
                                             niftiStem(request.first) + "_fieldmap.nii.gz");
    const NiftiImage fieldImage = NiftiImage::read(fieldFile);
    const Volume<float> hz = fieldImage.volume(0);

    FieldFigures figures;
    figures.identifier = field.identifier;
    figures.source = describe(field.source);
    figures.first = field.first.relative;
    figures.second = field.second.relative;
    figures.firstEncoding = toString(*field.first.phaseEncoding);
    figures.secondEncoding = toString(*field.second.phaseEncoding);
    // The pair once corrected, and its mean: the field's reference on its
    // grid, as pipelines that take a field map with its magnitude read it.
    const auto [forward, reverse] = nifti.reportImages();
    const CorrectionOptions options{engine.phaseEncoding, engine.estimate.jacobian};
    const Volume<float> forwardCorrected = Correction(result->firstMap, options)(forward.volume);
    const Volume<float> reverseCorrected =
        Correction(result->firstMap * -1.0f, options)(reverse.volume);
    Volume<float> reference(forwardCorrected.dimensions());
    for (int i = 0; i < reference.size(); ++i) {
        reference.data()[i] = 0.5f * (forwardCorrected.data()[i] + reverseCorrected.data()[i]);
    }
    writeLike(fieldImage, {reference}, Values::Quantity, "Pendra corrected EPI reference",
              staging.file("tree/" + fieldReferencePath(plan, field)));

    // The figures inside the head (the reference brighter than a quarter of
    // its top), where the field means something: its range, and how well the
    // corrected pair agrees, the same measure whichever estimate ran.
    const std::vector<float> values(reference.data(), reference.data() + reference.size());
    const float threshold = kHeadFraction * report::percentile(values, 99.5);
    std::vector<std::uint8_t> head(values.size(), 0);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > threshold && std::isfinite(hz.data()[i])) {
            head[i] = 1;
            low = std::min(low, static_cast<double>(hz.data()[i]));
            high = std::max(high, static_cast<double>(hz.data()[i]));
        }
    }
    if (result->reliability) {
        figures.reliable = result->reliability->reliable;
        if (!result->reliability->reliable) {
            record.notes.push_back("field map " + field.identifier +
                                   " is unreliable: " + result->reliability->reason);
        }
    }
    if (result->motion) {
        // The head motion between the pair, as its framewise displacement
        // (translations plus rotations as arcs on a sphere of 50 mm).
        const RigidMotion& motion = *result->motion;
        const double radians = std::acos(-1.0) / 180.0;
        figures.motion = std::fabs(motion.translation.x) + std::fabs(motion.translation.y) +
                         std::fabs(motion.translation.z) +
                         kHeadRadiusMm * radians *
                             (std::fabs(motion.rotation.x) + std::fabs(motion.rotation.y) +
                              std::fabs(motion.rotation.z));
        const std::string moved = reverse.path;
        moveFile(outputPath(request.outputFolder, moved, niftiStem(moved) + "_motion.json"),
                 staging.file("tree/" + motionPath(plan, field)));
    }
    if (low <= high) {
        figures.fieldLowHz = low;
        figures.fieldHighHz = high;
        figures.finalNcc =
            correlation(std::vector<float>(forwardCorrected.data(),
                                           forwardCorrected.data() + forwardCorrected.size()),
                        std::vector<float>(reverseCorrected.data(),
                                           reverseCorrected.data() + reverseCorrected.size()),
                        head);
    }

    // The quality report of the estimate, on the images it read.
    {
        EstimateReportRequest page;
        page.command = "pendra bids";
        page.ap = forward;
        page.pa = reverse;
        page.map = result->firstMap;
        page.phaseEncoding = engine.phaseEncoding;
        page.jacobian = engine.estimate.jacobian;
        page.readoutSeconds = time;
        page.figures = summaryOf(result->figures);
        page.parameters = reportParameters(engine);
        page.parameters.push_back({"Found by", describe(field.source)});
        page.parameters.push_back({"B0FieldIdentifier", field.identifier});
        page.timing = {{"Estimate task (wall clock)", pendra::secondsText(seconds)}};
        writeEstimateReport(page, staging.file("tree/" + fieldReportPath(plan, field)));
    }

    // Each series corrected with the field at its own readout time and
    // polarity: the map of a series is the field times its readout time,
    // towards higher i or j for i and j, the other way for i- and j-.
    std::vector<BidsImage> corrected;
    int applied = 0;
    // Every series the field map was found for must be corrected; one that
    // cannot be fails the session (run()), so that it does not look
    // finished, while the field map and what else was made are kept.
    // Messages name the field map as the derivative dataset holds it, never
    // the staging folder.
    const std::string fieldName = (fs::path(outputRoot_) / fieldmapPath(plan, field)).string();
    std::optional<Sidecar> fieldSidecar = readSidecar(sidecarPathOf(fieldFile));
    if (fieldSidecar) {
        fieldSidecar->path = sidecarOf(fieldName);
    }
    for (const BidsImage& target : field.targets) {
        if (target.phaseEncoding->axis != field.first.phaseEncoding->axis) {
            uncorrectable.push_back(target.relative +
                                    " cannot be corrected: its phase encoding lies along another "
                                    "axis than field map " +
                                    field.identifier + "'s");
            continue;
        }
        const std::optional<double> targetTime = readoutTime(target);
        if (!targetTime) {
            uncorrectable.push_back(target.relative +
                                    " cannot be corrected: no TotalReadoutTime or "
                                    "EffectiveEchoSpacing in its sidecars");
            continue;
        }
        // The field in Hz itself, with its sidecar (Units Hz): apply makes
        // each series' map from it and the series' phase encoding and readout
        // time, given here as its sidecars say them, inherited ones too, and
        // carries it onto the series' grid when the series lies on another.
        const std::string folder = "apply-" + label + "-" + std::to_string(applied++) + "/";
        NiftiApplyRequest applyRequest;
        applyRequest.map = fieldName;
        applyRequest.givenMapSidecar = fieldSidecar;
        applyRequest.images = {target.path};
        applyRequest.stated.encoding = *target.phaseEncoding;
        applyRequest.stated.readoutTime = *targetTime;
        applyRequest.outputFolder = workFile(folder + "out/");
        std::optional<NiftiApply> apply;
        try {
            apply.emplace(applyRequest, std::vector<std::optional<NiftiImage>>{},
                          NiftiImage::read(fieldFile));
        } catch (const std::runtime_error& problem) {
            uncorrectable.push_back(target.relative + " cannot be corrected: " + problem.what());
            continue;
        }
        std::vector<std::string> written;
        const TaskRun correction = runner_.run(
            [&](TNKTLog& log) { written = apply->run(true, threads_.value_or(0), log); });
        if (correction.outcome.failed) {
            uncorrectable.push_back(
                failureOf(correction.outcome, "the correction of " + target.relative));
            continue;
        }
        const std::string derivative = correctedPath(target);
        {
            // The middle volume alone is read of each.
            const NiftiImage before = NiftiImage::readHeader(target.path);
            const NiftiImage after = NiftiImage::readHeader(written.front());
            const int middle = before.volumeCount() / 2;
            writePicture(staging.file("tree/" + correctedFigurePath(plan, target)),
                         report::beforeAfterFigure(
                             drawn(readNiftiVolumes(target.path, {middle}).front(), before),
                             drawn(readNiftiVolumes(written.front(), {middle}).front(), after),
                             kFigureSlices));
        }
        moveFile(written.front(), staging.file("tree/" + derivative));
        writeText(staging.file("tree/" + sidecarOf(derivative)),
                  correctedSidecar(target, fieldmapPath(plan, field)));
        if (target.datatype == BidsDatatype::Dwi) {
            const std::string sidecar = sidecarOf(derivative);
            const std::string stem = sidecar.substr(0, sidecar.size() - 5);
            for (const std::string extension : {".bval", ".bvec"}) {
                const std::optional<std::string> companion =
                    dataset_.companionOf(target.relative, extension);
                if (companion) {
                    copyFile(*companion, staging.file("tree/" + stem + extension));
                }
            }
        }
        figures.corrected.push_back(derivative);
        corrected.push_back(target);
    }

    {
        const NiftiImage first = NiftiImage::read(request.first);
        writePicture(
            staging.file("tree/" + fieldmapFigurePath(plan, field)),
            report::fieldFigure(drawn(hz, fieldImage),
                                drawn(first.volume(request.firstVolume), first), kFigureSlices));
    }
    const std::string fieldmap = fieldmapPath(plan, field);
    moveFile(fieldFile, staging.file("tree/" + fieldmap));
    writeText(staging.file("tree/" + sidecarOf(fieldmap)), fieldmapSidecar(plan, field, corrected));
    return figures;
}

namespace {

// A session's folder in the work folder, removed with what it holds.
class WorkFolder {
  public:
    WorkFolder(const std::string& root, const std::string& name)
        : path_((fs::path(root) / (name + "-" + std::to_string(getpid()))).string()) {
        const auto held = unfinished::hold();
        listing_ = unfinished::add(path_, unfinished::PathKind::Tree);
        fs::create_directories(path_);
    }
    ~WorkFolder() {
        const auto held = unfinished::hold();
        std::error_code error;
        fs::remove_all(path_, error);
        unfinished::drop(listing_);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::uint64_t listing_ = 0;  // its place among the unfinished files
};

}  // namespace

SessionRecord BidsSession::run(const SessionPlan& plan) {
    const StagingFolder staging(outputRoot_, plan);
    std::optional<WorkFolder> own;
    if (workRoot_) {
        own.emplace(*workRoot_, plan.prefix());
    }
    const std::string work = own ? own->path() : staging.file("work/");
    log_.str(std::string());
    SessionRecord record;
    record.participant = plan.participant;
    record.session = plan.session;
    record.notes = plan.notes;
    std::vector<std::string> uncorrectable;
    for (const FieldPlan& field : plan.fields) {
        log_ << "Field map " << field.identifier << " (" << describe(field.source)
             << "): " << field.first.relative << " and " << field.second.relative << '\n';
        record.fields.push_back(estimateField(plan, field, staging, work, record, uncorrectable));
    }
    for (const std::string& note : record.notes) {
        log_ << note << '\n';
    }
    for (const std::string& reason : uncorrectable) {
        log_ << reason << '\n';
    }
    writeText(staging.file("tree/" + logPath(plan)), log_.str());
    if (!uncorrectable.empty()) {
        // The field maps, their reports and the series that were corrected
        // are kept; without its record the session is redone by the next
        // run.
        staging.commitUnfinished(recordPath(plan));
        std::string reasons;
        for (const std::string& reason : uncorrectable) {
            reasons += (reasons.empty() ? "" : "; ") + reason;
        }
        throw std::runtime_error(reasons);
    }
    record.files = staging.commit(record, recordPath(plan));
    return record;
}

}  // namespace pendra
