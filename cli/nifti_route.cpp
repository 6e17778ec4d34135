// The NIfTI route of estimate and apply; see nifti_route.h.
#include "nifti_route.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "estimatequality.h"
#include "local_engine.h"
#include "nifti_conversion.h"
#include "nifti_series.h"
#include "report_files.h"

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

std::string axisName(char axis) {
    return std::string(1, axis);
}

char axisLetter(PhaseEncodingAxis axis) {
    return axis == PhaseEncodingAxis::X ? 'i' : 'j';
}

// The voxel size as a project header made from the image would hold it: in
// single precision, the slices without a gap.
glm::dvec3 projectVoxelSize(const NiftiImage& image) {
    const glm::dvec3 size = image.voxelSizeInMillimetres();
    const float sliceDistance = static_cast<float>(size.z) + 0.0f;
    return glm::dvec3(static_cast<double>(static_cast<float>(size.x)),
                      static_cast<double>(static_cast<float>(size.y)),
                      static_cast<double>(sliceDistance));
}

// Every volume of the image, or only the one used.
std::vector<Volume<float>> volumesOf(const NiftiImage& image, bool allVolumes, int volume) {
    std::vector<Volume<float>> volumes;
    if (!allVolumes) {
        volumes.push_back(image.volume(volume));
        return volumes;
    }
    volumes.reserve(static_cast<std::size_t>(image.volumeCount()));
    for (int t = 0; t < image.volumeCount(); ++t) {
        volumes.push_back(image.volume(t));
    }
    return volumes;
}

NiftiImage imageLike(const NiftiImage& reference, const std::vector<Volume<float>>& volumes,
                     Values kind, const std::string& description) {
    return makeLike(reference, volumes, kind, description);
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
    check(readSidecar(sidecarPathOf(request.first)), readSidecar(sidecarPathOf(request.second)));
}

NiftiEstimate::NiftiEstimate(const NiftiEstimateRequest& request, NiftiImage first,
                             NiftiImage second, const std::optional<Sidecar>& firstSidecar,
                             const std::optional<Sidecar>& secondSidecar)
    : request_(request), first_(std::move(first)), second_(std::move(second)) {
    check(firstSidecar, secondSidecar);
}

void NiftiEstimate::check(const std::optional<Sidecar>& firstSidecar,
                          const std::optional<Sidecar>& secondSidecar) {
    const NiftiEstimateRequest& request = request_;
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
}

PhaseEncodingAxis NiftiEstimate::phaseEncoding() const {
    return encoding_.axis();
}

// Without apply or every volume only the volume used goes to the engine.
EstimateImages NiftiEstimate::images() const {
    const NiftiImage& forward = firstIsForward() ? first_ : second_;
    const NiftiImage& reverse = firstIsForward() ? second_ : first_;
    const int forwardIndex = firstIsForward() ? request_.firstVolume : request_.secondVolume;
    const int reverseIndex = firstIsForward() ? request_.secondVolume : request_.firstVolume;
    const bool all = request_.apply || request_.allVolumes;
    return {{forward.path(), volumesOf(forward, all, forwardIndex), projectVoxelSize(forward)},
            {reverse.path(), volumesOf(reverse, all, reverseIndex), projectVoxelSize(reverse)}};
}

EstimateRequest NiftiEstimate::engineRequest(const EstimateRequest& choices) const {
    EstimateRequest request = choices;
    request.firstProject = firstIsForward() ? request_.first : request_.second;
    request.secondProject = firstIsForward() ? request_.second : request_.first;
    const int forwardIndex = firstIsForward() ? request_.firstVolume : request_.secondVolume;
    const int reverseIndex = firstIsForward() ? request_.secondVolume : request_.firstVolume;
    const bool all = request_.apply || request_.allVolumes;
    request.firstVolume = all ? forwardIndex : 0;
    request.secondVolume = all ? reverseIndex : 0;
    request.phaseEncoding = phaseEncoding();
    request.saveDerivative = request_.derivative;
    request.applyToInput = request_.apply;
    return request;
}

std::pair<ReportImage, ReportImage> NiftiEstimate::reportImages() const {
    const auto imageOf = [](const NiftiImage& image, int index, const PhaseEncoding& encoding) {
        ReportImage shown;
        shown.path = image.path();
        shown.phaseEncoding = toString(encoding);
        shown.axes = axisStepsOf(image);
        shown.kind = "NIfTI";
        shown.volumes = image.volumeCount();
        shown.volumeUsed = index;
        shown.volume = image.volume(index);
        const glm::dvec3 voxel = projectVoxelSize(image);
        shown.voxelMm = {voxel.x, voxel.y, voxel.z};
        return shown;
    };
    ReportImage first = imageOf(first_, request_.firstVolume, encoding_.first);
    ReportImage second = imageOf(second_, request_.secondVolume, encoding_.first.opposite());
    if (firstIsForward()) {
        return {std::move(first), std::move(second)};
    }
    return {std::move(second), std::move(first)};
}

void NiftiEstimate::makeResults(const EstimateResult& result,
                                const std::function<void(NiftiOutput&&)>& sink) const {
    struct Image {
        const NiftiImage& image;
        const std::string& input;
        const Volume<float>& map;
        const Volume<float>& derivative;
        const std::vector<Volume<float>>& corrected;
    };
    const bool forward = firstIsForward();
    const Image images[] = {
        {first_, request_.first, forward ? result.firstMap : result.secondMap,
         forward ? result.firstDerivative : result.secondDerivative,
         forward ? result.firstCorrected : result.secondCorrected},
        {second_, request_.second, forward ? result.secondMap : result.firstMap,
         forward ? result.secondDerivative : result.firstDerivative,
         forward ? result.secondCorrected : result.firstCorrected},
    };
    const std::string axis = axisName(encoding_.first.axis);
    const std::string& folder = request_.outputFolder;
    for (const Image& image : images) {
        const std::string stem = niftiStem(image.input);
        sink({outputPath(folder, image.input, stem + "_vdm.nii.gz"),
              imageLike(image.image, {image.map}, Values::Quantity,
                        "Pendra VDM, voxels along " + axis)});
        if (request_.displacementField) {
            sink({outputPath(folder, image.input, stem + "_displacement.nii.gz"),
                  displacementFieldLike(image.image, image.map, encoding_.first.axis)});
        }
        if (request_.derivative) {
            sink({outputPath(folder, image.input, stem + "_vdmderiv.nii.gz"),
                  imageLike(image.image, {image.derivative}, Values::Quantity,
                            "Pendra VDM derivative along " + axis)});
        }
    }
    if (request_.apply) {
        for (const Image& image : images) {
            sink({outputPath(folder, image.input,
                             niftiStem(image.input) + "_undist" + niftiExtensionOf(image.input)),
                  imageLike(image.image, image.corrected, Values::Intensities, std::string())});
        }
    }
    if (readoutTime_) {
        sink({outputPath(folder, request_.first, niftiStem(request_.first) + "_fieldmap.nii.gz"),
              imageLike(first_, {fieldInHz(result.firstMap, *readoutTime_)}, Values::Quantity,
                        "Pendra B0 field, Hz")});
    }
}

std::vector<std::string> NiftiEstimate::writeResults(const EstimateResult& result) const {
    std::vector<std::string> written;
    makeResults(result, [&written](NiftiOutput&& output) {
        output.image.write(output.path);
        written.push_back(output.path);
    });
    if (readoutTime_) {
        const std::string sidecar = outputPath(request_.outputFolder, request_.first,
                                               niftiStem(request_.first) + "_fieldmap.json");
        writeFieldmapSidecar(sidecar, request_.intendedFor);
        written.push_back(sidecar);
    }
    if (result.motion) {
        // The engine's second image is the reverse one: its head motion
        // relative to the forward image.
        const std::string& moved = firstIsForward() ? request_.second : request_.first;
        const std::string& reference = firstIsForward() ? request_.first : request_.second;
        const std::string path =
            outputPath(request_.outputFolder, moved, niftiStem(moved) + "_motion.json");
        saveMotion(*result.motion, moved, reference, path);
        written.push_back(path);
    }
    return written;
}

NiftiApply::NiftiApply(const NiftiApplyRequest& request,
                       std::vector<std::optional<NiftiImage>> givenImages,
                       std::optional<NiftiImage> givenMap)
    : request_(request), givenImages_(std::move(givenImages)) {
    givenImages_.resize(request.images.size());
    std::optional<char> axis;
    if (request.statedAxis) {
        axis = axisLetter(*request.statedAxis);
    }
    std::string axisSource = "the phase encoding given";
    // The first image, against which the others and the map are checked.
    std::optional<NiftiImage> firstRead;
    const NiftiImage* reference = nullptr;
    for (std::size_t index = 0; index < request.images.size(); ++index) {
        const std::string& path = request.images[index];
        const bool given = givenImages_[index].has_value();
        std::optional<NiftiImage> read;
        // The header is all the checks need; the data is read when the
        // image is corrected.
        if (!given) {
            read.emplace(NiftiImage::readHeader(path));
        }
        const NiftiImage& image = given ? *givenImages_[index] : *read;
        if (const std::optional<Sidecar> sidecar =
                given ? std::nullopt : readSidecar(sidecarPathOf(path));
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
        if (reference != nullptr) {
            const std::string difference = gridDifference(*reference, image);
            if (!difference.empty()) {
                throw std::runtime_error(difference);
            }
        } else if (given) {
            reference = &image;
        } else {
            firstRead = std::move(read);
            reference = &*firstRead;
        }
    }
    axis_ = axis.value_or('j') == 'i' ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
    if (givenMap || isNiftiPath(request.map)) {
        const NiftiImage map = givenMap ? std::move(*givenMap) : NiftiImage::read(request.map);
        if (map.volumeCount() != 1) {
            throw std::runtime_error(request.map + ": a map has one volume, this one has " +
                                     std::to_string(map.volumeCount()));
        }
        if (reference != nullptr) {
            const std::string difference = gridDifference(map, *reference);
            if (!difference.empty()) {
                throw std::runtime_error(difference);
            }
        }
        niftiMap_ = map.volume(0);
    }
    makeFolder(request.outputFolder);
}

Volume<float> NiftiApply::map() const {
    return niftiMap_ ? *niftiMap_ : MapFiles().load(request_.map);
}

std::string NiftiApply::outputOf(const std::string& input) const {
    return outputPath(request_.outputFolder, input,
                      niftiStem(input) + "_undist" + niftiExtensionOf(input));
}

namespace {

// The NIfTI map, or the map file through the map files.
class ApplyMap : public MapStore {
  public:
    explicit ApplyMap(const NiftiApply& nifti) : nifti_(nifti) {}
    Volume<float> load(const std::string&) override { return nifti_.map(); }
    void save(const Volume<float>&, MapRole, const std::string&) override {}

  private:
    const NiftiApply& nifti_;
};

// Each image read when its turn comes (or the one given) and handed on
// corrected at once.
class NiftiSeries : public SeriesStore {
  public:
    NiftiSeries(
        const std::vector<std::string>& names, const std::vector<std::optional<NiftiImage>>& given,
        std::function<void(std::size_t, const NiftiImage&, std::vector<Volume<float>>)> corrected)
        : names_(names), given_(given), corrected_(std::move(corrected)) {}
    std::size_t count() const override { return names_.size(); }
    std::string name(std::size_t index) const override { return names_[index]; }
    std::vector<Volume<float>> read(std::size_t index) override {
        if (given_[index]) {
            return volumesOf(*given_[index], true, 0);
        }
        read_.emplace(NiftiImage::read(names_[index]));
        return volumesOf(*read_, true, 0);
    }
    void write(std::size_t index, std::vector<Volume<float>> volumes) override {
        corrected_(index, given_[index] ? *given_[index] : *read_, std::move(volumes));
        read_.reset();
    }

  protected:
    const std::vector<std::string>& names_;
    const std::vector<std::optional<NiftiImage>>& given_;

  private:
    std::function<void(std::size_t, const NiftiImage&, std::vector<Volume<float>>)> corrected_;
    std::optional<NiftiImage> read_;
};

// Images read from files and written to files, volume by volume
// (nifti_series.h); an image given in memory goes whole as in NiftiSeries.
class NiftiFiles : public NiftiSeries {
  public:
    NiftiFiles(const std::vector<std::string>& names,
               const std::vector<std::optional<NiftiImage>>& given,
               std::function<std::string(const std::string&)> outputOf)
        : NiftiSeries(
              names, given,
              [this](std::size_t index, const NiftiImage& image,
                     std::vector<Volume<float>> corrected) {
                  const std::string path = outputOf_(names_[index]);
                  makeLike(image, corrected, Values::Intensities, std::string()).write(path);
                  written.push_back(path);
              }),
          outputOf_(std::move(outputOf)) {}
    std::optional<SeriesShape> open(std::size_t index) override {
        if (given_[index]) {
            return std::nullopt;
        }
        const NiftiImage header = NiftiImage::readHeader(names_[index]);
        return SeriesShape{header.volumeCount(), header.extents()};
    }
    void correct(std::size_t index, const Correction& correction,
                 const SeriesProgress& progress) override {
        const std::string path = outputOf_(names_[index]);
        correctNiftiSeries(correction, names_[index], path, progress);
        written.push_back(path);
    }

    std::vector<std::string> written;

  private:
    std::function<std::string(const std::string&)> outputOf_;
};

ApplyRequest requestOf(const NiftiApplyRequest& nifti, PhaseEncodingAxis axis, bool useJacobian,
                       int threads) {
    ApplyRequest request;
    request.map = nifti.map;
    request.phaseEncoding = axis;
    request.jacobian = useJacobian;
    request.threads = threads;
    return request;
}

}  // namespace

void NiftiApply::run(bool useJacobian, int threads, TNKTLog& log,
                     const std::function<void(NiftiOutput&&)>& sink) const {
    ApplyMap map(*this);
    NiftiSeries series(
        request_.images, givenImages_,
        [&](std::size_t index, const NiftiImage& image, std::vector<Volume<float>> corrected) {
            sink({outputOf(request_.images[index]),
                  makeLike(image, corrected, Values::Intensities, std::string())});
        });
    runApply(requestOf(request_, axis_, useJacobian, threads), map, series, log);
}

std::vector<std::string> NiftiApply::run(bool useJacobian, int threads, TNKTLog& log,
                                         const ApplyProgress& progress) const {
    ApplyMap map(*this);
    NiftiFiles files(request_.images, givenImages_,
                     [this](const std::string& input) { return outputOf(input); });
    runApply(requestOf(request_, axis_, useJacobian, threads), map, files, log, progress);
    return files.written;
}

std::vector<ReportSeries> NiftiApply::reportSeries() const {
    std::vector<ReportSeries> all;
    for (const std::string& input : request_.images) {
        const NiftiImage before = NiftiImage::read(input);
        const NiftiImage after = NiftiImage::read(outputOf(input));
        ReportSeries series;
        series.path = input;
        series.kind = "NIfTI";
        series.volumes = before.volumeCount();
        const glm::dvec3 voxel = projectVoxelSize(before);
        series.voxelMm = {voxel.x, voxel.y, voxel.z};
        for (int index : firstMiddleLast(series.volumes)) {
            report::SeriesSample sample;
            sample.volume = index;
            sample.before = reportVolume(before.volume(index), series.voxelMm);
            sample.after = reportVolume(after.volume(index), series.voxelMm);
            series.samples.push_back(std::move(sample));
        }
        all.push_back(std::move(series));
    }
    return all;
}

}  // namespace pendra
