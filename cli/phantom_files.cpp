// Writes the phantom's projects and maps.
#include "phantom_files.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "standin_host.h"

namespace pendra {
namespace {

// Writes a synthetic image pair to disk as two projects, together with the true map of each and an
// object mask. writePhantom fixes the five paths and hands the image data of every volume to
// writeProject, but takes the geometry, displacement and mask from the first volume alone. saveMap
// wraps one array of values in a host map with the dimensions of that volume.
void saveMap(const std::string& path, const phantom::Pair& pair, std::vector<float> values) {
    talvern::Map map;
    map.dimX = pair.nx;
    map.dimY = pair.ny;
    map.dimZ = pair.nz;
    // The record fields the plug-in gives its own maps.
    map.field4 = 1;
    map.lowerValue = 1.0f;
    map.upperValue = 5.0f;
    map.values = std::move(values);
    talvern::saveMapFile(path, map);
}

}  // namespace

std::vector<std::string> PhantomFiles::all() const {
    return {ap, pa, apTrueMap, paTrueMap, mask};
}

PhantomFiles writePhantom(const std::string& directory, const std::vector<phantom::Pair>& volumes,
                          ProjectKind kind, SampleType sampleType) {
    // Must come before front() below, which is undefined on an empty vector.
    if (volumes.empty()) {
        throw std::invalid_argument("a phantom needs at least one volume");
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error)) {
        throw std::runtime_error("cannot create directory " + directory);
    }
    const std::filesystem::path base(directory);
    const char* extension = kind == ProjectKind::Fmr ? ".fmr" : ".dmr";
    PhantomFiles files;
    files.ap = (base / (std::string("ap") + extension)).string();
    files.pa = (base / (std::string("pa") + extension)).string();
    files.apTrueMap = (base / "ap_true_vdm.map").string();
    files.paTrueMap = (base / "pa_true_vdm.map").string();
    files.mask = (base / "object_mask.map").string();

    const phantom::Pair& first = volumes.front();
    ProjectDescription description;
    description.kind = kind;
    description.sampleType = sampleType;
    description.extents = {first.nx, first.ny, first.nz};
    for (int axis = 0; axis < 3; ++axis) {
        description.voxelSize[axis] = first.voxelSize[axis];
    }
    // Only pointers to the arrays are collected, so volumes must stay unchanged until both
    // projects are written.
    std::vector<const std::vector<float>*> ap, pa;
    for (const phantom::Pair& pair : volumes) {
        ap.push_back(&pair.ap);
        pa.push_back(&pair.pa);
    }
    writeProject(files.ap, description, ap);
    writeProject(files.pa, description, pa);

    std::vector<float> negated(first.displacement.size());
    std::vector<float> mask(first.mask.size());
    // The two images are displaced in opposite directions, so a shift of 2.5 voxels in the ap map
    // is -2.5 in the pa map. The mask is read with the same index and must be at least as long as
    // the displacement.
    for (std::size_t i = 0; i < negated.size(); ++i) {
        negated[i] = -first.displacement[i];
        mask[i] = first.mask[i] ? 1.0f : 0.0f;
    }
    saveMap(files.apTrueMap, first, first.displacement);
    saveMap(files.paTrueMap, first, std::move(negated));
    saveMap(files.mask, first, std::move(mask));
    return files;
}

}  // namespace pendra
