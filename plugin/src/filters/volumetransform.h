// Border growing and matrix-driven resampling of volumes. Growing enlarges a
// volume by a margin on every face and fills the margin from the volume's own
// border; resampling sets every voxel of a destination grid from a trilinear
// sample of a source through a 4x4 matrix that maps destination voxel
// coordinates to source voxel coordinates.
#pragma once

#include <glm/glm.hpp>

#include "volume.h"

// Every margin voxel repeats the nearest border voxel (edges and corners
// included), however wide the margin.
template <typename T>
void growVolumeReplicateBoundary(Volume<T>& volume, glm::ivec3 margin);

// The grown copy of volume, as growVolumeReplicateBoundary makes it.
template <typename T>
Volume<T> grownReplicateBoundary(const Volume<T>& volume, glm::ivec3 margin);

// Half-sample symmetric reflection (the border voxel is repeated); each margin
// is limited to the length of its axis.
template <typename T>
void growVolumeMirror(Volume<T>& volume, glm::ivec3 margin);

// Destination voxel p takes the source's linear sample at (M * (p, 1)).xyz;
// positions outside the source sample as zero.
template <typename T>
void affineLinear(Volume<T>& dst, const Volume<T>& src, glm::mat4 transform);

// As affineLinear, with the transform acting about the centres of both grids.
template <typename T>
void affineCenterLinear(Volume<T>& dst, const Volume<T>& src, glm::mat4 transform);

// Stretches or shrinks the source so that both grids span the same extent
// about the same centre.
template <typename T>
void scaleVolumeLinear(Volume<T>& dst, const Volume<T>& src);

extern template void growVolumeReplicateBoundary<float>(Volume<float>&, glm::ivec3);
extern template Volume<float> grownReplicateBoundary<float>(const Volume<float>&, glm::ivec3);
extern template void growVolumeMirror<float>(Volume<float>&, glm::ivec3);
extern template void affineLinear<float>(Volume<float>&, const Volume<float>&, glm::mat4);
extern template void affineLinear<double>(Volume<double>&, const Volume<double>&, glm::mat4);
extern template void affineCenterLinear<float>(Volume<float>&, const Volume<float>&, glm::mat4);
extern template void affineCenterLinear<double>(Volume<double>&, const Volume<double>&, glm::mat4);
extern template void scaleVolumeLinear<float>(Volume<float>&, const Volume<float>&);
extern template void scaleVolumeLinear<double>(Volume<double>&, const Volume<double>&);
