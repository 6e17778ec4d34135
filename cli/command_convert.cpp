// pendra convert: a project to a NIfTI image and back, and a map file to a
// NIfTI image and back, through the same conversions the NIfTI route of
// estimate and apply uses.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "commands.h"
#include "nifti_conversion.h"
#include "nifti_image.h"
#include "outputnames.h"
#include "plugin_session.h"
#include "series_map.h"

namespace pendra {
namespace {

// Turns one file into another kind, with a NIfTI image on one side of every pair it accepts and
// both kinds read off the path extensions. The command fills these options, and runConvert then
// settles the rules for the reference and for overwriting, makes the output folder and picks one
// converter by the pair of kinds. The two converters that write NIfTI share referenceFor, which
// loads the reference and compares grids. Whatever is refused leaves as an exception, so the list
// of written files is printed only after a converter has returned.
struct ConvertOptions {
    std::string input, output;
    std::optional<std::string> reference;
    bool force = false;
};

// Project stands for both .fmr and .dmr, so code that must tell the two apart, as runConvert does
// for its output, has to look at the extension again.
enum class FileKind { Project, Nifti, Map };

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size must be strictly greater, so a bare ".map" does not match while "a.map" does (5 >
    // 4, compared from position 1). The test also has to come first, because the unsigned
    // subtraction below would wrap round for a text shorter than the suffix.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty result means that no kind fits. The validator turns that into a refusal, and runConvert
// relies on it when it dereferences the result.
std::optional<FileKind> kindOf(const std::string& path) {
    if (isNiftiPath(path)) {
        return FileKind::Nifti;
    }
    if (isProjectPath(path, "fmr") || isProjectPath(path, "dmr")) {
        return FileKind::Project;
    }
    if (endsWith(path, ".map")) {
        return FileKind::Map;
    }
    return std::nullopt;
}

const CLI::Validator& convertiblePath() {
    // Built once on the first call and kept for the life of the program, so the returned reference
    // stays valid for both options that use it.
    static const CLI::Validator validator(
        [](std::string& text) {
            // CLI11 takes an empty string from a check as acceptance and any other text as the
            // error to show.
            return kindOf(text) ? std::string()
                                : text +
                                      ": not a project (.fmr, .dmr), a NIfTI image (.nii, "
                                      ".nii.gz) or a map file (.map)";
        },
        "", "FILE");
    return validator;
}

// The reference image, checked against the extents of what is converted.
std::optional<NiftiImage> referenceFor(const ConvertOptions& options, const glm::ivec3& extents) {
    // A missing reference is no error here: projectToNifti takes the empty result as the sign to
    // build a plain image, and mapToNifti rules the case out before it calls.
    if (!options.reference) {
        return std::nullopt;
    }
    NiftiImage reference = NiftiImage::read(*options.reference);
    // One differing axis is enough to refuse: 64 x 64 x 40 against a reference of 64 x 64 x 41
    // ends in the usage error, before the converter writes its image.
    if (reference.extents() != extents) {
        const glm::ivec3 r = reference.extents();
        throw UsageError(options.input + " is " + std::to_string(extents.x) + " x " +
                         std::to_string(extents.y) + " x " + std::to_string(extents.z) +
                         " voxels and the reference " + *options.reference + " " +
                         std::to_string(r.x) + " x " + std::to_string(r.y) + " x " +
                         std::to_string(r.z) + ": the reference must be on the same grid");
    }
    return reference;
}

void projectToNifti(const ConvertOptions& options) {
    ProjectImage project = readProjectImage(options.input);
    // The extents are taken from the first volume below, and front() on an empty vector is
    // undefined, so this check must stay ahead of it.
    if (project.volumes.empty()) {
        throw std::runtime_error(options.input + " holds no volume");
    }
    const glm::ivec3 extents = project.volumes.front().dimensions();
    // With a reference the output takes its header from that image and the work ends here; the
    // blank image below is only for a project converted alone.
    if (const std::optional<NiftiImage> reference = referenceFor(options, extents)) {
        writeLike(*reference, project.volumes, Values::Quantity, std::string(), options.output);
        return;
    }
    // The volume count is fixed when the image is made, so the loop can fill indices 0 to size -
    // 1, each from the project volume of the same index.
    NiftiImage image = NiftiImage::blank(extents, project.voxelMm,
                                         static_cast<int>(project.volumes.size()), kNiftiFloat32);
    for (std::size_t t = 0; t < project.volumes.size(); ++t) {
        image.setVolume(static_cast<int>(t), project.volumes[t]);
    }
    image.write(options.output);
}

void mapToNifti(const ConvertOptions& options) {
    // referenceFor returns nothing when no reference is given, so the dereference of its result
    // further down depends on this check.
    if (!options.reference) {
        throw UsageError("a map file holds no geometry: give --reference IMAGE.nii.gz, the image " +
                         options.input + " was estimated from");
    }
    // The map is read before the reference because its dimensions are what the reference is
    // compared with.
    const Volume<float> map = readMapFile(options.input);
    const std::optional<NiftiImage> reference = referenceFor(options, map.dimensions());
    writeLike(*reference, {map}, Values::Quantity, kVoxelMapDescription, options.output);
}

void niftiToMap(const ConvertOptions& options) {
    const NiftiImage image = NiftiImage::read(options.input);
    // Anything but exactly one volume is refused, zero included, so volume(0) below exists and no
    // volume is dropped silently.
    if (image.volumeCount() != 1) {
        throw UsageError(options.input + " has " + std::to_string(image.volumeCount()) +
                         " volumes; a map file holds one");
    }
    writeMapFile(options.output, image.volume(0));
}

int runConvert(const ConvertOptions& options) {
    // Both paths have passed convertiblePath during parsing, which refuses what kindOf cannot
    // place, so neither optional is empty here. A caller that skips the parser must keep to the
    // same rule.
    const FileKind from = *kindOf(options.input);
    const FileKind to = *kindOf(options.output);
    if (options.reference && !isNiftiPath(*options.reference)) {
        throw UsageError("--reference is a NIfTI image (.nii, .nii.gz), not " + *options.reference);
    }
    if (options.reference && to != FileKind::Nifti) {
        throw UsageError("--reference gives the geometry of a NIfTI output; " + options.output +
                         " is not one");
    }
    // kindOf gives .dmr and .fmr the same kind, so without this test a .dmr output would go on to
    // the project writer like an .fmr.
    if (to == FileKind::Project && isProjectPath(options.output, "dmr")) {
        throw UsageError("a NIfTI image becomes an FMR project (.fmr); " + options.output +
                         " would need gradients that a NIfTI image does not hold");
    }
    // A project on disk is two files, and both must be in this list for the overwrite checks and
    // the final report to cover the data file as well.
    std::vector<std::string> outputs = {options.output};
    if (to == FileKind::Project) {
        outputs.push_back(dataFileName(options.output));
    }
    std::vector<std::string> inputs =
        projectFiles(from == FileKind::Project ? std::vector<std::string>{options.input}
                                               : std::vector<std::string>{});
    if (from != FileKind::Project) {
        inputs.push_back(options.input);
    }
    if (options.reference) {
        inputs.push_back(*options.reference);
    }
    // This check stands outside the --force test on purpose of the order: --force permits
    // replacing an existing output, but not one that is also an input or the reference.
    refuseToWriteOverInputs(outputs, inputs);
    if (!options.force) {
        refuseExistingFiles(outputs);
    }
    // A plain name such as "run1.nii.gz" has an empty parent path, and there is no folder to make.
    // The error_code overload does not throw for a file system error, so the command goes on to
    // the converter either way.
    const std::filesystem::path folder = std::filesystem::path(options.output).parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
    }

    // Pairs of equal kinds, and a project with a map, match none of the branches and end in the
    // usage error.
    if (from == FileKind::Project && to == FileKind::Nifti) {
        projectToNifti(options);
    } else if (from == FileKind::Nifti && to == FileKind::Project) {
        writeImageAsProject(NiftiImage::read(options.input), options.output);
    } else if (from == FileKind::Map && to == FileKind::Nifti) {
        mapToNifti(options);
    } else if (from == FileKind::Nifti && to == FileKind::Map) {
        niftiToMap(options);
    } else {
        throw UsageError("cannot convert " + options.input + " to " + options.output +
                         ": convert a project or a map file to NIfTI, or NIfTI to a project or a "
                         "map file");
    }
    reportWrittenFiles(outputs);
    return kSuccess;
}

}  // namespace

Command addConvertCommand(CLI::App& parent, const GlobalOptions&) {
    auto options = std::make_shared<ConvertOptions>();
    CLI::App* command = parent.add_subcommand(
        "convert",
        "Convert a project to a NIfTI image and back, or a map file to a NIfTI image and back");
    command->add_option("INPUT", options->input, "The file to convert")
        ->required()
        ->type_name("FILE")
        ->check(convertiblePath());
    command->add_option("OUTPUT", options->output, "The file to write; its extension says the kind")
        ->required()
        ->type_name("FILE")
        ->check(convertiblePath())
        ->check(hostText());
    command
        ->add_option("--reference", options->reference,
                     "A NIfTI image on the same grid whose header (qform, sform, voxel size, "
                     "units) the NIfTI output takes; needed for a map file")
        ->type_name("IMAGE");
    command->add_flag("--force", options->force, "Replace OUTPUT when it exists");
    command->footer(
        "What is converted, by the extensions of INPUT and OUTPUT:\n"
        "  project (.fmr, .dmr) -> NIfTI (.nii, .nii.gz): every volume as 32-bit float. A\n"
        "      project holds the voxel size but not the orientation: without --reference the\n"
        "      image has no voxel-to-world transform (qform and sform codes 0); with it, the\n"
        "      reference's.\n"
        "  NIfTI -> FMR project (.fmr and its data file): every volume as 32-bit float, the\n"
        "      voxel size in millimetres, as estimate and apply convert NIfTI images.\n"
        "  map file (.map) -> NIfTI: the map in voxels on the grid of --reference (required).\n"
        "  NIfTI of one volume -> map file (.map), as apply takes it.\n"
        "\n"
        "Examples:\n"
        "  pendra convert run1_ap.fmr run1_ap.nii.gz --reference sub-01_dir-AP_epi.nii.gz\n"
        "  pendra convert sub-01_dir-AP_epi.nii.gz run1_ap.fmr\n"
        "  pendra convert run1_ap_vdm.map run1_ap_vdm.nii.gz --reference sub-01_dir-AP_epi.nii.gz");
    // The lambda holds its own share of the options. The parser writes into them through the
    // references bound above, after this function has returned, so they must not be a local
    // object.
    return {command, [options] { return runConvert(*options); }};
}

}  // namespace pendra
