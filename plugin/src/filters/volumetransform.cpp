/*
 * Enlarges volumes through index tables and resamples them through 4x4 matrices. For growing, one
 * table per axis, clamped or reflected, names the source voxels that fillFromTables copies into a
 * fresh volume. Resampling is layered: scaling becomes a matrix for affineCenterLinear, which
 * wraps it in two translations for affineLinear, where the sampling loop runs. The caller sizes
 * the destination beforehand, and its dimensions decide the grid.
 */
#include "volumetransform.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "assertion.h"
#include "parallel.h"

namespace {

// Fills `grown` from `volume` through one source-index table per axis, so the
// voxel loop itself does no index arithmetic beyond table look-ups. Slices
// are independent copies, so they are filled side by side, which also spreads
// the first touch of a fresh buffer over the threads.
template <typename T>
void fillFromTables(Volume<T>& grown, const Volume<T>& volume, const std::vector<int>& sourceX,
                    const std::vector<int>& sourceY, const std::vector<int>& sourceZ) {
    if (grown.size() == 0) {
        return;
    }
    const glm::ivec3 d = grown.dimensions();
    // A task covers about 32768 voxels: slices of 64 x 64 give 32768 / 4096 = 8 slices per task,
    // while 256 x 256 gives 0, raised to 1.
    const int slicesPerTask = std::max(1, (1 << 15) / std::max(1, d.x * d.y));
    parallel::forRange(d.z, slicesPerTask, [&](int firstSlice, int endSlice) {
        for (int z = firstSlice; z < endSlice; ++z) {
            // The pointer runs through the whole slice without a reset, which relies on x varying
            // fastest and rows lying back to back.
            T* out = &grown.at(0, 0, z);
            for (int y = 0; y < d.y; ++y) {
                const T* row = &volume.at(0, sourceY[y], sourceZ[z]);
                for (int x = 0; x < d.x; ++x) {
                    *out++ = row[sourceX[x]];
                }
            }
        }
    });
}

// Length 4 and margin 2 give 0 0 0 1 2 3 3 3. The length must be at least 1, since std::clamp
// needs an upper bound no lower than 0.
std::vector<int> clampedIndices(int grownLength, int length, int margin) {
    std::vector<int> indices(static_cast<std::size_t>(std::max(grownLength, 0)));
    for (int k = 0; k < grownLength; ++k) {
        indices[k] = std::clamp(k - margin, 0, length - 1);
    }
    return indices;
}

// Reflects once per side, so the margin must not exceed the length. Length 4 and margin 2 give 1 0
// 0 1 2 3 3 2; position 4 maps to 2 * 4 - 1 - 4 = 3.
std::vector<int> reflectedIndices(int grownLength, int length, int margin) {
    std::vector<int> indices(static_cast<std::size_t>(std::max(grownLength, 0)));
    for (int k = 0; k < grownLength; ++k) {
        const int j = k - margin;
        indices[k] = j < 0 ? -1 - j : (j >= length ? 2 * length - 1 - j : j);
    }
    return indices;
}

glm::vec3 centre(const glm::ivec3& dims) {
    return glm::vec3(static_cast<float>(dims.x - 1) * 0.5f, static_cast<float>(dims.y - 1) * 0.5f,
                     static_cast<float>(dims.z - 1) * 0.5f);
}

}  // namespace

template <typename T>
Volume<T> grownReplicateBoundary(const Volume<T>& volume, glm::ivec3 margin) {
    const glm::ivec3 n = volume.dimensions();
    Volume<T> grown(n + 2 * margin);
    if (volume.size() == 0) {
        // No border voxel to repeat.
        grown.setAll(T(0));
    } else {
        fillFromTables(grown, volume, clampedIndices(grown.nx(), n.x, margin.x),
                       clampedIndices(grown.ny(), n.y, margin.y),
                       clampedIndices(grown.nz(), n.z, margin.z));
    }
    return grown;
}

template <typename T>
void growVolumeReplicateBoundary(Volume<T>& volume, glm::ivec3 margin) {
    volume = grownReplicateBoundary(volume, margin);
}

template <typename T>
void growVolumeMirror(Volume<T>& volume, glm::ivec3 margin) {
    const glm::ivec3 n = volume.dimensions();
    // An empty axis gets margin 0, so an empty volume stays empty and fillFromTables returns
    // before reading it.
    const glm::ivec3 limited = glm::min(margin, n);
    Volume<T> grown(n + 2 * limited);
    fillFromTables(grown, volume, reflectedIndices(grown.nx(), n.x, limited.x),
                   reflectedIndices(grown.ny(), n.y, limited.y),
                   reflectedIndices(grown.nz(), n.z, limited.z));
    volume = std::move(grown);
}

template <typename T>
void affineLinear(Volume<T>& dst, const Volume<T>& src, glm::mat4 transform) {
    PENDRA_ASSERT(&dst != &src);
    const glm::ivec3 d = dst.dimensions();
    T* out = dst.data();
    for (int z = 0; z < d.z; ++z) {
        // glm indexes matrices by column, so transform[2] is what one step in z adds. The w
        // component is ignored: there is no perspective division.
        const glm::vec4 zPart = transform[2] * static_cast<float>(z) + transform[3];
        for (int y = 0; y < d.y; ++y) {
            const glm::vec4 yPart = transform[1] * static_cast<float>(y);
            for (int x = 0; x < d.x; ++x) {
                const glm::vec4 p = zPart + (yPart + transform[0] * static_cast<float>(x));
                *out++ = src.linear(p.x, p.y, p.z);
            }
        }
    }
}

template <typename T>
void affineCenterLinear(Volume<T>& dst, const Volume<T>& src, glm::mat4 transform) {
    PENDRA_ASSERT(&dst != &src);
    // Read from right to left: the destination centre moves to the origin, the transform acts, and
    // the result moves to the source centre.
    const glm::mat4 aboutCentres =
        glm::translate(glm::translate(glm::mat4(1.0f), centre(src.dimensions())) * transform,
                       -centre(dst.dimensions()));
    affineLinear(dst, src, aboutCentres);
}

template <typename T>
void scaleVolumeLinear(Volume<T>& dst, const Volume<T>& src) {
    PENDRA_ASSERT(&dst != &src);
    // Source length over destination length, since the matrix maps destination to source. From 4
    // to 8 voxels the factor is 0.5, and voxel 0 samples at (0 - 3.5) * 0.5 + 1.5 = -0.25.
    const glm::vec3 factors(static_cast<float>(src.nx()) / static_cast<float>(dst.nx()),
                            static_cast<float>(src.ny()) / static_cast<float>(dst.ny()),
                            static_cast<float>(src.nz()) / static_cast<float>(dst.nz()));
    affineCenterLinear(dst, src, glm::scale(glm::mat4(1.0f), factors));
}

template Volume<float> grownReplicateBoundary<float>(const Volume<float>&, glm::ivec3);
template void growVolumeReplicateBoundary<float>(Volume<float>&, glm::ivec3);
template void growVolumeMirror<float>(Volume<float>&, glm::ivec3);
template void affineLinear<float>(Volume<float>&, const Volume<float>&, glm::mat4);
template void affineLinear<double>(Volume<double>&, const Volume<double>&, glm::mat4);
template void affineCenterLinear<float>(Volume<float>&, const Volume<float>&, glm::mat4);
template void affineCenterLinear<double>(Volume<double>&, const Volume<double>&, glm::mat4);
template void scaleVolumeLinear<float>(Volume<float>&, const Volume<float>&);
template void scaleVolumeLinear<double>(Volume<double>&, const Volume<double>&);
