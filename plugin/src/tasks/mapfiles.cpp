/*
 * Copies maps between the program's volumes and the slice arrays that the host hands out, one
 * array per z. Loading takes the extents from the host's record; saving has the host create the
 * map first, and the volume must fit the extents it chose. A missing slice array or a differing
 * extent throws before any voxel is copied. The store class adds only the choice of the value
 * limits by the map's role.
 */
#include "mapfiles.h"

#include "assertion.h"
#include "hostsession.h"
#include "maprecord.h"

namespace {

// The checks of the map operations have always been reported as those of the
// plug-in's main source, at these lines; users and their scripts know them so.
constexpr const char* kCheckSource = "plugin/src/distcor.cpp";

void check(bool condition, int line, const char* expression) {
    if (!condition) {
        throw assertion_failed(kCheckSource, line, expression);
    }
}

}  // namespace

Volume<float> loadMap(const std::string& path) {
    const HostMapSlices map = HostSession().loadMap(path);
    check(map.slices != nullptr, 97, "slices != nullptr");
    const KTMapRecord& header = map.record;
    Volume<float> volume(header.DimX, header.DimY, header.DimZ);
    for (int z = 0; z < header.DimZ; ++z) {
        // Within a slice x runs fastest: with DimX 64, voxel (3, 2) is element 2 * 64 + 3 = 131.
        const float* slice = map.slices[z];
        for (int y = 0; y < header.DimY; ++y) {
            for (int x = 0; x < header.DimX; ++x) {
                volume.at(x, y, z) = slice[y * header.DimX + x];
            }
        }
    }
    return volume;
}

void saveMap(const Volume<float>& volume, bool transpose, float lower, float upper,
             const std::string& path) {
    // Exchanged before the checks below, which therefore compare the extents after the exchange
    // with the host's.
    const Volume<float> map = transpose ? volume.transposeXY() : volume;
    const HostSession host;
    // The host fills the record; bytes beyond the first eight fields stay as
    // the host left them.
    HostMapSlices created = host.createMap();
    const KTMapRecord& header = created.record;
    const glm::ivec3 dim = map.dimensions();
    check(created.slices != nullptr, 97, "slices != nullptr");
    check(dim.z == header.DimZ, 98, "dim.z == header.DimZ");
    check(dim.y == header.DimY, 99, "dim.y == header.DimY");
    check(dim.x == header.DimX, 100, "dim.x == header.DimX");

    for (int z = 0; z < dim.z; ++z) {
        float* slice = created.slices[z];
        for (int y = 0; y < dim.y; ++y) {
            for (int x = 0; x < dim.x; ++x) {
                slice[y * header.DimX + x] = map.at(x, y, z);
            }
        }
    }
    // The limits go into the record before the host saves it, since the record travels with the
    // slices.
    DisplacementMapRecord{lower, upper}.fill(created.record);
    host.saveMap(created, path);
}

Volume<float> HostMapStore::load(const std::string& path) {
    return loadMap(path);
}

void HostMapStore::save(const Volume<float>& map, MapRole role, const std::string& path) {
    const DisplacementMapRecord record = role == MapRole::Derivative
                                             ? DisplacementMapRecord::derivative()
                                             : DisplacementMapRecord::displacement();
    // The engine's maps are written in the orientation they arrive in, hence no exchange of x and
    // y.
    saveMap(map, false, record.lowerValue, record.upperValue, path);
}
