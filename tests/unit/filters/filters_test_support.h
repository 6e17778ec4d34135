// Shared helpers of the filter tests: small volumes with known content and
// the matcher for assertion-failure texts.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "volume.h"

namespace filters_test {

// "assertion failure (<file>:<line>): <condition>" with any line number.
inline testing::Matcher<std::string> assertionText(const std::string& file,
                                                   const std::string& condition) {
    std::string escaped;
    for (char c : file + "\x01" + condition) {
        if (c == '\x01') {
            escaped += ":[0-9]+\\): ";
        } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    return testing::MatchesRegex("assertion failure \\(" + escaped);
}

// Voxel (x, y, z) holds a value that differs for every voxel and axis.
inline Volume<float> distinctVolume(glm::ivec3 dims) {
    Volume<float> volume(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                volume.at(x, y, z) = static_cast<float>(1 + x + 10 * y + 100 * z);
            }
        }
    }
    return volume;
}

}  // namespace filters_test
