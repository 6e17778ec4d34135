// The NIfTI route of estimate and apply; see nifti_route.h.
#include "nifti_route.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "estimatequality.h"
#include "field_resampling.h"
#include "local_engine.h"
#include "nifti_conversion.h"
#include "nifti_series.h"
#include "nifti_stream.h"
#include "report_files.h"
#include "unfinishedfiles.h"

namespace pendra {
namespace {

// Only the exact, lower-case ending ".nii.gz" counts as compressed, and every other path gives
// ".nii". The size must be greater than seven, so compare() never starts before the string's
// beginning and a bare ".nii.gz" without a stem is not taken as compressed.
std::string niftiExtensionOf(const std::string& path) {
    const std::string gz = ".nii.gz";
    const bool compressed =
        path.size() > gz.size() && path.compare(path.size() - gz.size(), gz.size(), gz) == 0;
    return compressed ? ".nii.gz" : ".nii";
}

// An empty folder means that each result goes beside its input (see outputPath), so there is
// nothing to make. A folder that already exists is accepted as it is.
void makeFolder(const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    {
        // The folder may lie in a folder that an interruption removes.
        const auto held = unfinished::hold();
        // The error_code overload reports a failure in error instead of throwing, so that the
        // message below can name the folder. The inner block limits held to this one call.
        std::filesystem::create_directories(folder, error);
    }
    // The second test catches a path that exists but is not a folder, even if no error was set.
    // The message then ends after the folder's name, as there is no reason to append.
    if (error || !std::filesystem::is_directory(folder)) {
        throw std::runtime_error("Cannot make the output folder " + folder +
                                 (error ? ": " + error.message() : std::string()));
    }
}

// Volume indices count from 0, in the request and in the message alike: an image with 3 volumes
// takes 0, 1 and 2, and index 3 is refused.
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

// The voxel size as a project header made from the image would hold it: in
// single precision, the slices without a gap.
glm::dvec3 projectVoxelSize(const NiftiImage& image) {
    // Each size goes from double to float and back, which changes it slightly: 2.4 comes back as
    // about 2.4000001. Code that compares these sizes with the header's own must expect that
    // difference.
    const glm::dvec3 size = image.voxelSizeInMillimetres();
    const float sliceDistance = static_cast<float>(size.z) + 0.0f;
    return glm::dvec3(static_cast<double>(static_cast<float>(size.x)),
                      static_cast<double>(static_cast<float>(size.y)),
                      static_cast<double>(sliceDistance));
}

// Every volume of the image, or only the one used.
std::vector<Volume<float>> volumesOf(const NiftiImage& image, bool allVolumes, int volume) {
    // When a single volume is asked for it lands at position 0 of the result, whatever its index
    // in the image. engineRequest() relies on this when it names the volume to use.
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

// With an empty folder the result goes into the input's own directory: "sub/a.nii" and
// "a_vdm.nii.gz" give "sub/a_vdm.nii.gz". With folder "out" the input's directory is dropped and
// the result is "out/a_vdm.nii.gz", so inputs of equal stem from different directories then share
// one name.
std::string outputPath(const std::string& folder, const std::string& input,
                       const std::string& name) {
    const std::filesystem::path directory =
        folder.empty() ? std::filesystem::path(input).parent_path() : std::filesystem::path(folder);
    return (directory / name).string();
}

// Both images are read whole before check() runs, because it needs their headers, grids and volume
// counts. A failure in either step throws, so an object that exists has passed every check.
NiftiEstimate::NiftiEstimate(const NiftiEstimateRequest& request)
    : request_(request),
      first_(NiftiImage::read(request.first)),
      second_(NiftiImage::read(request.second)) {
    check(readSidecar(sidecarPathOf(request.first)), readSidecar(sidecarPathOf(request.second)));
}

// For images already in memory. The paths in the request are not opened here, but they still name
// the inputs in messages and decide the names and folders of the results.
NiftiEstimate::NiftiEstimate(const NiftiEstimateRequest& request, NiftiImage first,
                             NiftiImage second, const std::optional<Sidecar>& firstSidecar,
                             const std::optional<Sidecar>& secondSidecar)
    : request_(request), first_(std::move(first)), second_(std::move(second)) {
    check(firstSidecar, secondSidecar);
}

// Settles the phase encoding, the readout time and the field identifier that the other methods
// use, and refuses a pair that cannot be worked on. The order matters: the encoding comes first
// because the readout time depends on the number of voxels along its axis.
void NiftiEstimate::check(const std::optional<Sidecar>& firstSidecar,
                          const std::optional<Sidecar>& secondSidecar) {
    const NiftiEstimateRequest& request = request_;
    // A sidecar whose axis a header's dim_info contradicts gives way to the
    // phase encoding stated: the remedy the refusal below names.
    const auto forPair = [&](const std::optional<Sidecar>& sidecar) {
        if (!request.statedEncoding || !sidecar || !sidecar->phaseEncoding) {
            return sidecar;
        }
        // Each sidecar is held against both headers, not just that of its own image, since the
        // pair shares one axis. A header that names no phase axis contradicts nothing.
        for (const NiftiImage* image : {&first_, &second_}) {
            const std::optional<char> axis = dimInfoAxis(image->header().phase_dim);
            if (axis && *axis != sidecar->phaseEncoding->axis) {
                // Only the phase encoding is dropped, and only in a copy. The readout time and the
                // field identifier further down still come from the sidecars as they were given.
                Sidecar overridden = *sidecar;
                overridden.phaseEncoding.reset();
                return std::optional<Sidecar>(overridden);
            }
        }
        return sidecar;
    };
    encoding_ = resolvePairEncoding(request.first, forPair(firstSidecar), request.second,
                                    forPair(secondSidecar), request.statedEncoding);
    if (!request.statedEncoding) {
        // The sidecar that gave the pair's axis, against each header.
        const std::optional<Sidecar>& source =
            firstSidecar && firstSidecar->phaseEncoding ? firstSidecar : secondSidecar;
        // One source is checked against both headers, so a second image whose header names another
        // axis is refused even if the encoding came from the first image's sidecar. An empty text
        // means agreement.
        for (const auto& [image, name] :
             {std::pair<const NiftiImage*, const std::string*>{&first_, &request.first},
              {&second_, &request.second}}) {
            const std::string refusal =
                dimInfoDisagreement(*name, source->path, *source->phaseEncoding,
                                    dimInfoAxis(image->header().phase_dim));
            if (!refusal.empty()) {
                throw std::runtime_error(refusal);
            }
        }
    }
    // The number of voxels along the phase-encoding axis: on a 96 x 64 x 40 grid, 96 for axis 'i'
    // and 64 otherwise. The first image's extents serve for both sidecars; a pair with differing
    // grids is still refused further down.
    const int length = encoding_.first.axis == 'i' ? first_.extents().x : first_.extents().y;
    const auto timeOf = [length](const std::optional<Sidecar>& sidecar) {
        return sidecar ? readoutTimeOf(*sidecar, length) : std::nullopt;
    };
    readoutTime_ =
        resolveReadoutTime(timeOf(firstSidecar), timeOf(secondSidecar), request.readoutTime);
    // An unknown readout time is no failure. The maps in voxels do not need it, so only the field
    // map in Hz is left out, and the text kept here says why for each input.
    if (!readoutTime_) {
        noFieldMapReason_ =
            "no field map in Hz is written: the total readout time of the pair is unknown (" +
            request.first + ": " + noReadoutTimeReason(request.first, firstSidecar) + "; " +
            request.second + ": " + noReadoutTimeReason(request.second, secondSidecar) +
            "); give --readout-time SECONDS";
    }
    b0FieldIdentifier_ = b0FieldIdentifierOf(request.first, firstSidecar, secondSidecar);
    // An empty text means that the grids agree. Later steps count on it: makeResults() puts the
    // forward image's map on the first image's grid, whichever of the two is forward.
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
    // "a/x.nii" and "b/x.nii" with the output folder "out" would both give "out/x_vdm.nii.gz", and
    // so would "x.nii" and "x.nii.gz" from one directory. The other results are built from the
    // same folder and stem, so this one name is enough to compare.
    if (firstMap == secondMap) {
        throw std::runtime_error(request.first + " and " + request.second +
                                 " would write the same files (" + firstMap + ")");
    }
    // The folder is made last, after every check that can refuse the pair, so that a refused
    // request leaves no new folder behind.
    makeFolder(request.outputFolder);
}

PhaseEncodingAxis NiftiEstimate::phaseEncoding() const {
    return encoding_.axis();
}

// Without apply or every volume only the volume used goes to the engine.
EstimateImages NiftiEstimate::images() const {
    // The engine's order is forward then reverse, whichever way the inputs were given. Image and
    // volume index are chosen by the same test and must stay paired, here and in engineRequest().
    const NiftiImage& forward = firstIsForward() ? first_ : second_;
    const NiftiImage& reverse = firstIsForward() ? second_ : first_;
    const int forwardIndex = firstIsForward() ? request_.firstVolume : request_.secondVolume;
    const int reverseIndex = firstIsForward() ? request_.secondVolume : request_.firstVolume;
    // With apply, each volume is to be corrected and so each must be handed over. The same
    // condition stands in engineRequest(); if the two differed, the volume indices there would
    // point at the wrong volumes.
    const bool all = request_.apply || request_.allVolumes;
    return {{forward.path(), volumesOf(forward, all, forwardIndex), projectVoxelSize(forward)},
            {reverse.path(), volumesOf(reverse, all, reverseIndex), projectVoxelSize(reverse)}};
}

// Completes the caller's choices with what this pair determines. It has to describe exactly the
// images that images() returns: the same forward and reverse order and the same volumes.
EstimateRequest NiftiEstimate::engineRequest(const EstimateRequest& choices) const {
    EstimateRequest request = choices;
    request.firstProject = firstIsForward() ? request_.first : request_.second;
    request.secondProject = firstIsForward() ? request_.second : request_.first;
    const int forwardIndex = firstIsForward() ? request_.firstVolume : request_.secondVolume;
    const int reverseIndex = firstIsForward() ? request_.secondVolume : request_.firstVolume;
    const bool all = request_.apply || request_.allVolumes;
    // The index counts within the volumes handed over. For volume 3 of a series it is 3 when all
    // volumes are passed, but 0 when volume 3 was passed alone.
    request.firstVolume = all ? forwardIndex : 0;
    request.secondVolume = all ? reverseIndex : 0;
    request.phaseEncoding = phaseEncoding();
    request.saveDerivative = request_.derivative;
    request.applyToInput = request_.apply;
    return request;
}

// Descriptions are built in the order of the request, where the encodings are known, and swapped
// at the end so that the forward image comes first. The second image's encoding is the opposite of
// the first's.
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

// Hands each result to sink as soon as it is built, so that they need not all be in memory
// together. The order is the maps of the first input, those of the second, then the corrected
// images and last the field map; writeResults() attaches its sidecars by path, not by this order.
void NiftiEstimate::makeResults(const EstimateResult& result,
                                const std::function<void(NiftiOutput&&)>& sink) const {
    // References alone, so no volume is copied to line up the two inputs. They point into this
    // object, the request and result, and are used only within this call.
    struct Image {
        const NiftiImage& image;
        const std::string& input;
        const Volume<float>& map;
        const Volume<float>& derivative;
        const std::vector<Volume<float>>& corrected;
    };
    const bool forward = firstIsForward();
    // The engine's first and second mean forward and reverse, while files are named after the
    // inputs in request order. If the second input is the forward one, first_ takes
    // result.secondMap and second_ takes result.firstMap, and likewise for derivatives and
    // corrected volumes.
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
                        std::string(kVoxelMapDescription) + " along " + axis)});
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
    // Corrected images are treated as intensities and keep the input's form, so "a.nii" gives
    // "a_undist.nii". The maps above are quantities and are named ".nii.gz" whatever the input
    // was.
    if (request_.apply) {
        for (const Image& image : images) {
            sink({outputPath(folder, image.input,
                             niftiStem(image.input) + "_undist" + niftiExtensionOf(image.input)),
                  imageLike(image.image, image.corrected, Values::Intensities, std::string())});
        }
    }
    // result.firstMap is the forward image's map even when the forward image is the second input.
    // The file is nevertheless named after the first input and uses its header, which works
    // because check() accepted only equal grids.
    if (readoutTime_) {
        sink({outputPath(folder, request_.first, niftiStem(request_.first) + "_fieldmap.nii.gz"),
              imageLike(first_, {fieldInHz(result.firstMap, *readoutTime_)}, Values::Quantity,
                        kFieldDescription)});
    }
}

// Writes what makeResults() produces and adds the JSON files, returning the paths in the order
// written. A path is listed only once its write has returned.
std::vector<std::string> NiftiEstimate::writeResults(const EstimateResult& result) const {
    const std::string& folder = request_.outputFolder;
    // Each map's sidecar goes right after it: the phase encoding of the
    // image it corrects.
    const std::pair<std::string, PhaseEncoding> maps[] = {
        {outputPath(folder, request_.first, niftiStem(request_.first) + "_vdm.nii.gz"),
         encoding_.first},
        {outputPath(folder, request_.second, niftiStem(request_.second) + "_vdm.nii.gz"),
         encoding_.first.opposite()},
    };
    std::vector<std::string> written;
    makeResults(result, [&](NiftiOutput&& output) {
        output.image.write(output.path);
        written.push_back(output.path);
        for (const auto& [path, encoding] : maps) {
            // The match works because both paths come from the same outputPath() call with the
            // same suffix. If the suffix changes in makeResults() but not here, the map is still
            // written but loses its sidecar.
            if (path == output.path) {
                // The 7 is the length of ".nii.gz": "a_vdm.nii.gz" has 12 characters, so the first
                // 5, "a_vdm", are kept and the sidecar is "a_vdm.json".
                const std::string sidecar = path.substr(0, path.size() - 7) + ".json";
                writeVoxelMapSidecar(sidecar, encoding, readoutTime_, b0FieldIdentifier_);
                written.push_back(sidecar);
            }
        }
    });
    // The same condition under which makeResults() hands out the field map, so the image and its
    // sidecar are written together or not at all.
    if (readoutTime_) {
        const std::string sidecar = outputPath(request_.outputFolder, request_.first,
                                               niftiStem(request_.first) + "_fieldmap.json");
        writeFieldmapSidecar(sidecar, b0FieldIdentifier_, encoding_.first.axis,
                             request_.intendedFor);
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

// Lists every name that writeResults() could use, whatever the options and whichever input is
// forward. It therefore holds more than one run writes: both extensions of the corrected image,
// and a field map and a motion file for each input. A new kind of result needs its suffix here
// too.
std::vector<std::string> NiftiEstimate::possibleResults() const {
    std::vector<std::string> files;
    for (const std::string& input : {request_.first, request_.second}) {
        const std::string stem = niftiStem(input);
        for (const char* name :
             {"_vdm.nii.gz", "_vdm.json", "_vdmderiv.nii.gz", "_displacement.nii.gz", "_undist.nii",
              "_undist.nii.gz", "_fieldmap.nii.gz", "_fieldmap.json", "_motion.json"}) {
            files.push_back(outputPath(request_.outputFolder, input, stem + name));
        }
    }
    return files;
}

namespace {

std::string extentsText(const glm::ivec3& e) {
    return std::to_string(e.x) + " x " + std::to_string(e.y) + " x " + std::to_string(e.z);
}

// Dimensions are compared first, so that both ranges have the same length when std::equal walks
// them. The values must match exactly; a NaN equals nothing, so a map containing one never
// matches, not even its own copy.
bool sameValues(const Volume<float>& a, const Volume<float>& b) {
    return a.dimensions() == b.dimensions() && std::equal(a.data(), a.data() + a.size(), b.data());
}

}  // namespace

// Describes and loads the map, then turns it for each image into a correction in voxels along one
// axis, and gathers the images that need the same one into groups. All refusals happen here,
// before run() corrects anything.
NiftiApply::NiftiApply(const NiftiApplyRequest& request,
                       std::vector<std::optional<NiftiImage>> givenImages,
                       std::optional<NiftiImage> givenMap)
    : request_(request), givenImages_(std::move(givenImages)) {
    // Brings both lists to one entry per image, so that they can be indexed like request.images. A
    // caller with files only may pass empty lists; the entries added are empty and mean that the
    // image is read from its path.
    givenImages_.resize(request.images.size());
    request_.givenImageSidecars.resize(request.images.size());
    // What the map is, and its values: one volume of a NIfTI map (compared
    // with each image's grid), or a map file (with each image's extents).
    MapDescription described;
    std::optional<NiftiImage> niftiMap;
    Volume<float> values;
    // For a map in memory, request.map only names it, and its sidecar comes with the request.
    // Otherwise the file is read, as a NIfTI image if its extension says so and through MapFiles
    // if not.
    if (givenMap) {
        described = describeMap(request.map, request.givenMapSidecar, givenMap->header().descrip);
        niftiMap = std::move(givenMap);
    } else {
        described = describeMap(request.map);
        if (isNiftiPath(request.map)) {
            niftiMap.emplace(NiftiImage::read(request.map));
        }
    }
    if (niftiMap) {
        if (niftiMap->volumeCount() != 1) {
            throw std::runtime_error(request.map + ": a map has one volume, this one has " +
                                     std::to_string(niftiMap->volumeCount()));
        }
        refuseAnImageAsMap(described, niftiMap->header().descrip);
        values = niftiMap->volume(0);
    } else {
        values = MapFiles().load(request.map);
    }
    std::vector<Volume<float>> maps;
    for (std::size_t index = 0; index < request.images.size(); ++index) {
        const std::string& path = request.images[index];
        const bool given = givenImages_[index].has_value();
        std::optional<NiftiImage> read;
        // The header is all the checks need; the data is read when the
        // image is corrected.
        if (!given) {
            read.emplace(NiftiImage::readHeader(path));
        }
        // Refers either to the image given or to the header read just above. That header lives for
        // this round of the loop only, so nothing kept longer may point to it.
        const NiftiImage& image = given ? *givenImages_[index] : *read;
        // The map's values on this image's grid: a field in Hz on another
        // grid is carried onto it; a map in voxels must be on it already.
        std::optional<Volume<float>> resampled;
        // A NIfTI map carries a full grid to compare. Of any other map only the extents are known
        // here, so a mismatch there is refused and never resampled.
        if (niftiMap) {
            if (const std::string difference = gridDifference(*niftiMap, image);
                !difference.empty()) {
                if (described.kind != MapKind::FieldInHz) {
                    throw std::runtime_error(difference);
                }
                resampled = fieldOnGridOf(*niftiMap, request.map, values, image);
            }
        } else if (values.dimensions() != image.extents()) {
            throw std::runtime_error(request.map + " is " + extentsText(values.dimensions()) +
                                     ", " + path + " " + extentsText(image.extents()) + " voxels");
        }
        // An image given in memory uses the sidecar given with it, even if that is empty; no
        // sidecar file is looked for at its path.
        const std::optional<Sidecar> sidecar =
            given ? request_.givenImageSidecars[index] : readSidecar(sidecarPathOf(path));
        const SeriesAcquisition series = describeSeries(
            path, sidecar, dimInfoAxis(image.header().phase_dim), image.extents(), request.stated);
        const Volume<float>& onGrid = resampled ? *resampled : values;
        SeriesCorrection correction = correctionFor(described, onGrid, series);
        // Worked out a second time with the polarity fixed, so that this view of the field does
        // not depend on the direction in which the first series was acquired.
        if (index == 0 && described.kind == MapKind::FieldInHz) {
            // The first series' readout time with the polarity +.
            SeriesAcquisition forward = series;
            forward.encoding = PhaseEncoding{series.encoding->axis, false};
            fieldView_ = FieldView{correctionFor(described, onGrid, forward).map,
                                   series.readoutTime->seconds};
        }
        const PhaseEncodingAxis axis =
            correction.axis == 'i' ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
        // Series acquired alike share one map and one run of the task.
        auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
            return g.axis == axis && sameValues(g.map, correction.map);
        });
        if (group == groups_.end()) {
            groups_.push_back({std::move(correction.map), axis, {}});
            // push_back may move the groups to new memory, so the iterator found before cannot be
            // used and is taken anew. The map was moved into the group, so correction.map must not
            // be read after this point.
            group = groups_.end() - 1;
        }
        group->images.push_back(index);
    }
    // Without images there is still one group, holding the map's values as loaded and an empty
    // image list, so groups_ is never left empty.
    if (groups_.empty()) {
        groups_.push_back({values, PhaseEncodingAxis::Y, {}});
    }
    // Made only after every image has passed its checks, so that a refusal leaves no new folder.
    makeFolder(request.outputFolder);
}

// Listed in the order of the request. The run() that returns paths goes group by group, so its
// order can differ.
std::vector<std::string> NiftiApply::results() const {
    std::vector<std::string> files;
    for (const std::string& input : request_.images) {
        files.push_back(outputOf(input));
    }
    return files;
}

// The one place where the names of corrected images are built: "run1.nii.gz" becomes
// "run1_undist.nii.gz". Both run() methods, results() and reportSeries() go through it and so
// agree on the file.
std::string NiftiApply::outputOf(const std::string& input) const {
    return outputPath(request_.outputFolder, input,
                      niftiStem(input) + "_undist" + niftiExtensionOf(input));
}

namespace {

// The map in voxels of one group of series.
class ApplyMap : public MapStore {
  public:
    // Keeps a reference, so the group must outlive this object; in run() the groups belong to the
    // NiftiApply itself.
    explicit ApplyMap(const Volume<float>& map) : map_(map) {}
    // The path is ignored on purpose. The file it names may hold a field in Hz or lie on another
    // grid, while the group's map has already been converted for its series.
    Volume<float> load(const std::string&) override { return map_; }
    void save(const Volume<float>&, MapRole, const std::string&) override {}

  private:
    const Volume<float>& map_;
};

// Each image read when its turn comes (or the one given) and handed on
// corrected at once.
// The images of one group (indices into all of them).
class NiftiSeries : public SeriesStore {
  public:
    // The names, given images and indices are held by reference and must outlive the series; run()
    // passes members of the NiftiApply.
    NiftiSeries(
        const std::vector<std::string>& names, const std::vector<std::optional<NiftiImage>>& given,
        const std::vector<std::size_t>& indices,
        std::function<void(std::size_t, const NiftiImage&, std::vector<Volume<float>>)> corrected)
        : names_(names), given_(given), indices_(indices), corrected_(std::move(corrected)) {}
    std::size_t count() const override { return indices_.size(); }
    // An index handed to this class is a position within the group, and indices_ turns it into a
    // position among all images. In a group {0, 2}, position 1 is image 2.
    std::string name(std::size_t index) const override { return names_[indices_[index]]; }
    std::vector<Volume<float>> read(std::size_t index) override {
        const std::size_t image = indices_[index];
        if (given_[image]) {
            return volumesOf(*given_[image], true, 0);
        }
        // The image is kept after its volumes are copied out, because write() needs its header to
        // make the corrected one.
        read_.emplace(NiftiImage::read(names_[image]));
        return volumesOf(*read_, true, 0);
    }
    // Must follow read() for the same index: for an image from a file it uses the one that read()
    // left in read_. That image is then released, so two source images are not held at once.
    void write(std::size_t index, std::vector<Volume<float>> volumes) override {
        const std::size_t image = indices_[index];
        corrected_(image, given_[image] ? *given_[image] : *read_, std::move(volumes));
        read_.reset();
    }

  protected:
    const std::vector<std::string>& names_;
    const std::vector<std::optional<NiftiImage>>& given_;
    const std::vector<std::size_t>& indices_;

  private:
    std::function<void(std::size_t, const NiftiImage&, std::vector<Volume<float>>)> corrected_;
    std::optional<NiftiImage> read_;
};

// Images read from files and written to files, volume by volume
// (nifti_series.h); an image given in memory goes whole as in NiftiSeries.
class NiftiFiles : public NiftiSeries {
  public:
    // The function handed to the base captures this before outputOf_ and written exist. That is
    // allowed because the base only stores it; it is first called from write(), when the object is
    // complete.
    NiftiFiles(const std::vector<std::string>& names,
               const std::vector<std::optional<NiftiImage>>& given,
               const std::vector<std::size_t>& indices,
               std::function<std::string(const std::string&)> outputOf)
        : NiftiSeries(
              names, given, indices,
              [this](std::size_t image, const NiftiImage& source,
                     std::vector<Volume<float>> corrected) {
                  const std::string path = outputOf_(names_[image]);
                  makeLike(source, corrected, Values::Intensities, std::string()).write(path);
                  written.push_back(path);
              }),
          outputOf_(std::move(outputOf)) {}
    // No shape is returned for an image given in memory, as there is no file for correct() to
    // read. For a file the header alone gives the shape, without loading any data.
    std::optional<SeriesShape> open(std::size_t index) override {
        const std::size_t image = indices_[index];
        if (given_[image]) {
            return std::nullopt;
        }
        const NiftiImage header = NiftiImage::readHeader(names_[image]);
        return SeriesShape{header.volumeCount(), header.extents()};
    }
    // Works from path to path and does not touch read_, so it needs no read() before it and no
    // write() after it.
    void correct(std::size_t index, const Correction& correction,
                 const SeriesProgress& progress) override {
        const std::size_t image = indices_[index];
        const std::string path = outputOf_(names_[image]);
        correctNiftiSeries(correction, names_[image], path, progress);
        written.push_back(path);
    }

    std::vector<std::string> written;

  private:
    std::function<std::string(const std::string&)> outputOf_;
};

// The map's path serves only as a name here, as ApplyMap supplies the values whatever path is
// asked for.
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

// Writes no files: each corrected image goes to sink with the path it would have. Groups run one
// after another, so images arrive in group order.
void NiftiApply::run(bool useJacobian, int threads, TNKTLog& log,
                     const std::function<void(NiftiOutput&&)>& sink) const {
    for (const Group& group : groups_) {
        ApplyMap map(group.map);
        NiftiSeries series(
            request_.images, givenImages_, group.images,
            [&](std::size_t index, const NiftiImage& image, std::vector<Volume<float>> corrected) {
                // The index has already been translated by NiftiSeries::write() and counts among
                // all images, so it goes straight into request_.images and not through
                // group.images.
                sink({outputOf(request_.images[index]),
                      makeLike(image, corrected, Values::Intensities, std::string())});
            });
        runApply(requestOf(request_, group.axis, useJacobian, threads), map, series, log);
    }
}

// Paths are collected per group: with groups {0, 2} and {1} the list names the results of images
// 0, 2 and 1.
std::vector<std::string> NiftiApply::run(bool useJacobian, int threads, TNKTLog& log,
                                         const ApplyProgress& progress) const {
    std::vector<std::string> written;
    for (const Group& group : groups_) {
        ApplyMap map(group.map);
        NiftiFiles files(request_.images, givenImages_, group.images,
                         [this](const std::string& input) { return outputOf(input); });
        runApply(requestOf(request_, group.axis, useJacobian, threads), map, files, log, progress);
        written.insert(written.end(), files.written.begin(), files.written.end());
    }
    return written;
}

// Reads the corrected images back from the paths of outputOf(), so it can only be called after the
// run() that writes files has finished.
std::vector<ReportSeries> NiftiApply::reportSeries() const {
    std::vector<ReportSeries> all;
    for (const std::string& input : request_.images) {
        // Only the volumes drawn are read.
        const NiftiImage before = NiftiImage::readHeader(input);
        ReportSeries series;
        series.path = input;
        series.kind = "NIfTI";
        series.volumes = before.volumeCount();
        const glm::dvec3 voxel = projectVoxelSize(before);
        series.voxelMm = {voxel.x, voxel.y, voxel.z};
        // The same list picks the volumes before and after, so that entry i of both vectors is
        // volume drawn[i] and each sample compares like with like.
        const std::vector<int> drawn = firstMiddleLast(series.volumes);
        const std::vector<Volume<float>> beforeVolumes = readNiftiVolumes(input, drawn);
        const std::vector<Volume<float>> afterVolumes = readNiftiVolumes(outputOf(input), drawn);
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            report::SeriesSample sample;
            sample.volume = drawn[i];
            sample.before = reportVolume(beforeVolumes[i], series.voxelMm);
            sample.after = reportVolume(afterVolumes[i], series.voxelMm);
            series.samples.push_back(std::move(sample));
        }
        all.push_back(std::move(series));
    }
    return all;
}

// Turns a field in Hz into one map in voxels that serves all the projects. The list must hold at
// least one project, since the first gives the series its name.
ProjectFieldApply::ProjectFieldApply(const std::string& field,
                                     const std::vector<std::string>& projects,
                                     const StatedAcquisition& stated) {
    const MapDescription map = describeMap(field);
    // The kind is tested before the image is read, so a map of any other kind is refused without
    // loading its data.
    if (map.kind != MapKind::FieldInHz) {
        throw std::runtime_error(kNiftiMapForProjects);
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
    // These texts replace what describeSeries() filled in and have to be set before
    // correctionFor() receives the series. With several projects the name is a general one, as the
    // correction belongs to no single project.
    series.path = projects.size() == 1 ? projects.front() : "the projects";
    series.encodingUnknown = "a project has no sidecar";
    series.readoutTimeUnknown = "a project has no sidecar";
    const SeriesCorrection correction = correctionFor(map, image.volume(0), series);
    axis_ = correction.axis == 'i' ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
    map_ = correction.map;
}

}  // namespace pendra
