// The NIfTI route of estimate and apply; see nifti_route.h.
#include "nifti_route.h"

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
    readoutTime_ = resolveReadoutTime(firstSidecar, secondSidecar, request.readoutTime);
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
    };
    const Result results[] = {
        {first_, request_.first, firstForward ? forwardProject_ : reverseProject_},
        {second_, request_.second, firstForward ? reverseProject_ : forwardProject_},
    };
    const std::string axis = axisName(encoding_.first.axis);
    std::vector<std::string> written;
    for (const Result& result : results) {
        const std::string stem = niftiStem(result.input);
        const Volume<float> map = readMapFile(vdm_filename(result.project));
        written.push_back(
            writeLike(result.image, {map}, Values::Quantity, "Pendra VDM, voxels along " + axis,
                      outputPath(request_.outputFolder, result.input, stem + "_vdm.nii.gz")));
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
        writeFieldmapSidecar(sidecar, request_.intendedFor);
        written.push_back(sidecar);
    }
    return written;
}

NiftiApply::NiftiApply(const NiftiApplyRequest& request) : request_(request) {
    std::optional<char> axis = request.statedAxis;
    std::string axisSource = "the phase encoding given";
    std::optional<NiftiImage> reference;
    for (std::size_t i = 0; i < request.images.size(); ++i) {
        const std::string& path = request.images[i];
        NiftiImage image = NiftiImage::read(path);
        if (const std::optional<Sidecar> sidecar = readSidecar(sidecarPathOf(path));
            sidecar && sidecar->phaseEncoding) {
            const char own = sidecar->phaseEncoding->axis;
            if (axis && *axis != own) {
                throw std::runtime_error(axisSource + " (along " + axisName(*axis) + ") and " +
                                         sidecar->path + " (along " + axisName(own) +
                                         ") disagree: one map corrects along one axis");
            }
            if (!axis) {
                axis = own;
                axisSource = sidecar->path;
            }
        }
        if (reference) {
            const std::string difference = gridDifference(*reference, image);
            if (!difference.empty()) {
                throw std::runtime_error(difference);
            }
        }
        projects_.push_back(folder_.file("image" + std::to_string(i) + ".fmr"));
        writeImageAsProject(image, projects_.back());
        if (!reference) {
            reference.emplace(std::move(image));
        }
    }
    axis_ = axis.value_or('j');
    extents_ = reference ? reference->extents() : glm::ivec3(0);
    if (isNiftiPath(request.map)) {
        const NiftiImage map = NiftiImage::read(request.map);
        if (map.volumeCount() != 1) {
            throw std::runtime_error(request.map + ": a map has one volume, this one has " +
                                     std::to_string(map.volumeCount()));
        }
        if (reference) {
            const std::string difference = gridDifference(map, *reference);
            if (!difference.empty()) {
                throw std::runtime_error(difference);
            }
        }
        mapFile_ = folder_.file("map_vdm.map");
        writeMapFile(mapFile_, map.volume(0));
    } else {
        mapFile_ = request.map;
    }
    makeFolder(request.outputFolder);
}

std::vector<std::string> NiftiApply::writeResults() const {
    std::vector<std::string> written;
    for (std::size_t i = 0; i < request_.images.size(); ++i) {
        const std::string& input = request_.images[i];
        const NiftiImage image = NiftiImage::read(input);
        written.push_back(
            writeLike(image, readProjectVolumes(undist_filename(projects_[i])), Values::Intensities,
                      std::string(),
                      outputPath(request_.outputFolder, input,
                                 niftiStem(input) + "_undist" + niftiExtensionOf(input))));
    }
    return written;
}

}  // namespace pendra
