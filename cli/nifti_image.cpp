// NIfTI images through the NIfTI library; see nifti_image.h.
#include "nifti_image.h"

#include <nifti2_io.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pendra {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The library reports its own problems on standard error unless it is told
// to stay quiet; the messages here say what went wrong instead.
void quietLibrary() {
    static const bool quiet = [] {
        nifti_set_debug_level(0);
        return true;
    }();
    (void)quiet;
}

struct Scaling {
    double slope = 1.0;
    double intercept = 0.0;
};

// A slope of 0 (or one that is not finite) means the data is not scaled.
Scaling scalingOf(const nifti_image& image) {
    if (image.scl_slope == 0.0 || !std::isfinite(image.scl_slope) ||
        !std::isfinite(image.scl_inter)) {
        return Scaling{};
    }
    return Scaling{image.scl_slope, image.scl_inter};
}

bool isRealScalarType(int dataType) {
    switch (dataType) {
        case DT_UINT8:
        case DT_INT8:
        case DT_INT16:
        case DT_UINT16:
        case DT_INT32:
        case DT_UINT32:
        case DT_INT64:
        case DT_UINT64:
        case DT_FLOAT32:
        case DT_FLOAT64:
        case DT_FLOAT128:
            return true;
        default:
            return false;
    }
}

// Calls visit with a null pointer of the element type of dataType.
template <typename Visit>
void withElementType(int dataType, Visit visit) {
    switch (dataType) {
        case DT_UINT8:
            return visit(static_cast<std::uint8_t*>(nullptr));
        case DT_INT8:
            return visit(static_cast<std::int8_t*>(nullptr));
        case DT_INT16:
            return visit(static_cast<std::int16_t*>(nullptr));
        case DT_UINT16:
            return visit(static_cast<std::uint16_t*>(nullptr));
        case DT_INT32:
            return visit(static_cast<std::int32_t*>(nullptr));
        case DT_UINT32:
            return visit(static_cast<std::uint32_t*>(nullptr));
        case DT_INT64:
            return visit(static_cast<std::int64_t*>(nullptr));
        case DT_UINT64:
            return visit(static_cast<std::uint64_t*>(nullptr));
        case DT_FLOAT32:
            return visit(static_cast<float*>(nullptr));
        case DT_FLOAT64:
            return visit(static_cast<double*>(nullptr));
        case DT_FLOAT128:
            return visit(static_cast<long double*>(nullptr));
        default:
            throw std::logic_error("unsupported NIfTI data type");
    }
}

// The stored element for value: unscaled, and for integer types rounded to
// the nearest value and clamped to the type's range (NaN becomes 0).
template <typename T>
T toElement(float value, const Scaling& scaling) {
    const long double raw = (static_cast<long double>(value) - scaling.intercept) / scaling.slope;
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(raw);
    } else {
        if (std::isnan(raw)) {
            return T(0);
        }
        const long double rounded = std::nearbyint(raw);
        if (rounded <= static_cast<long double>(std::numeric_limits<T>::min())) {
            return std::numeric_limits<T>::min();
        }
        if (rounded >= static_cast<long double>(std::numeric_limits<T>::max())) {
            return std::numeric_limits<T>::max();
        }
        return static_cast<T>(rounded);
    }
}

template <typename T>
bool holds(float value, const Scaling& scaling) {
    if constexpr (std::is_floating_point_v<T>) {
        (void)value;
        (void)scaling;
        return true;
    } else {
        const long double raw =
            (static_cast<long double>(value) - scaling.intercept) / scaling.slope;
        if (!std::isfinite(raw)) {
            return false;
        }
        const long double rounded = std::nearbyint(raw);
        return rounded >= static_cast<long double>(std::numeric_limits<T>::min()) &&
               rounded <= static_cast<long double>(std::numeric_limits<T>::max());
    }
}

// The extent along axis 1 to 7; axes beyond the header's dimension count
// have one sample, whatever the unused fields hold.
std::int64_t extentAlong(const nifti_image& image, int axis) {
    return axis <= image.dim[0] ? image.dim[axis] : 1;
}

void checkShape(const nifti_image& image, const std::string& path) {
    for (int axis = 5; axis <= 7; ++axis) {
        if (extentAlong(image, axis) > 1) {
            throw std::runtime_error(path + ": a " + std::to_string(image.dim[0]) +
                                     "-D image cannot be corrected (3-D or 4-D only)");
        }
    }
    const std::int64_t nx = extentAlong(image, 1), ny = extentAlong(image, 2),
                       nz = extentAlong(image, 3), nt = extentAlong(image, 4);
    const std::int64_t limit = std::numeric_limits<int>::max();
    if (nx < 1 || ny < 1 || nz < 1 || nt < 1 || nx * ny > limit / nz || nt > limit) {
        throw std::runtime_error(path + ": image dimensions " + std::to_string(nx) + " x " +
                                 std::to_string(ny) + " x " + std::to_string(nz) + " x " +
                                 std::to_string(nt) + " are not supported");
    }
    if (!isRealScalarType(image.datatype)) {
        throw std::runtime_error(path + ": voxels of type " +
                                 nifti_datatype_to_string(image.datatype) +
                                 " cannot be corrected (real numbers only)");
    }
}

}  // namespace

double millimetresPerUnit(int spatialUnit) {
    switch (spatialUnit) {
        case NIFTI_UNITS_METER:
            return 1000.0;
        case NIFTI_UNITS_MICRON:
            return 0.001;
        default:
            return 1.0;
    }
}

bool isFloatingType(int dataType) {
    return dataType == DT_FLOAT32 || dataType == DT_FLOAT64 || dataType == DT_FLOAT128;
}

bool isNiftiPath(const std::string& path) {
    return endsWith(path, ".nii") || endsWith(path, ".nii.gz");
}

std::string niftiStem(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    for (const std::string suffix : {".nii.gz", ".nii"}) {
        if (endsWith(name, suffix)) {
            return name.substr(0, name.size() - suffix.size());
        }
    }
    return name;
}

void NiftiImage::Free::operator()(nifti_image* image) const {
    nifti_image_free(image);
}

NiftiImage::NiftiImage(nifti_image* image, std::string path)
    : image_(image), path_(std::move(path)) {}
NiftiImage::NiftiImage(NiftiImage&&) noexcept = default;
NiftiImage& NiftiImage::operator=(NiftiImage&&) noexcept = default;
NiftiImage::~NiftiImage() = default;

NiftiImage NiftiImage::read(const std::string& path) {
    quietLibrary();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error(path + ": no such file");
    }
    nifti_image* image = nifti_image_read(path.c_str(), 1);
    if (image == nullptr) {
        throw std::runtime_error(path + ": not a readable NIfTI image");
    }
    NiftiImage result(image, path);
    if (image->data == nullptr) {
        throw std::runtime_error(path + ": the image data cannot be read");
    }
    checkShape(*image, path);
    return result;
}

NiftiImage NiftiImage::like(const NiftiImage& reference, int volumeCount, int dataType) {
    return made(reference, volumeCount, 1, dataType);
}

NiftiImage NiftiImage::vectorFieldLike(const NiftiImage& reference, int components) {
    NiftiImage field = made(reference, 1, components, kNiftiFloat32);
    field.image_->intent_code = NIFTI_INTENT_VECTOR;
    field.image_->scl_slope = 0.0;
    field.image_->scl_inter = 0.0;
    return field;
}

NiftiImage NiftiImage::made(const NiftiImage& reference, int volumeCount, int components,
                            int dataType) {
    quietLibrary();
    nifti_image* image = nifti_copy_nim_info(reference.image_.get());
    if (image == nullptr) {
        throw std::bad_alloc();
    }
    NiftiImage result(image, std::string());
    image->dim[4] = volumeCount;
    image->dim[5] = components;
    for (int axis = 6; axis <= 7; ++axis) {
        image->dim[axis] = 1;
    }
    image->dim[0] = components > 1 ? 5 : volumeCount > 1 ? 4 : 3;
    nifti_update_dims_from_array(image);
    if (dataType != reference.dataType()) {
        image->scl_slope = 0.0;
        image->scl_inter = 0.0;
    }
    image->datatype = dataType;
    nifti_datatype_sizes(dataType, &image->nbyper, &image->swapsize);
    image->cal_min = 0.0;
    image->cal_max = 0.0;
    image->data =
        std::calloc(static_cast<std::size_t>(image->nvox), static_cast<std::size_t>(image->nbyper));
    if (image->data == nullptr) {
        throw std::bad_alloc();
    }
    return result;
}

glm::ivec3 NiftiImage::extents() const {
    return glm::ivec3(static_cast<int>(extentAlong(*image_, 1)),
                      static_cast<int>(extentAlong(*image_, 2)),
                      static_cast<int>(extentAlong(*image_, 3)));
}

int NiftiImage::volumeCount() const {
    return static_cast<int>(extentAlong(*image_, 4));
}

int NiftiImage::dataType() const {
    return image_->datatype;
}

glm::dvec3 NiftiImage::voxelSizeInMillimetres() const {
    const double scale = millimetresPerUnit(image_->xyz_units);
    return glm::dvec3(std::fabs(image_->dx), std::fabs(image_->dy), std::fabs(image_->dz)) * scale;
}

Volume<float> NiftiImage::volume(int t) const {
    Volume<float> result(extents());
    const Scaling scaling = scalingOf(*image_);
    const std::size_t count = static_cast<std::size_t>(extents().x) *
                              static_cast<std::size_t>(extents().y) *
                              static_cast<std::size_t>(extents().z);
    withElementType(image_->datatype, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const T* source = static_cast<const T*>(image_->data) + count * static_cast<std::size_t>(t);
        float* destination = result.data();
        for (std::size_t i = 0; i < count; ++i) {
            destination[i] = static_cast<float>(
                static_cast<long double>(source[i]) * scaling.slope + scaling.intercept);
        }
    });
    return result;
}

void NiftiImage::setVolume(int t, const Volume<float>& values) {
    const Scaling scaling = scalingOf(*image_);
    const std::size_t count = static_cast<std::size_t>(extents().x) *
                              static_cast<std::size_t>(extents().y) *
                              static_cast<std::size_t>(extents().z);
    withElementType(image_->datatype, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        T* destination = static_cast<T*>(image_->data) + count * static_cast<std::size_t>(t);
        const float* source = values.data();
        for (std::size_t i = 0; i < count; ++i) {
            destination[i] = toElement<T>(source[i], scaling);
        }
    });
}

bool NiftiImage::canHold(const std::vector<Volume<float>>& values) const {
    const Scaling scaling = scalingOf(*image_);
    bool all = true;
    withElementType(image_->datatype, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        for (const Volume<float>& volume : values) {
            const float* data = volume.data();
            for (int i = 0, n = volume.size(); i < n && all; ++i) {
                all = holds<T>(data[i], scaling);
            }
        }
    });
    return all;
}

void NiftiImage::write(const std::string& path) {
    quietLibrary();
    if (!isNiftiPath(path)) {
        throw std::logic_error("a NIfTI file name ends in .nii or .nii.gz: " + path);
    }
    // Opened here first so that a folder that cannot be written is reported
    // in one sentence rather than by the library.
    {
        std::ofstream probe(path, std::ios::binary | std::ios::trunc);
        if (!probe) {
            const int reason = errno;
            throw std::runtime_error("Cannot write " + path + ": " + std::strerror(reason));
        }
    }
    switch (image_->nifti_type) {
        case NIFTI_FTYPE_NIFTI2_1:
        case NIFTI_FTYPE_NIFTI2_2:
            image_->nifti_type = NIFTI_FTYPE_NIFTI2_1;
            break;
        default:
            image_->nifti_type = NIFTI_FTYPE_NIFTI1_1;
            break;
    }
    if (nifti_set_filenames(image_.get(), path.c_str(), 0, 1) != 0) {
        throw std::runtime_error("Cannot write " + path + ": not a NIfTI file name");
    }
    nifti_image_write(image_.get());
    std::error_code error;
    if (std::filesystem::file_size(path, error) == 0 || error) {
        throw std::runtime_error("Cannot write " + path);
    }
    path_ = path;
}

namespace {

// The header's struct of a NIfTI version, and the library's conversion of it.
nifti_image* imageOfHeader(const unsigned char* bytes, std::size_t size, int version,
                           std::size_t& headerSize) {
    if (version == 1 && size >= sizeof(nifti_1_header)) {
        nifti_1_header header;
        std::memcpy(&header, bytes, sizeof header);
        headerSize = sizeof header;
        return nifti_convert_n1hdr2nim(header, nullptr);
    }
    if (version == 2 && size >= sizeof(nifti_2_header)) {
        nifti_2_header header;
        std::memcpy(&header, bytes, sizeof header);
        headerSize = sizeof header;
        return nifti_convert_n2hdr2nim(header, nullptr);
    }
    return nullptr;
}

std::int32_t int32At(const unsigned char* bytes, bool swapped) {
    std::int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if (swapped) {
        nifti_swap_4bytes(1, &value);
    }
    return value;
}

// The extensions between the header and the data: a four-byte extender whose
// first byte says whether any follow, then blocks of size, code and data.
// Blocks that do not fit before the data end the list, as they would a file's.
void addExtensions(nifti_image& image, const unsigned char* bytes, std::size_t headerSize,
                   std::size_t dataOffset, bool swapped) {
    if (dataOffset < headerSize + 4 || bytes[headerSize] == 0) {
        return;
    }
    std::size_t position = headerSize + 4;
    while (position + 8 <= dataOffset) {
        const std::int32_t size = int32At(bytes + position, swapped);
        const std::int32_t code = int32At(bytes + position + 4, swapped);
        if (size < 8 || static_cast<std::size_t>(size) > dataOffset - position) {
            return;
        }
        nifti_add_extension(&image, reinterpret_cast<const char*>(bytes + position + 8), size - 8,
                            code);
        position += static_cast<std::size_t>(size);
    }
}

void appendBytes(std::vector<unsigned char>& bytes, const void* data, std::size_t size) {
    const auto* first = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), first, first + size);
}

}  // namespace

NiftiImage NiftiImage::fromBytes(const unsigned char* bytes, std::size_t size,
                                 const std::string& name) {
    quietLibrary();
    const int version = nifti_header_version(reinterpret_cast<const char*>(bytes), size);
    std::size_t headerSize = 0;
    nifti_image* image = imageOfHeader(bytes, size, version, headerSize);
    if (image == nullptr) {
        throw std::runtime_error(name + ": not a NIfTI image");
    }
    NiftiImage result(image, name);
    checkShape(*image, name);
    const bool swapped = image->byteorder != nifti_short_order();
    const auto dataOffset =
        static_cast<std::size_t>(std::max<std::int64_t>(image->iname_offset, 0));
    const auto voxels = static_cast<std::size_t>(image->nvox);
    const auto elementSize = static_cast<std::size_t>(image->nbyper);
    if (dataOffset < headerSize || dataOffset > size || elementSize == 0 ||
        voxels > (size - dataOffset) / elementSize) {
        throw std::runtime_error(name + ": the image data is incomplete");
    }
    addExtensions(*image, bytes, headerSize, dataOffset, swapped);
    image->data = std::malloc(voxels * elementSize);
    if (image->data == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(image->data, bytes + dataOffset, voxels * elementSize);
    if (swapped) {
        nifti_swap_Nbytes(image->nvox, image->swapsize, image->data);
        image->byteorder = nifti_short_order();
    }
    return result;
}

std::vector<unsigned char> NiftiImage::toBytes() const {
    // A shallow copy, to lay the image out as a single file without
    // changing this one; it owns nothing and frees nothing.
    nifti_image single = *image_;
    const bool nifti2 =
        single.nifti_type == NIFTI_FTYPE_NIFTI2_1 || single.nifti_type == NIFTI_FTYPE_NIFTI2_2;
    single.nifti_type = nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    nifti_set_iname_offset(&single, nifti2 ? 2 : 1);
    std::vector<unsigned char> bytes;
    if (nifti2) {
        nifti_2_header header;
        nifti_convert_nim2n2hdr(&single, &header);
        appendBytes(bytes, &header, sizeof header);
    } else {
        nifti_1_header header;
        nifti_convert_nim2n1hdr(&single, &header);
        appendBytes(bytes, &header, sizeof header);
    }
    const unsigned char extender[4] = {static_cast<unsigned char>(single.num_ext > 0 ? 1 : 0), 0, 0,
                                       0};
    appendBytes(bytes, extender, sizeof extender);
    for (int e = 0; e < single.num_ext; ++e) {
        const nifti1_extension& extension = single.ext_list[e];
        const std::int32_t fields[2] = {extension.esize, extension.ecode};
        appendBytes(bytes, fields, sizeof fields);
        appendBytes(bytes, extension.edata, static_cast<std::size_t>(extension.esize) - 8);
    }
    bytes.resize(static_cast<std::size_t>(single.iname_offset), 0);
    appendBytes(bytes, single.data,
                static_cast<std::size_t>(single.nvox) * static_cast<std::size_t>(single.nbyper));
    return bytes;
}

int resultType(const NiftiImage& source, const std::vector<Volume<float>>& values) {
    return source.canHold(values) ? source.dataType() : kNiftiFloat32;
}

}  // namespace pendra
