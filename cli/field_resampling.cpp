// A field in Hz on another image's grid; see field_resampling.h.
#include "field_resampling.h"

#include <stdexcept>

#include "nifti_conversion.h"

namespace pendra {

// The transform comes from field but the extents come from values, so both must describe the same
// grid.
Volume<float> fieldOnGridOf(const NiftiImage& field, const std::string& fieldName,
                            const Volume<float>& values, const NiftiImage& series) {
    const std::optional<glm::dmat4> fieldToWorld = voxelToWorldMillimetres(field);
    const std::optional<glm::dmat4> seriesToWorld = voxelToWorldMillimetres(series);
    if (!fieldToWorld || !seriesToWorld) {
        // When both images lack a transform, the message names the field as the one without.
        const std::string lacking = !fieldToWorld ? fieldName : series.path();
        throw std::runtime_error(
            fieldName + " and " + series.path() +
            " are on different grids, and the field map in Hz can be carried onto the series' "
            "grid only through both images' voxel-to-world transforms (qform or sform): " +
            lacking + " has none");
    }
    // Series voxel -> field voxel.
    const glm::dmat4 seriesToField = glm::inverse(*fieldToWorld) * *seriesToWorld;
    const glm::ivec3 dims = series.extents();
    // The highest voxel index on each axis, 63 for an extent of 64, since voxel centres lie at
    // whole indices from 0.
    const glm::dvec3 last = glm::dvec3(values.dimensions()) - 1.0;
    Volume<float> resampled(dims);
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                // Each axis is clamped on its own: with a last index of 63, -1.5 becomes 0 and
                // 70.2 becomes 63. The fourth coordinate of 1 brings in the transform's
                // translation. Positions stay in double until sampling.
                const glm::dvec3 at = glm::clamp(
                    glm::dvec3(seriesToField * glm::dvec4(x, y, z, 1.0)), glm::dvec3(0.0), last);
                // Clamped inside, every corner that carries weight is on the grid.
                resampled.at(x, y, z) = values.linear(
                    static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.z));
            }
        }
    }
    return resampled;
}

}  // namespace pendra
