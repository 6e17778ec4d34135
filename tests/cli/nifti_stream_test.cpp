// NIfTI output of the command's own writer and the volume-by-volume reading
// and writing of series: the bytes the NIfTI library writes, gzip files that
// the standard readers take, the same image whether written whole or volume
// by volume, the values the library reads, and the rounding and range of
// every integer type.
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "correction.h"
#include "gzip_members.h"
#include "nifti_conversion.h"
#include "nifti_elements.h"
#include "nifti_image.h"
#include "nifti_series.h"
#include "nifti_stream.h"
#include "progress_line.h"
#include "run_program.h"
#include "scratch_directory.h"

namespace {

using pendra_test::readFile;
using pendra_test::ScratchDirectory;

// The content of a gzip file (or of a file that is not compressed), read
// through zlib.
std::string gunzip(const std::string& path) {
    // A failed open is only recorded with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value; gzread on a null handle then returns -1 and the check after
    // the loop fails as well.
    gzFile file = gzopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    std::string content;
    char buffer[1 << 16];
    int read = 0;
    // gzread returns the number of decompressed bytes, 0 at the end and -1 on an error, so both
    // end the loop and the check that follows tells them apart.
    while ((read = gzread(file, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(read));
    }
    EXPECT_EQ(read, 0) << path;
    gzclose(file);
    return content;
}

// One image layout for writeLibraryImage. The name becomes the suffix of the parameterized test
// and is left empty where a test builds its own case.
struct ImageCase {
    const char* name;
    int version;  // 1 or 2
    int dataType;
    int nx, ny, nz, nt;
    // Scaling stored in the header: value = slope x element + intercept. A slope of 0 means no
    // scaling in NIfTI, so the cases with 0, 0 read back the elements themselves.
    double slope, intercept;
    bool extension;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ImageCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.name;
}

// Value of voxel i of an image of nx x ny x nz x nt (before scaling), with a
// NaN among the floating ones.
double testValue(std::int64_t i, int dataType) {
    // The NaN sits at one fixed voxel of the first volume, so tests that compare floating images
    // have to compare bits rather than use ==.
    if ((dataType == DT_FLOAT32 || dataType == DT_FLOAT64) && i == 3) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // 37 and 251 share no factor, so 251 consecutive voxels get 251 different integers from -20 to
    // 230, and a shifted or swapped voxel shows. Voxel 0 gives -20, voxel 1 gives 17 and voxel 7
    // gives 259 % 251 - 20 = -12. For uint8 the sign is dropped, which keeps each value in range.
    const double value = static_cast<double>((i * 37) % 251) - 20.0;
    return dataType == DT_UINT8 ? std::fabs(value) : value;
}

// An image made and written by the NIfTI library itself, with an oblique
// qform and, optionally, one extension.
std::string writeLibraryImage(const std::string& path, const ImageCase& c) {
    // The first entry is the number of dimensions: one volume makes a 3-D image and several make a
    // 4-D one. Unused dimensions are 1, not 0, since the voxel count is their product.
    const std::int64_t dims[8] = {c.nt > 1 ? 4 : 3, c.nx, c.ny, c.nz, c.nt, 1, 1, 1};
    // The last argument asks the library to allocate the voxel data as well; the fill loop below
    // writes into that buffer.
    nifti_image* image = nifti_make_new_nim(dims, c.dataType, 1);
    image->nifti_type = c.version == 2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    // nifti_image keeps each voxel size twice, as dx and as pixdim[1], so both are set to the same
    // value to keep the structure consistent.
    image->dx = image->pixdim[1] = 2.0;
    image->dy = image->pixdim[2] = 2.5;
    image->dz = image->pixdim[3] = 3.0;
    image->xyz_units = NIFTI_UNITS_MM;
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->quatern_b = 0.1;
    image->quatern_c = -0.2;
    image->qoffset_x = -60.5;
    // The matrix does not follow from the quaternion fields by itself, so it is computed here,
    // after the quaternion, the offsets and the voxel sizes have their final values.
    image->qto_xyz = nifti_quatern_to_dmat44(image->quatern_b, image->quatern_c, image->quatern_d,
                                             image->qoffset_x, image->qoffset_y, image->qoffset_z,
                                             image->dx, image->dy, image->dz, image->qfac);
    // The voxels stored below are elements before scaling. With slope 0.5 and intercept -3, the
    // element 17 is read as 0.5 x 17 - 3 = 5.5.
    image->scl_slope = c.slope;
    image->scl_inter = c.intercept;
    std::strcpy(image->descrip, "written by the library");
    for (std::int64_t i = 0; i < image->nvox; ++i) {
        const double value = testValue(i, c.dataType);
        // The untyped buffer has to be indexed with the element type it was allocated for. The
        // default branch serves DT_FLOAT32, so a case with a further type needs its own branch
        // here.
        switch (c.dataType) {
            case DT_INT16:
                static_cast<std::int16_t*>(image->data)[i] = static_cast<std::int16_t>(value);
                break;
            case DT_UINT8:
                static_cast<std::uint8_t*>(image->data)[i] = static_cast<std::uint8_t>(value);
                break;
            case DT_INT64:
                static_cast<std::int64_t*>(image->data)[i] = static_cast<std::int64_t>(value);
                break;
            case DT_FLOAT64:
                static_cast<double*>(image->data)[i] = value;
                break;
            default:
                static_cast<float*>(image->data)[i] = static_cast<float>(value);
                break;
        }
    }
    if (c.extension) {
        // sizeof counts the terminating zero too. With the 8-byte extension header the length is
        // no multiple of 16, the unit of NIfTI extension sizes, so the file also holds padding
        // that the command's writer has to reproduce.
        const char comment[] = "an extension of 23 bytes";
        nifti_add_extension(image, comment, sizeof comment, NIFTI_ECODE_COMMENT);
    }
    // The 0 skips the check for an existing file, so a path can be written again, and the 1 sets
    // the byte order to that of this machine. The ending of the path decides whether the library
    // compresses.
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    // The structure owns the voxel data and the extension, so it is freed only after the file has
    // been written.
    nifti_image_free(image);
    return path;
}

// Runs every ImageCase through both tests below: the bytes of a whole image, and the agreement of
// whole and volume-by-volume access.
class NiftiWriterTest : public ::testing::TestWithParam<ImageCase> {};

// What the library writes for an image it has read, and what the command
// writes for the same image, .nii.gz decompressed.
TEST_P(NiftiWriterTest, WritesTheBytesOfTheNiftiLibrary) {
    const ImageCase& c = GetParam();
    ScratchDirectory folder;
    const std::string input = writeLibraryImage(folder / "in.nii", c);
    {
        // The reference is the library's rewrite of an image it has read, not in.nii itself, so
        // both sides go through the same read and write steps. The null check is fatal because the
        // next calls dereference the pointer.
        nifti_image* image = nifti_image_read(input.c_str(), 1);
        ASSERT_NE(image, nullptr);
        nifti_set_filenames(image, (folder / "library.nii").c_str(), 0, 1);
        nifti_image_write(image);
        nifti_image_free(image);
    }
    pendra::NiftiImage image = pendra::NiftiImage::read(input);
    // Both files come from the same object, so the first write must leave it fit for a second one.
    image.write(folder / "own.nii");
    image.write(folder / "own.nii.gz");
    const std::string library = readFile(folder / "library.nii");
    EXPECT_EQ(readFile(folder / "own.nii"), library);
    // Only the decompressed content is compared: two valid gzip files of the same content may
    // differ in how it is split and compressed.
    EXPECT_EQ(gunzip(folder / "own.nii.gz"), library);
}

// Written whole (like, setVolume, write) or volume by volume, the same
// image; and read volume by volume, the values the whole image gives.
TEST_P(NiftiWriterTest, WritesAndReadsVolumeByVolumeAsWhole) {
    const ImageCase& c = GetParam();
    ScratchDirectory folder;
    const pendra::NiftiImage input =
        pendra::NiftiImage::read(writeLibraryImage(folder / "in.nii.gz", c));
    for (const std::string extension : {".nii", ".nii.gz"}) {
        pendra::NiftiImage whole = pendra::NiftiImage::like(input, c.nt, c.dataType);
        // The streamed file starts from a header made with the same volume count and type as the
        // whole image, so a difference between the files can only come from how header and volumes
        // are written.
        pendra::NiftiVolumeWriter streamed(pendra::NiftiImage::headerLike(input, c.nt, c.dataType),
                                           folder / ("streamed" + extension));
        for (int t = 0; t < c.nt; ++t) {
            Volume<float> values = input.volume(t);
            // The added amount grows by 0.25 per volume, so the volumes are not plain copies of
            // the input. In the unscaled int16 case with four volumes an integer gets 0, 0.25, 0.5
            // and 0.75 added, and both ways of writing have to round it alike.
            values.data()[1] += 0.25f * static_cast<float>(t);
            whole.setVolume(t, values);
            // A fresh buffer for each volume, so no bytes of the previous one can be written
            // again. Encoding and writing are separate calls, and the volumes are written in time
            // order.
            std::vector<unsigned char> bytes;
            streamed.encode(values, bytes);
            streamed.write(bytes);
        }
        // The commit has to follow the last volume and come before the file is read back for the
        // comparison.
        streamed.commit();
        whole.write(folder / ("whole" + extension));
        const std::string expected = readFile(folder / ("whole" + extension));
        if (extension == ".nii") {
            EXPECT_EQ(readFile(folder / "streamed.nii"), expected);
        } else {
            EXPECT_EQ(gunzip(folder / "streamed.nii.gz"), gunzip(folder / "whole.nii.gz"));
        }
    }
    pendra::NiftiVolumeReader reader(folder / "in.nii.gz");
    ASSERT_EQ(reader.volumeCount(), c.nt);
    Volume<float> volume(reader.extents());
    for (int t = 0; t < c.nt; ++t) {
        reader.readNext(volume);
        const Volume<float> expected = input.volume(t);
        // Comparing memory makes the NaN equal to itself, which == would not, and also tells -0
        // from +0.
        EXPECT_EQ(std::memcmp(volume.data(), expected.data(), sizeof(float) * volume.size()), 0)
            << "volume " << t;
    }
    // The reader moves forward through the file, so one read beyond volumeCount() has to throw
    // instead of returning the last volume again.
    EXPECT_THROW(reader.readNext(volume), std::runtime_error);

    // Some volumes alone, as the whole image gives them.
    const std::vector<int> chosen = {0, c.nt - 1};
    const std::vector<Volume<float>> some = pendra::readNiftiVolumes(folder / "in.nii.gz", chosen);
    // With a single volume the chosen indices are 0 and 0: a repeated index still has to give one
    // result per entry.
    ASSERT_EQ(some.size(), 2u);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Volume<float> expected = input.volume(chosen[i]);
        EXPECT_EQ(std::memcmp(some[i].data(), expected.data(), sizeof(float) * expected.size()), 0)
            << "volume " << chosen[i];
    }
}

// The cases cover both header versions, images with and without an extension, with and without
// scaling, and one with a single volume. gtest builds the test names from the name field, so these
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, NiftiWriterTest,
    ::testing::Values(ImageCase{"Nifti1Int16WithExtension", 1, DT_INT16, 7, 6, 5, 4, 0, 0, true},
                      ImageCase{"Nifti1Uint8Scaled", 1, DT_UINT8, 5, 4, 3, 2, 0.5, -3.0, false},
                      ImageCase{"Nifti1Float32WithNaN", 1, DT_FLOAT32, 6, 5, 4, 3, 0, 0, false},
                      ImageCase{"Nifti2Float64WithExtension", 2, DT_FLOAT64, 4, 5, 3, 2, 0, 0,
                                true},
                      ImageCase{"Nifti2Int64", 2, DT_INT64, 4, 3, 2, 3, 0, 0, false},
                      ImageCase{"Nifti1Int16OneVolume", 1, DT_INT16, 9, 8, 7, 1, 2.0, 1.0, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// A file written on a machine of the other byte order reads as the NIfTI
// library reads it.
TEST(NiftiVolumeReader, ReadsTheOtherByteOrder) {
    ScratchDirectory folder;
    // The case has no extension on purpose: only the header and the voxels are swapped below, and
    // the size and code fields of an extension would keep the native order.
    const ImageCase c{"", 1, DT_INT16, 6, 5, 4, 3, 0, 0, false};
    const std::string native = writeLibraryImage(folder / "native.nii", c);
    std::string bytes = readFile(native);
    nifti_1_header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // The data offset has to be taken before the header is swapped; afterwards the field no longer
    // holds a number this machine can read.
    const auto offset = static_cast<std::size_t>(header.vox_offset);
    nifti_swap_as_nifti1(&header);
    std::memcpy(bytes.data(), &header, sizeof header);
    // The int16 elements are two bytes each, so the number to swap is half of the bytes after the
    // offset: 6 x 5 x 4 x 3 = 360 elements in 720 bytes.
    nifti_swap_2bytes(static_cast<std::int64_t>((bytes.size() - offset) / 2),
                      bytes.data() + offset);
    const std::string swapped = pendra_test::writeFile(folder / "swapped.nii", bytes);

    const pendra::NiftiImage library = pendra::NiftiImage::read(swapped);
    pendra::NiftiVolumeReader reader(swapped);
    Volume<float> volume(reader.extents());
    for (int t = 0; t < c.nt; ++t) {
        reader.readNext(volume);
        EXPECT_EQ(
            std::memcmp(volume.data(), library.volume(t).data(), sizeof(float) * volume.size()), 0)
            << "volume " << t;
    }
    // Guards the comparison above, which would also pass if both ways of reading gave nothing but
    // zeros.
    EXPECT_NE(library.volume(1).at(1, 0, 0), 0.0f);
}

TEST(NiftiVolumeReader, AFileThatEndsEarlyIsAnError) {
    ScratchDirectory folder;
    const std::string path =
        writeLibraryImage(folder / "short.nii.gz", {"", 1, DT_INT16, 40, 30, 20, 3, 0, 0, false});
    const std::string bytes = readFile(path);
    // Half of the compressed bytes are kept, so the stream breaks off inside the data and not at a
    // volume boundary; which of the three reads fails does not matter.
    pendra_test::writeFile(path, bytes.substr(0, bytes.size() / 2));
    // Built outside the try block: opening the shortened file has to succeed, because its
    // beginning with the header is intact, and only reading the volumes may throw.
    pendra::NiftiVolumeReader reader(path);
    Volume<float> volume(reader.extents());
    try {
        for (int t = 0; t < 3; ++t) {
            reader.readNext(volume);
        }
        // FAIL returns from the test and throws nothing by default, so the handler below does not
        // take it for the expected error.
        FAIL() << "a short file was read to its end";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), path + ": the image data cannot be read");
    }
}

// Several members (more than one per volume) are read by gzip, by zlib and
// by nibabel, the NIfTI reader of Python's neuroimaging tools.
TEST(GzipMembers, AreReadByTheStandardReaders) {
    ScratchDirectory folder;
    const ImageCase c{"", 1, DT_INT16, 96, 80, 70, 2, 0, 0, true};
    const std::string input = writeLibraryImage(folder / "in.nii", c);
    const pendra::NiftiImage image = pendra::NiftiImage::read(input);
    // A second object does the writing, while the const one supplies the voxel values for the sum
    // further down.
    pendra::NiftiImage copy = pendra::NiftiImage::read(input);
    const std::string output = folder / "members.nii.gz";
    copy.write(output);
    const std::string content = gunzip(output);
    EXPECT_EQ(content, readFile(input));
    // Checks the premise of the test, that the content is long enough for several members. The
    // voxels alone take 96 x 80 x 70 x 2 x 2 = 2,150,400 bytes.
    ASSERT_GT(content.size(), 2 * pendra::kGzipMemberBytes);

    // gzip -t decompresses the whole file and checks the stored checksums and lengths without
    // writing output; a status of 0 means each member passed.
    const pendra_test::RunResult gzip = pendra_test::runProgram("/bin/gzip", {"-t", output});
    EXPECT_EQ(gzip.status, 0) << gzip.err;

    // The sum is kept in 64-bit integers and is exact, since the voxels are small integers that a
    // float holds without rounding. It depends on every voxel, so data lost or damaged between
    // members would show up.
    std::int64_t sum = 0;
    for (int t = 0; t < c.nt; ++t) {
        const Volume<float> volume = image.volume(t);
        for (int i = 0; i < volume.size(); ++i) {
            sum += static_cast<std::int64_t>(volume.data()[i]);
        }
    }
    // With -c the next argument becomes sys.argv[1], here the file. nibabel keeps the stored type
    // only for an image without scaling, so the printed int16 also shows that the header asks for
    // none. The machine needs python3 with numpy and nibabel.
    const pendra_test::RunResult nibabel = pendra_test::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys, numpy, nibabel\n"
         "image = nibabel.load(sys.argv[1])\n"
         "data = numpy.asarray(image.dataobj)\n"
         "print(data.dtype, *data.shape, int(data.astype(numpy.int64).sum()))\n",
         output});
    EXPECT_EQ(nibabel.status, 0) << nibabel.err;
    EXPECT_EQ(nibabel.out, "int16 96 80 70 2 " + std::to_string(sum) + "\n");

    // An empty buffer is one empty member, still a gzip file.
    std::vector<unsigned char> empty;
    // No input still has to produce a member with header and trailer, because a file of zero bytes
    // is not a gzip file.
    pendra::appendGzipMembers(nullptr, 0, pendra::GzipEffort::Standard, empty);
    const std::string emptyFile =
        pendra_test::writeFile(folder / "empty.gz", std::string(empty.begin(), empty.end()));
    EXPECT_EQ(pendra_test::runProgram("/bin/gzip", {"-t", emptyFile}).status, 0);
    EXPECT_EQ(gunzip(emptyFile), "");
}

// One value, the scaling it is stored with and the element expected from it.
struct RoundingCase {
    int dataType;
    double slope, intercept;
    float value;
    double stored;  // the element, as a double
    // The result expected from both encodeElements and holdsAll. It is separate from the stored
    // element, as a clamped value is still written: 255.5 as uint8 stores 255 but is not held.
    bool held;
};

// These cases have no name, so the type, scaling and value printed here identify a failing one.
void PrintTo(const RoundingCase& c, std::ostream* out) {
    *out << nifti_datatype_to_string(c.dataType) << " slope " << c.slope << " intercept "
         << c.intercept << " value " << c.value;
}

class NiftiRoundingTest : public ::testing::TestWithParam<RoundingCase> {};

// Each value is stored as the nearest element (ties to even), clamped to the
// type's range, and held only when it is finite and in range once rounded.
TEST_P(NiftiRoundingTest, RoundsToNearestAndClampsAtTheEdges) {
    const RoundingCase& c = GetParam();
    const pendra::NiftiScaling scaling{c.slope, c.intercept};
    unsigned char element[16] = {};
    // encodeElements writes the element and reports whether it was held; holdsAll gives the same
    // verdict without an output buffer. Both are checked because they have to agree at every edge.
    EXPECT_EQ(pendra::encodeElements(c.dataType, scaling, &c.value, element, 1), c.held);
    EXPECT_EQ(pendra::holdsAll(c.dataType, scaling, &c.value, 1), c.held);
    double stored = 0.0;
    // The bytes are read back with the type they were written in. There is no default branch, so a
    // case with a type not listed would compare 0.
    switch (c.dataType) {
        case DT_UINT8:
            stored = *reinterpret_cast<std::uint8_t*>(element);
            break;
        case DT_INT8:
            stored = *reinterpret_cast<std::int8_t*>(element);
            break;
        case DT_INT16:
            stored = *reinterpret_cast<std::int16_t*>(element);
            break;
        case DT_UINT16:
            stored = *reinterpret_cast<std::uint16_t*>(element);
            break;
        case DT_INT32:
            stored = *reinterpret_cast<std::int32_t*>(element);
            break;
        case DT_UINT32:
            stored = *reinterpret_cast<std::uint32_t*>(element);
            break;
        case DT_INT64:
            // A double cannot hold 2^63 - 1. The conversion rounds it to 2^63, and so does the
            // literal 9223372036854775807.0 in the table, which is why the exact comparison works;
            // the largest uint64 behaves the same way.
            stored = static_cast<double>(*reinterpret_cast<std::int64_t*>(element));
            break;
        case DT_UINT64:
            stored = static_cast<double>(*reinterpret_cast<std::uint64_t*>(element));
            break;
    }
    EXPECT_EQ(stored, c.stored);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Ties go to the even neighbour before the range is checked: 254.5 becomes 254 and is held as
// uint8, 255.5 becomes 256 and is clamped to 255, and -128.5 becomes -128 and is held as int8.
// With slope 2 and intercept 10, 65544 gives 32767 and fits, while 65546 gives 32768 and does not;
// with slope 0.5 and intercept -100, -95.25 gives 9.5 and so 10. NaN is stored as 0. The large
// values such as 2147483520 = 2^31 - 128 are the last floats below the limit.
INSTANTIATE_TEST_SUITE_P(
    IntegerTypes, NiftiRoundingTest,
    ::testing::Values(
        RoundingCase{DT_UINT8, 1, 0, 254.5f, 254, true},
        RoundingCase{DT_UINT8, 1, 0, 255.5f, 255, false},
        RoundingCase{DT_UINT8, 1, 0, -0.5f, 0, true},
        RoundingCase{DT_UINT8, 1, 0, -0.51f, 0, false},
        RoundingCase{DT_INT8, 1, 0, 127.49f, 127, true},
        RoundingCase{DT_INT8, 1, 0, -128.5f, -128, true},
        RoundingCase{DT_INT8, 1, 0, -129.5f, -128, false},
        RoundingCase{DT_INT16, 1, 0, 2.5f, 2, true}, RoundingCase{DT_INT16, 1, 0, 3.5f, 4, true},
        RoundingCase{DT_INT16, 1, 0, -2.5f, -2, true},
        RoundingCase{DT_INT16, 1, 0, 32767.4f, 32767, true},
        RoundingCase{DT_INT16, 1, 0, 32767.5f, 32767, false},
        RoundingCase{DT_INT16, 1, 0, -32768.5f, -32768, true},
        RoundingCase{DT_INT16, 1, 0, kNaN, 0, false},
        RoundingCase{DT_INT16, 1, 0, kInfinity, 32767, false},
        RoundingCase{DT_INT16, 1, 0, -kInfinity, -32768, false},
        // With the header's scaling: element = (value - intercept) / slope.
        RoundingCase{DT_INT16, 2, 10, 65544.0f, 32767, true},
        RoundingCase{DT_INT16, 2, 10, 65546.0f, 32767, false},
        RoundingCase{DT_INT16, 0.5, -100, -95.25f, 10, true},
        RoundingCase{DT_UINT16, 1, 0, 65535.0f, 65535, true},
        RoundingCase{DT_UINT16, 1, 0, 65536.0f, 65535, false},
        RoundingCase{DT_INT32, 1, 0, 2147483520.0f, 2147483520.0, true},
        RoundingCase{DT_INT32, 1, 0, 2147483648.0f, 2147483647.0, false},
        RoundingCase{DT_INT32, 1, 0, -2147483648.0f, -2147483648.0, true},
        RoundingCase{DT_UINT32, 1, 0, 4294967040.0f, 4294967040.0, true},
        RoundingCase{DT_UINT32, 1, 0, 4294967296.0f, 4294967295.0, false},
        // Neither 2^63 nor 2^64 is in range; the floats below them are.
        RoundingCase{DT_INT64, 1, 0, 9223371487098961920.0f, 9223371487098961920.0, true},
        RoundingCase{DT_INT64, 1, 0, 9223372036854775808.0f, 9223372036854775807.0, false},
        RoundingCase{DT_INT64, 1, 0, -9223372036854775808.0f, -9223372036854775808.0, true},
        RoundingCase{DT_UINT64, 1, 0, 18446742974197923840.0f, 18446742974197923840.0, true},
        RoundingCase{DT_UINT64, 1, 0, 18446744073709551616.0f, 18446744073709551615.0, false}));

TEST(NiftiRounding, FloatingTypesHoldEverythingAndZeroIsNeverNegativeOnReading) {
    const float values[] = {kNaN, kInfinity, -1e38f, 0.1f};
    double stored[4];
    // Unlike the integer types, a floating type reports NaN and infinity as held.
    EXPECT_TRUE(pendra::encodeElements(DT_FLOAT64, {}, values, stored, 4));
    EXPECT_TRUE(std::isnan(stored[0]));
    EXPECT_EQ(stored[1], std::numeric_limits<double>::infinity());
    // Compared with the float 0.1f widened to double, not with 0.1, because the widening is exact
    // and keeps the float's rounding error.
    EXPECT_EQ(stored[3], static_cast<double>(0.1f));
    const float negativeZero = -0.0f;
    float read = 1.0f;
    pendra::decodeElements(DT_FLOAT32, {}, &negativeZero, &read, 1);
    // -0.0f == 0.0f is true, so only the sign bit shows that decoding has turned the negative zero
    // into a positive one.
    EXPECT_FALSE(std::signbit(read));
}

// A correction whose values the input's type holds keeps the type; one
// whose values it does not hold is written as 32-bit float. Either way the
// file is the one that the whole corrected series gives.
TEST(NiftiSeries, WritesWhatTheWholeCorrectedSeriesGives) {
    ScratchDirectory folder;
    // Both rounds use the same file names in one folder, so the second round overwrites the files
    // of the first.
    for (const bool overshoot : {false, true}) {
        const ImageCase c{"", 1, DT_INT16, 8, 12, 5, 6, 0, 0, true};
        const std::string input = writeLibraryImage(folder / "in.nii.gz", c);
        const pendra::NiftiImage image = pendra::NiftiImage::read(input);
        // A map stretched along y: its Jacobian factor 1.5 takes some values
        // beyond int16 once they are large.
        Volume<float> map(image.extents());
        for (int z = 0; z < 5; ++z) {
            for (int y = 0; y < 12; ++y) {
                for (int x = 0; x < 8; ++x) {
                    map.at(x, y, z) = 0.5f * static_cast<float>(y) - 3.0f;
                }
            }
        }
        pendra::NiftiImage scaled = pendra::NiftiImage::read(input);
        // Unscaled, the largest voxel is 230, and 1.5 times that stays far inside int16.
        // Multiplied by 150, a voxel of 150 becomes 22500, and the factor 1.5 takes it to about
        // 33750, beyond 32767.
        if (overshoot) {
            for (int t = 0; t < c.nt; ++t) {
                scaled.setVolume(t, image.volume(t) * 150.0f);
            }
        }
        // Replaces the input file in both rounds, so the whole series, read again below, and the
        // streamed correction start from the same stored elements.
        scaled.write(input);
        const Correction correction(map, {PhaseEncodingAxis::Y, true});
        std::vector<Volume<float>> corrected;
        const pendra::NiftiImage source = pendra::NiftiImage::read(input);
        for (int t = 0; t < c.nt; ++t) {
            corrected.push_back(correction(source.volume(t)));
        }
        pendra::writeLike(source, corrected, pendra::Values::Intensities, "",
                          folder / "whole.nii.gz");
        pendra::correctNiftiSeries(correction, input, folder / "streamed.nii.gz", nullptr);
        EXPECT_EQ(gunzip(folder / "streamed.nii.gz"), gunzip(folder / "whole.nii.gz"))
            << "overshoot " << overshoot;
        // Reading the type from the header makes sure that each round took the intended branch;
        // equal contents alone would not show it.
        EXPECT_EQ(pendra::NiftiImage::readHeader(folder / "streamed.nii.gz").dataType(),
                  overshoot ? DT_FLOAT32 : DT_INT16);
    }
}

TEST(ProgressLine, CountsVolumesOnlyWhereItIsShown) {
    std::ostringstream hidden;
    {
        // An interval of zero would let every update through, so the empty output is due to the
        // false flag alone.
        pendra::ProgressLine line(hidden, false, "Correcting a.nii", std::chrono::seconds(0));
        line.update(1, 2);
        line.update(2, 2);
    }
    EXPECT_EQ(hidden.str(), "");
    std::ostringstream shown;
    {
        pendra::ProgressLine line(shown, true, "Correcting a.nii", std::chrono::seconds(0));
        line.update(1, 300);
        line.update(300, 300);
        // Each update returns to the start of the line and erases what is left of the old text
        // with ESC [K. Only the update that reaches the total adds a newline. The text is checked
        // while the object still exists, so it does not depend on the destructor.
        EXPECT_EQ(shown.str(),
                  "\rCorrecting a.nii: 1 of 300 volumes\x1b[K\rCorrecting a.nii: 300 of 300 "
                  "volumes\x1b[K\n");
    }
    // The last volume ended the line; nothing follows when it goes.
    EXPECT_EQ(shown.str().back(), '\n');
    // The first newline being the last character proves that there is exactly one.
    EXPECT_EQ(shown.str().find("\n"), shown.str().size() - 1);
    std::ostringstream quick;
    {
        // With a delay of one hour, work that ends sooner prints nothing at all, not even the line
        // for the last volume.
        pendra::ProgressLine line(quick, true, "Correcting a.nii", std::chrono::hours(1));
        line.update(300, 300);
    }
    EXPECT_EQ(quick.str(), "");
}

}  // namespace
