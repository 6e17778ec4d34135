// NIfTI images through the NIfTI library; see nifti_image.h.
#include "nifti_image.h"

#include "nifti_elements.h"
#include "replacingfile.h"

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
    // The text must be longer than the suffix, so ".nii" by itself does not match and niftiStem
    // leaves a file of that name as it is instead of returning an empty stem.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The library reports its own problems on standard error unless it is told
// to stay quiet; the messages here say what went wrong instead.
void quietLibrary() {
    // A static local is initialised once, even with several threads, so each entry point can call
    // this without repeating the setting.
    static const bool quiet = [] {
        nifti_set_debug_level(0);
        return true;
    }();
    (void)quiet;
}

// The extent along axis 1 to 7; axes beyond the header's dimension count
// have one sample, whatever the unused fields hold.
std::int64_t extentAlong(const nifti_image& image, int axis) {
    // With dim[0] = 3 and a leftover 0 in dim[4], the image has one volume and not none.
    return axis <= image.dim[0] ? image.dim[axis] : 1;
}

void checkShape(const nifti_image& image, const std::string& path) {
    // What counts is the extent and not dim[0]: a 5-D header with single samples along axes 5 to 7
    // passes. An image from vectorFieldLike with several components does not, so such a field is
    // refused as an input.
    for (int axis = 5; axis <= 7; ++axis) {
        if (extentAlong(image, axis) > 1) {
            throw std::runtime_error(path + ": a " + std::to_string(image.dim[0]) +
                                     "-D image cannot be corrected (3-D or 4-D only)");
        }
    }
    const std::int64_t nx = extentAlong(image, 1), ny = extentAlong(image, 2),
                       nz = extentAlong(image, 3), nt = extentAlong(image, 4);
    // Extents and voxel counts are handed on as int, so a volume may have at most 2147483647
    // voxels. 2000 x 2000 x 600 is refused, as 4000000 exceeds 2147483647 / 600 = 3579139. The
    // tests for extents below 1 come first, which keeps nz = 0 out of the division.
    const std::int64_t limit = std::numeric_limits<int>::max();
    if (nx < 1 || ny < 1 || nz < 1 || nt < 1 || nx * ny > limit / nz || nt > limit) {
        throw std::runtime_error(path + ": image dimensions " + std::to_string(nx) + " x " +
                                 std::to_string(ny) + " x " + std::to_string(nz) + " x " +
                                 std::to_string(nt) + " are not supported");
    }
    // Complex and colour voxels end here, so the conversions in nifti_elements get only types they
    // know from a file.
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
        // Millimetres and an unknown unit both end up here, so sizes without a unit are taken as
        // millimetres.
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

// "/data/run1.nii.gz" gives "run1"; a name with neither suffix comes back whole, with its
// extension.
std::string niftiStem(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    for (const std::string suffix : {".nii.gz", ".nii"}) {
        if (endsWith(name, suffix)) {
            return name.substr(0, name.size() - suffix.size());
        }
    }
    return name;
}

// The library's function also releases the voxel data, the file names and the extensions. It uses
// free, so data attached to an image must come from malloc or calloc.
void NiftiImage::Free::operator()(nifti_image* image) const {
    nifti_image_free(image);
}

// Takes over the library's image. The functions below wrap a new image as soon as they have it, so
// that it is released when a later step throws.
NiftiImage::NiftiImage(nifti_image* image, std::string path)
    : image_(image), path_(std::move(path)) {}
NiftiImage::NiftiImage(NiftiImage&&) noexcept = default;
NiftiImage& NiftiImage::operator=(NiftiImage&&) noexcept = default;
NiftiImage::~NiftiImage() = default;

NiftiImage NiftiImage::read(const std::string& path) {
    NiftiImage result = readHeader(path);
    // The header has passed checkShape by now, so an image of an unsupported shape or type is
    // refused before its data is loaded.
    if (nifti_image_load(result.image_.get()) != 0 || result.image_->data == nullptr) {
        throw std::runtime_error(path + ": the image data cannot be read");
    }
    return result;
}

NiftiImage NiftiImage::readHeader(const std::string& path) {
    quietLibrary();
    std::error_code error;
    // The error code overload gives false instead of throwing, so a path that cannot be examined
    // gets the same message as a missing one.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error(path + ": no such file");
    }
    // The 0 asks for the header alone; read loads the data afterwards.
    nifti_image* image = nifti_image_read(path.c_str(), 0);
    if (image == nullptr) {
        throw std::runtime_error(path + ": not a readable NIfTI image");
    }
    NiftiImage result(image, path);
    checkShape(*image, path);
    return result;
}

NiftiImage NiftiImage::like(const NiftiImage& reference, int volumeCount, int dataType) {
    return made(reference, volumeCount, 1, dataType, Data::Zeros);
}

// Has the type, scaling and shape of an image from like but no memory for voxels. That is enough
// for canHold and headerBytes, while volume, setVolume and write throw.
NiftiImage NiftiImage::headerLike(const NiftiImage& reference, int volumeCount, int dataType) {
    return made(reference, volumeCount, 1, dataType, Data::None);
}

NiftiImage NiftiImage::vectorFieldLike(const NiftiImage& reference, int components) {
    // Three components give the dimensions 5, x, y, z, 1, 3: one time point, with the vector along
    // the fifth axis.
    NiftiImage field = made(reference, 1, components, kNiftiFloat32, Data::Zeros);
    field.image_->intent_code = NIFTI_INTENT_VECTOR;
    // The helper drops the scaling only when the type changes, so a float32 reference would
    // otherwise pass its slope on to the field.
    field.image_->scl_slope = 0.0;
    field.image_->scl_inter = 0.0;
    return field;
}

NiftiImage NiftiImage::blank(const glm::ivec3& extents, const glm::dvec3& voxelMm, int volumeCount,
                             int dataType) {
    quietLibrary();
    // A single volume makes a 3-D image and more make a 4-D one, as in made.
    const std::int64_t dims[8] = {
        volumeCount > 1 ? 4 : 3, extents.x, extents.y, extents.z, volumeCount, 1, 1, 1};
    // The last argument has the library allocate the data, filled with zeros.
    nifti_image* image = nifti_make_new_nim(dims, dataType, 1);
    if (image == nullptr) {
        throw std::bad_alloc();
    }
    NiftiImage result(image, std::string());
    // The library keeps each voxel size twice, in dx and its fellows and in pixdim, and the two
    // have to agree.
    image->dx = image->pixdim[1] = voxelMm.x;
    image->dy = image->pixdim[2] = voxelMm.y;
    image->dz = image->pixdim[3] = voxelMm.z;
    image->xyz_units = NIFTI_UNITS_MM;
    // With both codes at unknown the image has a voxel size but no place in the world, and
    // axisStepsOf and voxelToWorldMillimetres return nothing for it.
    image->qform_code = NIFTI_XFORM_UNKNOWN;
    image->sform_code = NIFTI_XFORM_UNKNOWN;
    return result;
}

NiftiImage NiftiImage::made(const NiftiImage& reference, int volumeCount, int components,
                            int dataType, Data data) {
    quietLibrary();
    // Copies the header with its transforms and extensions but not the voxel data, so data is null
    // until it is allocated below.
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
    // Three components give 5, 120 volumes give 4 and a single volume gives 3. Samples beyond this
    // count are ignored by extentAlong, so it must cover every axis that is longer than 1.
    image->dim[0] = components > 1 ? 5 : volumeCount > 1 ? 4 : 3;
    // Recomputes nx to nw and nvox from dim. It must follow the changes to dim and come before the
    // allocation, which is sized with nvox.
    nifti_update_dims_from_array(image);
    // Slope and intercept map the stored numbers of the old type to values and are dropped with
    // it: after a change from uint16 with slope 0.5 to float32, the value 100 is stored as 100 and
    // not as 200.
    if (dataType != reference.dataType()) {
        image->scl_slope = 0.0;
        image->scl_inter = 0.0;
    }
    image->datatype = dataType;
    // The element size has to follow the type, since the allocation, the volume offsets and the
    // size of a written file are computed from nbyper.
    nifti_datatype_sizes(dataType, &image->nbyper, &image->swapsize);
    // The display range belongs to the reference's values; 0 for both leaves it unset.
    image->cal_min = 0.0;
    image->cal_max = 0.0;
    if (data == Data::Zeros) {
        image->data = std::calloc(static_cast<std::size_t>(image->nvox),
                                  static_cast<std::size_t>(image->nbyper));
        if (image->data == nullptr) {
            throw std::bad_alloc();
        }
    }
    return result;
}

glm::ivec3 NiftiImage::extents() const {
    // checkShape has limited the extents of an image that was read to the range of int, so these
    // casts lose nothing.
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
    // The sign is dropped, as an axis direction belongs to the transform and not to a size.
    return glm::dvec3(std::fabs(image_->dx), std::fabs(image_->dy), std::fabs(image_->dz)) * scale;
}

std::size_t NiftiImage::voxelsPerVolume() const {
    const glm::ivec3 e = extents();
    return static_cast<std::size_t>(e.x) * static_cast<std::size_t>(e.y) *
           static_cast<std::size_t>(e.z);
}

// The index t is not checked and must be below the volume count, or below the number of components
// for a vector field.
const unsigned char* NiftiImage::volumeElements(int t) const {
    if (image_->data == nullptr) {
        throw std::logic_error("the NIfTI image " + path_ + " was read without its data");
    }
    // Volumes follow one another without gaps: for 64 x 64 x 30 voxels of int16, volume 2 starts
    // at byte 122880 x 2 x 2 = 491520.
    return static_cast<const unsigned char*>(image_->data) +
           voxelsPerVolume() * static_cast<std::size_t>(t) *
               static_cast<std::size_t>(image_->nbyper);
}

Volume<float> NiftiImage::volume(int t) const {
    Volume<float> result(extents());
    decodeElements(image_->datatype, scalingOf(*image_), volumeElements(t), result.data(),
                   voxelsPerVolume());
    return result;
}

// Values outside the type's range are clamped without notice; a caller who must not lose any picks
// the type with resultType first. The const_cast only undoes the const that volumeElements adds,
// as this image owns the data. The volume must have this image's extents.
void NiftiImage::setVolume(int t, const Volume<float>& values) {
    encodeElements(image_->datatype, scalingOf(*image_), values.data(),
                   const_cast<unsigned char*>(volumeElements(t)), voxelsPerVolume());
}

// Depends on the type and the scaling alone, so it also works for an image without data. An empty
// list is held by any supported type.
bool NiftiImage::canHold(const std::vector<Volume<float>>& values) const {
    const NiftiScaling scaling = scalingOf(*image_);
    for (const Volume<float>& volume : values) {
        if (!holdsAll(image_->datatype, scaling, volume.data(),
                      static_cast<std::size_t>(volume.size()))) {
            return false;
        }
    }
    return true;
}

// Changes this image to a single file in its own NIfTI version: a header and data pair becomes one
// file too. The type must be set first, because the data offset computed at the end depends on it.
void NiftiImage::prepareForWriting(const std::string& path) {
    quietLibrary();
    if (!isNiftiPath(path)) {
        throw std::logic_error("a NIfTI file name ends in .nii or .nii.gz: " + path);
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
    // The 0 skips the library's test for an existing file, as overwriting is allowed; the 1 sets
    // the byte order to this machine's, which is how the data lies in memory.
    if (nifti_set_filenames(image_.get(), path.c_str(), 0, 1) != 0) {
        throw std::runtime_error("Cannot write " + path + ": not a NIfTI file name");
    }
    // The offset makes room for the header of that version and for the extensions, and
    // headerBytesOf pads up to it.
    nifti_set_iname_offset(image_.get(), image_->nifti_type == NIFTI_FTYPE_NIFTI2_1 ? 2 : 1);
}

namespace {

template <typename Header>
void appendHeader(const Header& header, std::vector<unsigned char>& bytes) {
    const auto* first = reinterpret_cast<const unsigned char*>(&header);
    bytes.insert(bytes.end(), first, first + sizeof header);
}

void appendInt(int value, std::vector<unsigned char>& bytes) {
    const auto* first = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), first, first + sizeof value);
}

// The bytes before the data of a file of image (prepared for one), path
// naming it in messages.
std::vector<unsigned char> headerBytesOf(const nifti_image& image, const std::string& path) {
    std::vector<unsigned char> bytes;
    // Only the single-file type is tested, so the image must have been through prepareForWriting
    // or the same steps in toBytes; a NIfTI-2 pair would get a NIfTI-1 header here.
    if (image.nifti_type == NIFTI_FTYPE_NIFTI2_1) {
        nifti_2_header header{};
        if (nifti_convert_nim2n2hdr(&image, &header) != 0) {
            throw std::runtime_error("Cannot write " + path + ": its header is not valid");
        }
        appendHeader(header, bytes);
    } else {
        nifti_1_header header{};
        if (nifti_convert_nim2n1hdr(&image, &header) != 0) {
            throw std::runtime_error("Cannot write " + path + ": its header is not valid");
        }
        appendHeader(header, bytes);
    }
    // The extender: its first byte tells whether extensions follow.
    const bool extended = image.num_ext > 0 && image.ext_list != nullptr;
    bytes.push_back(extended ? 1 : 0);
    bytes.insert(bytes.end(), 3, 0);
    if (extended) {
        for (int e = 0; e < image.num_ext; ++e) {
            const nifti1_extension& extension = image.ext_list[e];
            appendInt(extension.esize, bytes);
            appendInt(extension.ecode, bytes);
            const auto* data = reinterpret_cast<const unsigned char*>(extension.edata);
            // The stored size counts its own four bytes and those of the code, so a block of 32
            // has 24 bytes of data.
            bytes.insert(bytes.end(), data, data + (extension.esize - 8));
        }
    }
    const std::size_t offset = static_cast<std::size_t>(image.iname_offset);
    // The header promises that the data starts at iname_offset, so any gap after the extensions is
    // filled with zeros.
    if (bytes.size() < offset) {
        bytes.resize(offset, 0);
    }
    return bytes;
}

}  // namespace

std::vector<unsigned char> NiftiImage::headerBytes() const {
    return headerBytesOf(*image_, path_);
}

// The image is not const here: writing sets its file type, names and data offset, and its path at
// the end. toBytes leaves the image unchanged.
void NiftiImage::write(const std::string& path, GzipEffort effort) {
    if (image_->data == nullptr) {
        throw std::logic_error("the NIfTI image " + path_ + " was read without its data");
    }
    ReplacingFile file(path);
    const auto fail = [&path](int error) {
        throw std::runtime_error("Cannot write " + path + ": " + std::strerror(error));
    };
    if (!file.isOpen()) {
        fail(file.error());
    }
    // Must come before headerBytes, which serialises the file type and the data offset set here.
    prepareForWriting(path);
    const std::vector<unsigned char> bytes = headerBytes();
    const auto* data = static_cast<const unsigned char*>(image_->data);
    const std::size_t size =
        static_cast<std::size_t>(image_->nvox) * static_cast<std::size_t>(image_->nbyper);
    const auto put = [&file](const unsigned char* first, std::size_t count) {
        file.stream().write(reinterpret_cast<const char*>(first),
                            static_cast<std::streamsize>(count));
    };
    if (endsWith(path, ".gz")) {
        std::vector<unsigned char> compressed;
        // A gzip file may consist of several members, which readers join into one stream. The
        // header therefore gets its own, and the large voxel data can be compressed in parallel
        // and appended behind it.
        appendGzipMembers(bytes.data(), bytes.size(), effort, compressed);
        appendGzipMembersInParallel(data, size, effort, compressed);
        put(compressed.data(), compressed.size());
    } else {
        put(bytes.data(), bytes.size());
        put(data, size);
    }
    // The single writes are not tested; the result of commit decides whether the file was written.
    if (const int error = file.commit(); error != 0) {
        fail(error);
    }
    // The new name is taken on only after success, so a failed write leaves the old one for
    // messages.
    path_ = path;
}

namespace {

// The header's struct of a NIfTI version, and the library's conversion of it.
nifti_image* imageOfHeader(const unsigned char* bytes, std::size_t size, int version,
                           std::size_t& headerSize) {
    // The size is tested before the copy, and memcpy is used because the bytes need not be aligned
    // for the struct. A version other than 1 or 2, or a buffer shorter than its header, gives
    // null, which fromBytes reports.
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
    // The extender itself needs four bytes before the data. The caller must have checked that
    // dataOffset lies within the buffer, since it is the only bound for the reads below.
    if (dataOffset < headerSize + 4 || bytes[headerSize] == 0) {
        return;
    }
    std::size_t position = headerSize + 4;
    // With a header of 348 bytes and data at 384, the first block starts at 352; if its size is
    // 32, the next position is 384 and the loop ends.
    while (position + 8 <= dataOffset) {
        const std::int32_t size = int32At(bytes + position, swapped);
        const std::int32_t code = int32At(bytes + position + 4, swapped);
        // A size below 8 cannot even cover its own size and code, and a size of 0 would keep the
        // loop at the same position for good.
        if (size < 8 || static_cast<std::size_t>(size) > dataOffset - position) {
            return;
        }
        // The library makes its own copy of the data, so the buffer may go away after fromBytes
        // returns.
        nifti_add_extension(&image, reinterpret_cast<const char*>(bytes + position + 8), size - 8,
                            code);
        position += static_cast<std::size_t>(size);
    }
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
    // Taken before the data is converted, because byteorder is reset to this machine's order
    // further down.
    const bool swapped = image->byteorder != nifti_short_order();
    // A negative offset becomes 0 and then fails the comparison with the header size, instead of
    // wrapping to a huge unsigned number.
    const auto dataOffset =
        static_cast<std::size_t>(std::max<std::int64_t>(image->iname_offset, 0));
    const auto voxels = static_cast<std::size_t>(image->nvox);
    const auto elementSize = static_cast<std::size_t>(image->nbyper);
    // The order of the tests matters: the offset is compared with the size before the subtraction,
    // and the element size with 0 before the division. For 122880 voxels of int16, 245000 bytes
    // after the offset hold only 122500 voxels and are refused. Bytes beyond the data are ignored.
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
        // The elements are brought into this machine's order, which decodeElements expects, and
        // byteorder is updated to match so that they are not taken for swapped again.
        nifti_swap_Nbytes(image->nvox, image->swapsize, image->data);
        image->byteorder = nifti_short_order();
    }
    return result;
}

std::vector<unsigned char> NiftiImage::toBytes() const {
    // A shallow copy, laid out as a single file without changing this image;
    // it owns nothing and frees nothing.
    nifti_image single = *image_;
    const bool nifti2 =
        single.nifti_type == NIFTI_FTYPE_NIFTI2_1 || single.nifti_type == NIFTI_FTYPE_NIFTI2_2;
    // A pair becomes a single file of the same version, as in prepareForWriting. The offset on the
    // next line depends on this type and must be set after it.
    single.nifti_type = nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    nifti_set_iname_offset(&single, nifti2 ? 2 : 1);
    std::vector<unsigned char> bytes = headerBytesOf(single, path_);
    const auto* data = static_cast<const unsigned char*>(single.data);
    bytes.insert(
        bytes.end(), data,
        data + static_cast<std::size_t>(single.nvox) * static_cast<std::size_t>(single.nbyper));
    return bytes;
}

// Fractions do not force a change of type, only range and NaN do: for unscaled int16, 12.6 is
// stored as 13 and the type stays, while 40000 exceeds 32767 and makes the result float32.
int resultType(const NiftiImage& source, const std::vector<Volume<float>>& values) {
    return source.canHold(values) ? source.dataType() : kNiftiFloat32;
}

}  // namespace pendra
