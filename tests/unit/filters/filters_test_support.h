// Shared helpers of the filter tests: small volumes with known content, and
// the matcher for assertion-failure texts.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "assertion_text.h"
#include "volume.h"

namespace filters_test {

using pendra_test::assertionText;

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
