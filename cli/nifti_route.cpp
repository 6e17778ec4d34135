// The NIfTI route of estimate and apply; see nifti_route.h.
#include "nifti_route.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "nifti_conversion.h"
#include "outputnames.h"

namespace pendra {
namespace {

std::string niftiExtensionOf(const std::string& path) {
    const std::string gz = ".nii.gz";
    const bool compressed =
        path.size() > gz.size() && path.compare(path.size() - gz.size(), gz.size(), gz) == 0;
    return compressed ? ".nii.gz" : ".nii";
}

void makeFolder(const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
        throw std::runtime_error("Cannot make the output folder " + folder +
                                 (error ? ": " + error.message() : std::string()));
    }
}

void checkVolume(const NiftiImage& image, int index) {
    if (index < 0 || index >= image.volumeCount()) {
        throw std::runtime_error("Cannot use volume " + std::to_string(index) + " of file " +
                                 image.path() + ", which has only " +
                                 std::to_string(image.volumeCount()) + " volumes.");
    }
}

// The image as a project of all its volumes, or of the one volume used.
void writeProject(const NiftiImage& image, const std::string& project, bool allVolumes,
                  int volume) {
    if (allVolumes || image.volumeCount() == 1) {
        writeImageAsProject(image, project);
        return;
    }
    NiftiImage single = NiftiImage::like(image, 1, kNiftiFloat32);
    single.setVolume(0, image.volume(volume));
    writeImageAsProject(single, project);
}

std::string axisName(char axis) {
    return std::string(1, axis);
}

}  // namespace

std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name) {
    const std::filesystem::path directory =
        folder.empty() ? std::filesystem::path(input).parent_path() : std::filesystem::path(folder);
    return (directory / name).string();
}

NiftiEstimate::NiftiEstimate(const NiftiEstimateRequest& request)
    : request_(request),
      first_(NiftiImage::read(request.first)),
      second_(NiftiImage::read(request.second)) {
    const std::optional<Sidecar> firstSidecar = readSidecar(sidecarPathOf(request.first));
    const std::optional<Sidecar> secondSidecar = readSidecar(sidecarPathOf(request.second));
    encoding_ = resolvePairEncoding(request.first, firstSidecar, request.second, secondSidecar,
                                    request.statedEncoding);
    if (!request.statedEncoding) {
        // The sidecar that gave the pair's axis, against each header.
        const std::optional<Sidecar>& source =
            firstSidecar && firstSidecar->phaseEncoding ? firstSidecar : secondSidecar;
        for (const NiftiImage* image : {&first_, &second_}) {
            const std::string refusal =
                dimInfoDisagreement(image->path(), source->path, *source->phaseEncoding,
                                    dimInfoAxis(image->header().phase_dim));
            if (!refusal.empty()) {
                throw std::runtime_error(refusal);
            }
        }
    }
    const char axis = encoding_.first.axis;
    const int length = axis == 'i' ? first_.extents().x : first_.extents().y;
    const auto timeOf = [&](const std::optional<Sidecar>& sidecar) {
        return sidecar ? readoutTimeOf(*sidecar, length) : std::nullopt;
    };
    readoutTime_ =
        resolveReadoutTime(timeOf(firstSidecar), timeOf(secondSidecar), request.readoutTime);
    if (!readoutTime_) {
        noFieldMapReason_ =
            "no field map in Hz is written: the total readout time of the pair is "
            "unknown (" +
            request.first + ": " + noReadoutTimeReason(request.first, firstSidecar) + "; " +
            request.second + ": " + noReadoutTimeReason(request.second, secondSidecar) +
            "); give --readout-time SECONDS";
    }
    b0FieldIdentifier_ = b0FieldIdentifierOf(request.first, firstSidecar, secondSidecar);
    const std::string difference = gridDifference(first_, second_);
    if (!difference.empty()) {
        throw std::runtime_error(difference);
    }
    checkVolume(first_, request.firstVolume);
    checkVolume(second_, request.secondVolume);
    const std::string firstMap =
        outputPath(request.outputFolder, request.first, niftiStem(request.first) + "_vdm.nii.gz");
    const std::string secondMap =
        outputPath(request.outputFolder, request.second, niftiStem(request.second) + "_vdm.nii.gz");
    if (firstMap == secondMap) {
        throw std::runtime_error(request.first + " and " + request.second +
                                 " would write the same files (" + firstMap + ")");
    }
    makeFolder(request.outputFolder);

    const bool firstForward = encoding_.firstIsForward();
    const NiftiImage& forward = firstForward ? first_ : second_;
    const NiftiImage& reverse = firstForward ? second_ : first_;
    const int forwardIndex = firstForward ? request.firstVolume : request.secondVolume;
    const int reverseIndex = firstForward ? request.secondVolume : request.firstVolume;
    forwardProject_ = folder_.file("forward.fmr");
    reverseProject_ = folder_.file("reverse.fmr");
    writeProject(forward, forwardProject_, request.apply, forwardIndex);
    writeProject(reverse, reverseProject_, request.apply, reverseIndex);
    // Without --apply only the volume used went into each project.
    forwardVolume_ = request.apply ? forwardIndex : 0;
    reverseVolume_ = request.apply ? reverseIndex : 0;
}

std::vector<std::string> NiftiEstimate::writeResults() const {
    const bool firstForward = encoding_.firstIsForward();
    struct Result {
        const NiftiImage& image;
        const std::string& input;
        const std::string& project;
        PhaseEncoding encoding;
    };
    const Result results[] = {
        {first_, request_.first, firstForward ? forwardProject_ : reverseProject_, encoding_.first},
        {second_, request_.second, firstForward ? reverseProject_ : forwardProject_,
         encoding_.first.opposite()},
    };
    const std::string axis = axisName(encoding_.first.axis);
    std::vector<std::string> written;
    for (const Result& result : results) {
        const std::string stem = niftiStem(result.input);
        const Volume<float> map = readMapFile(vdm_filename(result.project));
        written.push_back(
            writeLike(result.image, {map}, Values::Quantity, "Pendra VDM, voxels along " + axis,
                      outputPath(request_.outputFolder, result.input, stem + "_vdm.nii.gz")));
        const std::string sidecar =
            outputPath(request_.outputFolder, result.input, stem + "_vdm.json");
        writeVoxelMapSidecar(sidecar, result.encoding, readoutTime_, b0FieldIdentifier_);
        written.push_back(sidecar);
        if (request_.displacementField) {
            written.push_back(writeDisplacementField(
                result.image, map, encoding_.first.axis,
                outputPath(request_.outputFolder, result.input, stem + "_displacement.nii.gz")));
        }
        if (request_.derivative) {
            written.push_back(writeLike(
                result.image, {readMapFile(vdmderiv_filename(result.project))}, Values::Quantity,
                "Pendra VDM derivative along " + axis,
                outputPath(request_.outputFolder, result.input, stem + "_vdmderiv.nii.gz")));
        }
    }
    if (request_.apply) {
        for (const Result& result : results) {
            written.push_back(writeLike(
                result.image, readProjectVolumes(undist_filename(result.project)),
                Values::Intensities, std::string(),
                outputPath(request_.outputFolder, result.input,
                           niftiStem(result.input) + "_undist" + niftiExtensionOf(result.input))));
        }
    }
    if (readoutTime_) {
        const std::string stem = niftiStem(request_.first);
        const Volume<float> field =
            fieldInHz(readMapFile(vdm_filename(forwardProject_)), *readoutTime_);
        written.push_back(writeLike(
            first_, {field}, Values::Quantity, "Pendra B0 field, Hz",
            outputPath(request_.outputFolder, request_.first, stem + "_fieldmap.nii.gz")));
        const std::string sidecar =
            outputPath(request_.outputFolder, request_.first, stem + "_fieldmap.json");
        writeFieldmapSidecar(sidecar, b0FieldIdentifier_, encoding_.first.axis,
                             request_.intendedFor);
        written.push_back(sidecar);
    }
    return written;
}

std::vector<std::string> NiftiEstimate::possibleResults() const {
    std::vector<std::string> files;
    for (const std::string& input : {request_.first, request_.second}) {
        const std::string stem = niftiStem(input);
        for (const char* name :
             {"_vdm.nii.gz", "_vdm.json", "_vdmderiv.nii.gz", "_displacement.nii.gz", "_undist.nii",
              "_undist.nii.gz", "_fieldmap.nii.gz", "_fieldmap.json"}) {
            files.push_back(outputPath(request_.outputFolder, input, stem + name));
        }
    }
    return files;
}

namespace {

// The map's values: one volume of a NIfTI map on the grid of reference, or
// a map file of the reference's extents.
Volume<float> mapValues(const std::string& path, const NiftiImage& reference) {
    if (!isNiftiPath(path)) {
        Volume<float> map = readMapFile(path);
        if (map.dimensions() != reference.extents()) {
            const glm::ivec3 m = map.dimensions(), r = reference.extents();
            throw std::runtime_error(path + " is " + std::to_string(m.x) + " x " +
                                     std::to_string(m.y) + " x " + std::to_string(m.z) + ", " +
                                     reference.path() + " " + std::to_string(r.x) + " x " +
                                     std::to_string(r.y) + " x " + std::to_string(r.z) + " voxels");
        }
        return map;
    }
    const NiftiImage map = NiftiImage::read(path);
    if (map.volumeCount() != 1) {
        throw std::runtime_error(path + ": a map has one volume, this one has " +
                                 std::to_string(map.volumeCount()));
    }
    const std::string difference = gridDifference(map, reference);
    if (!difference.empty()) {
        throw std::runtime_error(difference);
    }
    return map.volume(0);
}

bool sameValues(const Volume<float>& a, const Volume<float>& b) {
    return a.dimensions() == b.dimensions() && std::equal(a.data(), a.data() + a.size(), b.data());
}

}  // namespace

NiftiApply::NiftiApply(const NiftiApplyRequest& request) : request_(request) {
    const MapDescription map = describeMap(request.map);
    std::optional<Volume<float>> values;
    std::vector<Volume<float>> groupMaps;
    for (std::size_t i = 0; i < request.images.size(); ++i) {
        const std::string& path = request.images[i];
        const NiftiImage image = NiftiImage::read(path);
        if (!values) {
            values = mapValues(request.map, image);
            extents_ = image.extents();
        } else if (isNiftiPath(request.map)) {
            const std::string difference = gridDifference(NiftiImage::read(request.map), image);
            if (!difference.empty()) {
                throw std::runtime_error(difference);
            }
        } else if (image.extents() != extents_) {
            mapValues(request.map, image);
        }
        const SeriesAcquisition series =
            describeSeries(path, readSidecar(sidecarPathOf(path)),
                           dimInfoAxis(image.header().phase_dim), image.extents(), request.stated);
        SeriesCorrection correction = correctionFor(map, *values, series);
        projects_.push_back(folder_.file("image" + std::to_string(i) + ".fmr"));
        writeImageAsProject(image, projects_.back());
        // Series acquired alike share one map file and one run of the task.
        std::size_t group = 0;
        while (group < groups_.size() && !(groups_[group].alongX == (correction.axis == 'i') &&
                                           sameValues(groupMaps[group], correction.map))) {
            ++group;
        }
        if (group == groups_.size()) {
            groups_.push_back({folder_.file("map" + std::to_string(group) + "_vdm.map"),
                               correction.axis == 'i',
                               {}});
            writeMapFile(groups_.back().mapFile, correction.map);
            groupMaps.push_back(std::move(correction.map));
        }
        groups_[group].projects.push_back(projects_.back());
    }
    makeFolder(request.outputFolder);
}

std::vector<std::string> NiftiApply::results() const {
    std::vector<std::string> files;
    for (const std::string& input : request_.images) {
        files.push_back(outputPath(request_.outputFolder, input,
                                   niftiStem(input) + "_undist" + niftiExtensionOf(input)));
    }
    return files;
}

std::vector<std::string> NiftiApply::writeResults() const {
    std::vector<std::string> written;
    const std::vector<std::string> outputs = results();
    for (std::size_t i = 0; i < request_.images.size(); ++i) {
        const NiftiImage image = NiftiImage::read(request_.images[i]);
        written.push_back(writeLike(image, readProjectVolumes(undist_filename(projects_[i])),
                                    Values::Intensities, std::string(), outputs[i]));
    }
    return written;
}

ProjectFieldApply::ProjectFieldApply(const std::string& field,
                                     const std::vector<std::string>& projects,
                                     const StatedAcquisition& stated) {
    const MapDescription map = describeMap(field);
    if (map.kind != MapKind::FieldInHz) {
        throw std::runtime_error(
            "a NIfTI map in voxels corrects NIfTI images; for projects give a map file (.map), or "
            "a field map in Hz (its sidecar giving \"Units\": \"Hz\") with --pe and "
            "--readout-time");
    }
    const NiftiImage image = NiftiImage::read(field);
    if (image.volumeCount() != 1) {
        throw std::runtime_error(field + ": a map has one volume, this one has " +
                                 std::to_string(image.volumeCount()));
    }
    // Projects have no sidecars: what is stated holds for all of them, and
    // the task itself compares their extents with the map's.
    SeriesAcquisition series =
        describeSeries(projects.front(), std::nullopt, std::nullopt, image.extents(), stated);
    series.path = projects.size() == 1 ? projects.front() : "the projects";
    series.encodingUnknown = "a project has no sidecar";
    series.readoutTimeUnknown = "a project has no sidecar";
    const SeriesCorrection correction = correctionFor(map, image.volume(0), series);
    alongX_ = correction.axis == 'i';
    mapFile_ = folder_.file("field_vdm.map");
    writeMapFile(mapFile_, correction.map);
}

}  // namespace pendra
