// NIfTI images to projects and back; see nifti_conversion.h.
#include "nifti_conversion.h"

#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "maprecord.h"
#include "myfmr.h"
#include "openproject.h"
#include "projectdata.h"
#include "projectwriter.h"
#include "standin_host.h"

namespace pendra {
namespace {

std::string extentsText(const glm::ivec3& e) {
    return std::to_string(e.x) + " x " + std::to_string(e.y) + " x " + std::to_string(e.z);
}

std::string sizeText(const glm::dvec3& v) {
    std::ostringstream text;
    text << v.x << " x " << v.y << " x " << v.z;
    return text.str();
}

// The transform the image's world coordinates come from: the sform when it
// is set, else the qform, else none (both codes 0).
const nifti_dmat44* worldTransform(const nifti_image& image) {
    // The pointer refers into the image and lasts only as long as it does. The matrix is in the
    // file's own spatial unit, so callers that need millimetres scale it with millimetresPerUnit.
    if (image.sform_code > 0) {
        return &image.sto_xyz;
    }
    if (image.qform_code > 0) {
        return &image.qto_xyz;
    }
    return nullptr;
}

}  // namespace

void writeImageAsProject(const NiftiImage& image, const std::string& fmrPath) {
    using project_writer::setLine;
    FMR project = project_writer::emptyFmr(fmrPath);
    const glm::ivec3 extents = image.extents();
    const glm::dvec3 voxelSize = image.voxelSizeInMillimetres();
    setLine(project.FileVersion, "FileVersion:", 7);
    setLine(project.NrOfVolumes, "NrOfVolumes:", image.volumeCount());
    setLine(project.NrOfSlices, "NrOfSlices:", extents.z);
    project_writer::setQuoted(project.Prefix, "Prefix:", project_data::prefix_for(fmrPath));
    setLine(project.DataType, "DataType:", 2);
    setLine(project.ResolutionX, "ResolutionX:", extents.x);
    setLine(project.ResolutionY, "ResolutionY:", extents.y);
    setLine(project.InplaneResolutionX, "InplaneResolutionX:", static_cast<float>(voxelSize.x));
    setLine(project.InplaneResolutionY, "InplaneResolutionY:", static_cast<float>(voxelSize.y));
    // The whole voxel height goes into the thickness and the gap is 0, so that readProjectImage,
    // which adds the two, gets the same height back.
    setLine(project.SliceThickness, "SliceThickness:", static_cast<float>(voxelSize.z));
    setLine(project.SliceGap, "SliceGap:", 0.0f);
    project.volumes.reserve(static_cast<std::size_t>(image.volumeCount()));
    for (int t = 0; t < image.volumeCount(); ++t) {
        // The volumes come out decoded with the header's scaling, so the project needs no slope or
        // intercept of its own.
        project.volumes.push_back(image.volume(t));
    }
    project_writer::save(project);
}

std::vector<Volume<float>> readProjectVolumes(const std::string& projectPath) {
    // The project is a temporary, so its volumes are moved out of it instead of copied.
    return std::move(openProject(projectPath).volumes());
}

ProjectImage readProjectImage(const std::string& projectPath) {
    Project project = openProject(projectPath);
    const ProjectHeaderLines& header = project.header();
    ProjectImage image;
    // The z size is the distance from slice to slice: a thickness of 3 mm with a gap of 0.5 mm
    // gives 3.5 mm.
    image.voxelMm =
        glm::dvec3(header.InplaneResolutionX.value(), header.InplaneResolutionY.value(),
                   static_cast<double>(header.SliceThickness.value()) + header.SliceGap.value());
    image.volumes = std::move(project.volumes());
    return image;
}

Volume<float> readMapFile(const std::string& path) {
    const talvern::Map map = talvern::loadMapFile(path);
    Volume<float> volume(map.dimX, map.dimY, map.dimZ);
    volume.copyData(map.values.data());
    return volume;
}

void writeMapFile(const std::string& path, const Volume<float>& map) {
    talvern::Map file;
    file.dimX = map.nx();
    file.dimY = map.ny();
    file.dimZ = map.nz();
    DisplacementMapRecord::displacement().fill(file);
    file.values.assign(map.data(), map.data() + map.size());
    talvern::saveMapFile(path, file);
}

NiftiImage makeLike(const NiftiImage& reference, const std::vector<Volume<float>>& volumes,
                    Values kind, const std::string& description) {
    // A quantity keeps a floating type of the reference and otherwise becomes 32-bit float: an
    // int16 reference gives float32, a float64 one stays float64. Intensities keep the reference's
    // type, integer or not, as long as it holds every value once rounded.
    int dataType = kNiftiFloat32;
    if (kind == Values::Intensities) {
        dataType = resultType(reference, volumes);
    } else if (isFloatingType(reference.dataType())) {
        dataType = reference.dataType();
    }
    NiftiImage image = NiftiImage::like(reference, static_cast<int>(volumes.size()), dataType);
    // When the type stays the same, the new image inherits the reference's scaling and intent,
    // which describe the reference's values and not this quantity. A slope of 0 means unscaled.
    // This has to happen before setVolume, which encodes with whatever scaling the header then
    // has.
    if (kind == Values::Quantity) {
        image.header().scl_slope = 0.0;
        image.header().scl_inter = 0.0;
        image.header().intent_code = NIFTI_INTENT_NONE;
        std::memset(image.header().intent_name, 0, sizeof image.header().intent_name);
    }
    // An empty description keeps the reference's text. Otherwise the field is cleared first and
    // its last byte is left out of the copy, so the text ends in a null even when a long one is
    // cut off.
    if (!description.empty()) {
        std::memset(image.header().descrip, 0, sizeof image.header().descrip);
        std::strncpy(image.header().descrip, description.c_str(),
                     sizeof image.header().descrip - 1);
    }
    // Each volume must have the reference's extents, because setVolume reads as many values as the
    // image has voxels per volume.
    for (std::size_t t = 0; t < volumes.size(); ++t) {
        image.setVolume(static_cast<int>(t), volumes[t]);
    }
    return image;
}

std::string writeLike(const NiftiImage& reference, const std::vector<Volume<float>>& volumes,
                      Values kind, const std::string& description, const std::string& path) {
    makeLike(reference, volumes, kind, description).write(path);
    return path;
}

NiftiImage displacementFieldLike(const NiftiImage& reference, const Volume<float>& map, char axis) {
    const nifti_image& header = reference.header();
    const nifti_dmat44* transform = worldTransform(header);
    const int column = axis == 'i' ? 0 : 1;
    // One voxel along the phase-encoding axis, in RAS millimetres.
    glm::dvec3 step(0.0);
    if (transform != nullptr) {
        // Column c of the matrix is the world step for one voxel along axis c. The fourth column,
        // the origin, is left out since a displacement is a difference of two points.
        step =
            glm::dvec3(transform->m[0][column], transform->m[1][column], transform->m[2][column]);
    } else {
        // Without a transform the voxel axes stand in for the world axes, so the step has this one
        // component.
        step[column] = column == 0 ? header.dx : header.dy;
    }
    // Both branches give the step in the file's unit; a step of 2000 microns becomes 2 mm here.
    step *= millimetresPerUnit(header.xyz_units);
    // ITK's physical space is LPS: x and y point the other way.
    const glm::dvec3 lpsStep(-step.x, -step.y, step.z);
    NiftiImage field = NiftiImage::vectorFieldLike(reference, 3);
    for (int component = 0; component < 3; ++component) {
        Volume<float> values(map.dimensions());
        for (int i = 0, n = map.size(); i < n; ++i) {
            // The map counts voxels, so each value multiplies the step of one voxel. With a RAS
            // step of (0, 2, 0) mm, a value of 1.5 gives -3 mm in y and nothing in x and z.
            values.data()[i] = static_cast<float>(map.data()[i] * lpsStep[component]);
        }
        // The field has one time point and its components along the fifth dimension, so component
        // c lies exactly where volume c of a series would, and setVolume can store it.
        field.setVolume(component, values);
    }
    return field;
}

std::string writeDisplacementField(const NiftiImage& reference, const Volume<float>& map, char axis,
                                   const std::string& path) {
    displacementFieldLike(reference, map, axis).write(path);
    return path;
}

std::optional<AxisSteps> axisStepsOf(const NiftiImage& image) {
    const nifti_dmat44* transform = worldTransform(image.header());
    if (transform == nullptr) {
        return std::nullopt;
    }
    const double scale = millimetresPerUnit(image.header().xyz_units);
    AxisSteps steps{};
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            // The matrix has world axes as rows, while the result is indexed by voxel axis first,
            // hence the swapped indices.
            steps[column][row] = transform->m[row][column] * scale;
        }
    }
    return steps;
}

std::optional<glm::dmat4> voxelToWorldMillimetres(const NiftiImage& image) {
    const nifti_dmat44* transform = worldTransform(image.header());
    if (transform == nullptr) {
        return std::nullopt;
    }
    const double scale = millimetresPerUnit(image.header().xyz_units);
    glm::dmat4 matrix(1.0);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            // glm indexes by column first. The fourth column, the origin, is a length as well and
            // is scaled with the rest; the bottom row keeps the 0, 0, 0, 1 of the identity.
            matrix[column][row] = transform->m[row][column] * scale;
        }
    }
    return matrix;
}

std::string gridDifference(const NiftiImage& a, const NiftiImage& b) {
    const std::string both = a.path() + " and " + b.path() + " are on different grids: ";
    // The checks run from coarse to fine and the first difference is the one reported.
    if (a.extents() != b.extents()) {
        return both + extentsText(a.extents()) + " and " + extentsText(b.extents()) + " voxels";
    }
    const glm::dvec3 va = a.voxelSizeInMillimetres();
    const glm::dvec3 vb = b.voxelSizeInMillimetres();
    for (int axis = 0; axis < 3; ++axis) {
        // The tolerance is relative to the larger size: 2 mm and 2.0001 mm agree, since 0.0001 is
        // below 0.0002, but 2 mm and 2.001 mm do not.
        if (std::fabs(va[axis] - vb[axis]) > 1e-4 * std::max(va[axis], vb[axis])) {
            return both + "voxels of " + sizeText(va) + " and " + sizeText(vb) + " mm";
        }
    }
    const nifti_dmat44* ta = worldTransform(a.header());
    const nifti_dmat44* tb = worldTransform(b.header());
    // Two images that both lack a transform still count as being on the same grid; the block below
    // is then skipped.
    if ((ta == nullptr) != (tb == nullptr)) {
        return both + "only one of them has a voxel-to-world transform";
    }
    if (ta != nullptr) {
        // Rounding of the stored transforms aside, in the file's own unit.
        const nifti_image& header = a.header();
        // A thousandth of the smallest voxel edge of a: for voxels of 2 x 2 x 3 it is 0.002. The
        // same bound serves the origin column, so a grid shifted by 0.01 already counts as
        // different.
        const double tolerance =
            1e-3 * std::min({std::fabs(header.dx), std::fabs(header.dy), std::fabs(header.dz)});
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 4; ++column) {
                if (std::fabs(ta->m[row][column] - tb->m[row][column]) > tolerance) {
                    return both + "their voxel-to-world transforms differ";
                }
            }
        }
    }
    return std::string();
}

}  // namespace pendra
