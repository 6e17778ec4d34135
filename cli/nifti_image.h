// NIfTI images (NIfTI-1 and NIfTI-2, .nii and .nii.gz) read and written with
// the NIfTI library, seen as volumes of floats: one Volume per time point,
// voxel (i, j, k) at (x, y, z), the header's scaling applied. An image made
// like another keeps that image's header (qform, sform, voxel size, units,
// extensions) and takes its own data type and number of volumes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nifti2_io.h>
#include <glm/glm.hpp>

#include "gzip_members.h"
#include "volume.h"

namespace pendra {

// Whether a path names a NIfTI file, by its exact extension ".nii" or ".nii.gz".
bool isNiftiPath(const std::string& path);
// The file name without its directory and without ".nii" or ".nii.gz".
std::string niftiStem(const std::string& path);

constexpr int kNiftiFloat32 = DT_FLOAT32;
// Millimetres per spatial unit of a NIfTI header (an unknown unit counts as
// millimetres).
double millimetresPerUnit(int spatialUnit);
// Whether a NIfTI data type is a floating-point one.
bool isFloatingType(int dataType);

class NiftiImage {
  public:
    // Reads header and data. Only 3-D and 4-D images of real scalar voxels
    // (integer or floating point of any width) are accepted. Throws
    // std::runtime_error with a message that starts with the path.
    static NiftiImage read(const std::string& path);
    // Reads and checks the header alone; volume() and setVolume() are not
    // for such an image (NiftiVolumeReader reads its data).
    static NiftiImage readHeader(const std::string& path);
    // An image on the reference's grid with its header, holding volumeCount
    // zero volumes of dataType. Data written in the reference's own type
    // keeps its scaling; any other type is written unscaled.
    static NiftiImage like(const NiftiImage& reference, int volumeCount, int dataType);
    // The header of like() alone, without room for data (for
    // NiftiVolumeWriter).
    static NiftiImage headerLike(const NiftiImage& reference, int volumeCount, int dataType);
    // A 32-bit float vector field on the reference's grid (5-D: one time
    // point, the components along the fifth axis, intent "vector"). Its
    // component c is set with setVolume(c, ...).
    static NiftiImage vectorFieldLike(const NiftiImage& reference, int components);
    // An image of its own grid: extents and voxel size in millimetres, no
    // voxel-to-world transform (qform and sform codes 0, as the image's
    // orientation is unknown), volumeCount zero volumes of dataType.
    static NiftiImage blank(const glm::ivec3& extents, const glm::dvec3& voxelMm, int volumeCount,
                            int dataType);

    NiftiImage(NiftiImage&&) noexcept;
    NiftiImage& operator=(NiftiImage&&) noexcept;
    ~NiftiImage();

    const std::string& path() const { return path_; }
    glm::ivec3 extents() const;
    int volumeCount() const;
    int dataType() const;
    // Voxel size along i, j, k in millimetres (the header's spatial unit
    // converted; an unknown unit is taken as millimetres).
    glm::dvec3 voxelSizeInMillimetres() const;

    // Volume t with the header's scaling applied.
    Volume<float> volume(int t) const;
    // Stores the values of volume t, undoing the scaling; integer types take
    // the nearest representable value.
    void setVolume(int t, const Volume<float>& values);

    // Whether the data type, with this image's scaling, holds every value
    // finite and in range once rounded (always true for floating types).
    bool canHold(const std::vector<Volume<float>>& values) const;

    // Writes the image at path (.nii or .nii.gz, its gzip members compressed
    // on all threads, gzip_members.h); the file appears complete or not at
    // all. Throws std::runtime_error naming the path when it cannot be
    // written.
    void write(const std::string& path, GzipEffort effort = GzipEffort::Standard);

    // Sets the header up for a file at path, as write() does: the one-file
    // form of its NIfTI version, the file names, the machine's byte order,
    // and the offset of the data after the extensions.
    void prepareForWriting(const std::string& path);
    // The bytes of the file before the data, as write() puts them: the
    // header, the extender and the extensions, padded to the data's offset.
    std::vector<unsigned char> headerBytes() const;
    // Voxels of one volume.
    std::size_t voxelsPerVolume() const;

    // An image from the bytes of a single-file image in memory (header,
    // extensions and data as a .nii file holds them, either byte order), for
    // images that never were files; name stands for the path in messages.
    // Checked as read() checks a file; throws std::runtime_error starting
    // with name.
    static NiftiImage fromBytes(const unsigned char* bytes, std::size_t size,
                                const std::string& name);
    // The bytes that a .nii file of the image would hold, in this machine's
    // byte order: what fromBytes reads.
    std::vector<unsigned char> toBytes() const;

    // The library's header, for the few fields a caller sets itself
    // (description, intent).
    nifti_image& header() { return *image_; }
    const nifti_image& header() const { return *image_; }

  private:
    struct Free {
        void operator()(nifti_image* image) const;
    };
    enum class Data { Zeros, None };
    NiftiImage(nifti_image* image, std::string path);
    static NiftiImage made(const NiftiImage& reference, int volumeCount, int components,
                           int dataType, Data data);
    // The stored elements of volume t; throws std::logic_error for an image
    // read without its data.
    const unsigned char* volumeElements(int t) const;

    std::unique_ptr<nifti_image, Free> image_;
    std::string path_;
};

// The data type for results made from an image of the given one: its own
// type where it holds them all, 32-bit float otherwise.
int resultType(const NiftiImage& source, const std::vector<Volume<float>>& values);

}  // namespace pendra
