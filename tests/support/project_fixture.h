// Projects in the tests, read back through the plug-in's projects layer.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "openproject.h"
#include "volume.h"

namespace pendra_test {

// The voxels of one volume, x fastest: (z * ny + y) * nx + x.
using Voxels = std::vector<float>;

inline Voxels voxelsOf(const Volume<float>& volume) {
    return Voxels(volume.data(), volume.data() + volume.size());
}

// The volumes of the FMR or DMR project at path, with its data.
inline std::vector<Voxels> projectVolumes(const std::string& path) {
    std::vector<Voxels> volumes;
    auto collect = [&volumes](const std::vector<Volume<float>>& loaded) {
        for (const Volume<float>& volume : loaded) {
            volumes.push_back(voxelsOf(volume));
        }
    };
    if (!namesProject(path)) {
        throw std::invalid_argument(path + " is not a project");
    }
    collect(openProject(path).volumes());
    return volumes;
}

// Volume t of the project at path.
inline Voxels projectVolume(const std::string& path, int t = 0) {
    return projectVolumes(path).at(static_cast<std::size_t>(t));
}

}  // namespace pendra_test
