// Helpers shared by the displacement-layer tests: small volumes with known
// content and checks of assertion-failure texts.
#pragma once

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "assertion_text.h"
#include "volume.h"

namespace pendra_test {

// Every voxel gets a distinct value that tells where it came from:
// 100 z + 10 y + x + 1 (never 0, so a faded sample stands out).
template <typename T>
Volume<T> positionCodedVolume(int nx, int ny, int nz) {
    Volume<T> volume(nx, ny, nz);
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                volume.at(x, y, z) = static_cast<T>(100 * z + 10 * y + x + 1);
            }
        }
    }
    return volume;
}

// A reproducible map with fractional values of both signs in [-amplitude, amplitude].
inline Volume<float> wavyMap(glm::ivec3 dims, float amplitude) {
    Volume<float> map(dims);
    for (int i = 0; i < map.size(); ++i) {
        const int wrapped = (i * 37 + 11) % 101;
        map.data()[i] = amplitude * (static_cast<float>(wrapped) / 50.0f - 1.0f);
    }
    return map;
}

// Test names from the cases' own names: every character that gtest does not
// accept in a name becomes '_'.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

}  // namespace pendra_test
