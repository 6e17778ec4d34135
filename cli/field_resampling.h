// A field map in Hz carried onto the grid of a series that was acquired on
// another grid (other extents, voxel size, position or orientation), as is
// common when the field-map pair and the series are prescribed apart: each
// voxel of the series takes the field at the same point in the scanner's
// world, through both images' voxel-to-world transforms.
//
// The field is sampled trilinearly, which suits a field that varies slowly
// over a voxel. Where the series reaches beyond the field map's grid, the
// field's value at the nearest point of that grid is taken: the field goes on
// smoothly past the pair's field of view, so its edge is a closer guess than
// no field at all. Only a field in Hz travels so; a map in voxels belongs to
// the grid and phase-encoding axis it was made for.
#pragma once

#include "nifti_image.h"
#include "volume.h"

namespace pendra {

// The field's values (on field's grid, named fieldName in messages) on the
// grid of series. Throws std::runtime_error, naming both, when either image
// has no voxel-to-world transform.
Volume<float> fieldOnGridOf(const NiftiImage& field, const std::string& fieldName,
                            const Volume<float>& values, const NiftiImage& series);

}  // namespace pendra
