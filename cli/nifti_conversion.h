// Conversions between NIfTI images and the plug-in's own files: an image
// becomes an FMR project (written by the plug-in's FMR class, 32-bit float
// data, the voxel size in millimetres), projects and map files become
// volumes, and volumes become NIfTI images on the grid and with the header of
// the image they came from.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nifti_image.h"
#include "volume.h"

namespace pendra {

// Writes every volume of the image as the FMR project fmrPath (its data file
// beside it, named after it).
void writeImageAsProject(const NiftiImage& image, const std::string& fmrPath);

// Every volume of an FMR or DMR project (by its extension).
std::vector<Volume<float>> readProjectVolumes(const std::string& projectPath);

// A project's volumes and its voxel size in millimetres (InplaneResolutionX,
// InplaneResolutionY, SliceThickness plus SliceGap).
struct ProjectImage {
    std::vector<Volume<float>> volumes;
    glm::dvec3 voxelMm{1.0};
};
ProjectImage readProjectImage(const std::string& projectPath);

// A map file of the host's format as a volume, and a volume as a map file
// with the header values of a displacement map.
Volume<float> readMapFile(const std::string& path);
void writeMapFile(const std::string& path, const Volume<float>& map);

// What the values written are: intensities of the image itself (its type
// where it holds them), or a quantity of their own, such as a map in voxels
// or a field in Hz (a floating type, unscaled).
enum class Values { Intensities, Quantity };

// The volumes as an image on the reference's grid and with its header.
NiftiImage makeLike(const NiftiImage& reference, const std::vector<Volume<float>>& volumes,
                    Values kind, const std::string& description);
// Writes the volumes as path on the reference's grid and with its header;
// returns path.
std::string writeLike(const NiftiImage& reference, const std::vector<Volume<float>>& volumes,
                      Values kind, const std::string& description, const std::string& path);

// The map of an image as a displacement field in millimetres, in the
// convention that ITK and ANTs read (a displacement field transform): a 5-D
// NIfTI vector image on the image's grid whose vector at voxel p is the
// physical displacement u(p) in LPS coordinates (x towards left, y towards
// posterior, z towards superior), such that the corrected image at the point
// x is the distorted image at x + u(x). The map's voxels lie along the
// image's axis i or j (axis 'i' or 'j'); the step of one voxel is taken from
// the sform when it is set, else the qform, else the voxel size. Returns path.
NiftiImage displacementFieldLike(const NiftiImage& reference, const Volume<float>& map, char axis);
std::string writeDisplacementField(const NiftiImage& reference, const Volume<float>& map, char axis,
                                   const std::string& path);

// The steps of the voxel axes in world millimetres (x right, y anterior, z
// superior): element c is the step of voxel axis c, from the sform when it
// is set, else the qform; none when neither is.
using AxisSteps = std::array<std::array<double, 3>, 3>;
std::optional<AxisSteps> axisStepsOf(const NiftiImage& image);

// The voxel-to-world transform in millimetres (voxel indices to x right, y
// anterior, z superior), from the sform when it is set, else the qform; none
// when neither is.
std::optional<glm::dmat4> voxelToWorldMillimetres(const NiftiImage& image);

// Empty when the two images lie on the same grid (extents, voxel size and
// voxel-to-world transform); otherwise why they do not, as a sentence that
// names both.
std::string gridDifference(const NiftiImage& a, const NiftiImage& b);

}  // namespace pendra
