// The NIfTI and BIDS modules of the command: images to projects and back,
// sidecars, and the phase encoding of a pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bids_sidecar.h"
#include "epi_pair.h"
#include "nifti_conversion.h"
#include "nifti_image.h"
#include "pendra_process.h"

namespace {

using pendra_test::ScratchDirectory;

// Describes a test image before it is written. The brace lists in the tests fill the members in
// order, so {5, 4, 3, 1, DT_INT16} leaves slope and intercept at 0. A slope of 0 means in NIfTI
// that the stored numbers are the values themselves, with no scaling.
struct ImageShape {
    int nx = 5, ny = 4, nz = 3, nt = 1;
    int dataType = DT_FLOAT32;
    double slope = 0.0, intercept = 0.0;
};

// An image with an oblique qform and a different sform, voxels of
// 2 x 2.5 x 3 mm, value(x, y, z, t) = 10 x + y - 3 z + 7 t - 5 (in the
// stored type, before scaling).
std::string writeTestImage(const std::string& path, const ImageShape& shape) {
    // dims[0] is the number of dimensions that count. A single volume is declared 3-D and a series
    // 4-D, so the tests see both kinds of header; the unused extents stay 1.
    const std::int64_t dims[8] = {
        shape.nt > 1 ? 4 : 3, shape.nx, shape.ny, shape.nz, shape.nt, 1, 1, 1};
    // The last argument makes the library allocate the voxel array as well, which the loop below
    // fills and nifti_image_free releases.
    nifti_image* image = nifti_make_new_nim(dims, shape.dataType, 1);
    // The library holds each voxel size twice, as dx and as pixdim[1], and the same for y and z.
    // Both are set together so that the header and the matrix computed below agree.
    image->dx = image->pixdim[1] = 2.0;
    image->dy = image->pixdim[2] = 2.5;
    image->dz = image->pixdim[3] = 3.0;
    image->xyz_units = NIFTI_UNITS_MM;
    image->time_units = NIFTI_UNITS_SEC;
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->quatern_b = 0.1;
    image->quatern_c = -0.2;
    image->quatern_d = 0.05;
    image->qoffset_x = -60.5;
    image->qoffset_y = 12.25;
    image->qoffset_z = 3.0;
    image->qfac = -1.0;
    // The matrix follows from the quaternion, offsets, voxel sizes and qfac, so it is computed
    // after they are set. The file stores those parameters, not this matrix; a reader derives it
    // again.
    image->qto_xyz = nifti_quatern_to_dmat44(image->quatern_b, image->quatern_c, image->quatern_d,
                                             image->qoffset_x, image->qoffset_y, image->qoffset_z,
                                             image->dx, image->dy, image->dz, image->qfac);
    image->sform_code = NIFTI_XFORM_MNI_152;
    // Start from the identity so that the last row stays 0 0 0 1, then overwrite the entries that
    // differ. The 0.125 off the diagonal is a shear, which a qform cannot express, so code that
    // confused the two transforms would be noticed.
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            image->sto_xyz.m[row][column] = row == column ? 1.0 : 0.0;
        }
    }
    image->sto_xyz.m[0][0] = -2.0;
    image->sto_xyz.m[1][1] = 2.5;
    image->sto_xyz.m[2][2] = 3.0;
    image->sto_xyz.m[0][1] = 0.125;
    image->sto_xyz.m[0][3] = 90.0;
    image->sto_xyz.m[1][3] = -126.0;
    image->sto_xyz.m[2][3] = -72.0;
    image->scl_slope = shape.slope;
    image->scl_inter = shape.intercept;
    for (std::int64_t i = 0; i < image->nvox; ++i) {
        // Voxels are stored with x running fastest, then y, z and t. In a 5 x 4 x 3 image, i = 27
        // gives x = 2, y = 5 % 4 = 1, z = 27 / 20 = 1 and t = 0, so the value is 20 + 1 - 3 - 5 =
        // 13.
        const std::int64_t x = i % shape.nx, y = (i / shape.nx) % shape.ny,
                           z = (i / (shape.nx * shape.ny)) % shape.nz,
                           t = i / (shape.nx * shape.ny * shape.nz);
        const double value = 10.0 * x + y - 3.0 * z + 7.0 * t - 5.0;
        switch (shape.dataType) {
            case DT_INT16:
                static_cast<std::int16_t*>(image->data)[i] = static_cast<std::int16_t>(value);
                break;
            case DT_UINT8:
                // The formula goes below zero, which an unsigned byte cannot hold, hence the shift
                // by 20. In a 5 x 4 x 3 volume the values then run from 9 at (0, 0, 2) to 58 at
                // (4, 3, 0). Tests on this type must count the shift in: voxel (1, 0, 0) holds 25,
                // not 5.
                static_cast<std::uint8_t*>(image->data)[i] = static_cast<std::uint8_t>(value + 20);
                break;
            case DT_FLOAT64:
                static_cast<double*>(image->data)[i] = value;
                break;
            default:
                static_cast<float*>(image->data)[i] = static_cast<float>(value);
                break;
        }
    }
    // The file name decides the format: the library compresses when the path ends in .gz. The 0
    // lets an existing file be overwritten.
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    return path;
}

// Compares exactly, without a tolerance. That works because callers pass two headers that were
// both read from files, so numbers such as the quaternion's 0.1 have already been rounded to the
// stored precision on both sides. The number of volumes and the data type are left out, so callers
// check those themselves.
void expectSameGeometry(const nifti_image& a, const nifti_image& b) {
    EXPECT_EQ(a.qform_code, b.qform_code);
    EXPECT_EQ(a.sform_code, b.sform_code);
    EXPECT_EQ(a.xyz_units, b.xyz_units);
    EXPECT_EQ(a.nx, b.nx);
    EXPECT_EQ(a.ny, b.ny);
    EXPECT_EQ(a.nz, b.nz);
    for (int axis = 1; axis <= 3; ++axis) {
        EXPECT_EQ(a.pixdim[axis], b.pixdim[axis]) << "axis " << axis;
    }
    // In NIfTI, pixdim[0] holds the handedness of the qform, -1 or 1, rather than a size, so it is
    // checked apart from the three axes.
    EXPECT_EQ(a.pixdim[0], b.pixdim[0]) << "qfac";
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            EXPECT_EQ(a.qto_xyz.m[row][column], b.qto_xyz.m[row][column]);
            EXPECT_EQ(a.sto_xyz.m[row][column], b.sto_xyz.m[row][column]);
        }
    }
}

// The name becomes part of the test's name through the generator at the end of the suite, so it
// must be unique there and hold only letters, digits and underscores.
struct RoundTripCase {
    const char* name;
    ImageShape shape;
    const char* extension;
};

// GoogleTest finds this function by its parameter type and uses it to show the case in messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

class NiftiRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// NIfTI -> FMR project (through the plug-in's FMR class) -> NIfTI keeps the
// values, the data type, the scaling and the geometry.
TEST_P(NiftiRoundTrip, KeepsValuesTypeAndGeometry) {
    // The input and the output share the case's extension, so the compressed and the plain format
    // are both read and written.
    const RoundTripCase& c = GetParam();
    ScratchDirectory folder;
    const std::string input = writeTestImage(folder / (std::string("in") + c.extension), c.shape);
    const pendra::NiftiImage image = pendra::NiftiImage::read(input);
    const std::string project = folder / "in.fmr";
    pendra::writeImageAsProject(image, project);
    const std::vector<Volume<float>> volumes = pendra::readProjectVolumes(project);
    // Stops here if the project lost or gained volumes, since the steps below write these volumes
    // and then compare them one by one with the input.
    ASSERT_EQ(static_cast<int>(volumes.size()), c.shape.nt);
    const std::string output = folder / (std::string("out") + c.extension);
    pendra::writeLike(image, volumes, pendra::Values::Intensities, std::string(), output);

    const pendra::NiftiImage back = pendra::NiftiImage::read(output);
    EXPECT_EQ(back.dataType(), c.shape.dataType);
    EXPECT_EQ(back.volumeCount(), c.shape.nt);
    // Compared with the header as it was read, not with the case's numbers, so whatever the
    // library makes of an unset slope counts as the reference.
    EXPECT_EQ(back.header().scl_slope, image.header().scl_slope);
    EXPECT_EQ(back.header().scl_inter, image.header().scl_inter);
    expectSameGeometry(image.header(), back.header());
    // The voxel counts must agree before the buffers are compared, because memcmp reads the
    // input's full length from both of them.
    ASSERT_EQ(back.header().nvox, image.header().nvox);
    // Checks the stored numbers, before scaling. In the scaled case, voxel (0, 0, 0) of the first
    // volume is stored as -5 and stands for -5 x 0.5 + 100 = 97.5; writing has to undo that and
    // arrive at -5 again.
    EXPECT_EQ(std::memcmp(back.header().data, image.header().data,
                          static_cast<std::size_t>(image.header().nvox * image.header().nbyper)),
              0);
    for (int t = 0; t < c.shape.nt; ++t) {
        const Volume<float> original = image.volume(t);
        const Volume<float> roundTrip = back.volume(t);
        for (int i = 0; i < original.size(); ++i) {
            ASSERT_EQ(roundTrip.data()[i], original.data()[i]) << "volume " << t << ", voxel " << i;
        }
    }
}

// The volumes pass through float, so byte-for-byte equality needs values that a float holds
// exactly. The formula gives small whole numbers, and 0.5 and 100 keep the scaled ones exact,
// which is why even the float64 case can be compared this way. The extents mostly differ from axis
// to axis, so swapped axes would show up.
INSTANTIATE_TEST_SUITE_P(
    TypesAndShapes, NiftiRoundTrip,
    ::testing::Values(RoundTripCase{"float32_3d", {5, 4, 3, 1, DT_FLOAT32}, ".nii.gz"},
                      RoundTripCase{"float32_4d", {5, 4, 3, 3, DT_FLOAT32}, ".nii"},
                      RoundTripCase{"int16_3d", {5, 4, 3, 1, DT_INT16}, ".nii"},
                      RoundTripCase{
                          "int16_4d_scaled", {6, 5, 2, 2, DT_INT16, 0.5, 100.0}, ".nii.gz"},
                      RoundTripCase{"uint8_3d", {5, 4, 3, 1, DT_UINT8}, ".nii.gz"},
                      RoundTripCase{"float64_4d", {3, 4, 5, 2, DT_FLOAT64}, ".nii.gz"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(NiftiImage, ValuesAnIntegerTypeCannotHoldAreWrittenAsFloat) {
    ScratchDirectory folder;
    const pendra::NiftiImage image =
        pendra::NiftiImage::read(writeTestImage(folder / "u8.nii", {4, 3, 2, 1, DT_UINT8}));
    Volume<float> overshoot = image.volume(0);
    // One negative voxel is enough: an unsigned byte cannot hold -1.25, and the whole image is
    // then expected as float32 with the fraction kept. The number is exact in binary, so it can be
    // compared with EXPECT_EQ.
    overshoot.at(0, 0, 0) = -1.25f;
    pendra::writeLike(image, {overshoot}, pendra::Values::Intensities, "", folder / "out.nii");
    const pendra::NiftiImage back = pendra::NiftiImage::read(folder / "out.nii");
    EXPECT_EQ(back.dataType(), DT_FLOAT32);
    EXPECT_EQ(back.volume(0).at(0, 0, 0), -1.25f);
    expectSameGeometry(image.header(), back.header());

    // Rounded to the nearest value where the type holds them all.
    Volume<float> fractional = image.volume(0);
    // 7.6 lies within 0 to 255, so the type stays uint8 and only the fraction goes. The expected 8
    // tells rounding from cutting off, which would give 7.
    fractional.at(1, 0, 0) = 7.6f;
    pendra::writeLike(image, {fractional}, pendra::Values::Intensities, "", folder / "out2.nii");
    const pendra::NiftiImage rounded = pendra::NiftiImage::read(folder / "out2.nii");
    EXPECT_EQ(rounded.dataType(), DT_UINT8);
    EXPECT_EQ(rounded.volume(0).at(1, 0, 0), 8.0f);
}

// The NIfTI library reads voxels that are not finite as 0, as a 16-bit
// project stores them; results that are not finite are written as they are,
// in a floating type.
TEST(NiftiImage, ValuesThatAreNotFiniteAreReadAsZeroAndWrittenAsTheyAre) {
    ScratchDirectory folder;
    const std::string input = writeTestImage(folder / "f.nii", {4, 3, 2, 1, DT_FLOAT32});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    {
        // Puts the values into the file itself by rewriting it in place; the image read from it
        // afterwards then shows what the library does with them.
        pendra::NiftiImage image = pendra::NiftiImage::read(input);
        Volume<float> values = image.volume(0);
        values.at(0, 0, 0) = nan;
        values.at(1, 0, 0) = infinity;
        values.at(2, 0, 0) = -infinity;
        image.setVolume(0, values);
        image.write(input);
    }
    const pendra::NiftiImage image = pendra::NiftiImage::read(input);
    pendra::writeImageAsProject(image, folder / "f.fmr");
    const Volume<float> project = pendra::readProjectVolumes(folder / "f.fmr").front();
    EXPECT_EQ(project.at(0, 0, 0), 0.0f);
    EXPECT_EQ(project.at(1, 0, 0), 0.0f);
    EXPECT_EQ(project.at(2, 0, 0), 0.0f);
    // A finite neighbour keeps its value, 10 x 3 - 5 = 25, so the zeros above are not the sign of
    // an empty project.
    EXPECT_EQ(project.at(3, 0, 0), 25.0f);

    // The input has an integer type, which has no way to store NaN or infinity, so the output must
    // change its type to keep them.
    const pendra::NiftiImage integers =
        pendra::NiftiImage::read(writeTestImage(folder / "i.nii", {4, 3, 2, 1, DT_INT16}));
    Volume<float> result = integers.volume(0);
    result.at(0, 0, 0) = nan;
    result.at(1, 0, 0) = -infinity;
    pendra::writeLike(integers, {result}, pendra::Values::Intensities, "", folder / "g.nii");
    const pendra::NiftiImage written = pendra::NiftiImage::read(folder / "g.nii");
    EXPECT_EQ(written.dataType(), DT_FLOAT32);
    // The file is examined as raw bytes because reading it through the library would turn these
    // values into 0 and hide what was written. The image is uncompressed, so iname_offset is the
    // place in the file where the voxels start.
    const std::string bytes = pendra_test::readFile(folder / "g.nii");
    float stored[3];
    std::memcpy(stored, bytes.data() + written.header().iname_offset, sizeof stored);
    EXPECT_TRUE(std::isnan(stored[0]));
    EXPECT_EQ(stored[1], -infinity);
    // The untouched third voxel, 10 x 2 - 5 = 15, shows that the offset and the type were
    // understood correctly.
    EXPECT_EQ(stored[2], 15.0f);
}

TEST(NiftiImage, ProjectsCarryTheVoxelSizeInMillimetres) {
    ScratchDirectory folder;
    const std::string input = writeTestImage(folder / "m.nii", {4, 3, 2, 1, DT_FLOAT32});
    {
        pendra::NiftiImage image = pendra::NiftiImage::read(input);
        // The unit and the sizes change together, so the voxels stay as large as before: 0.002 m
        // is 2 mm. The two transforms are left as they were, since only the sizes in the project's
        // header are checked here.
        image.header().xyz_units = NIFTI_UNITS_METER;
        image.header().dx = image.header().pixdim[1] = 0.002;
        image.header().dy = image.header().pixdim[2] = 0.0025;
        image.header().dz = image.header().pixdim[3] = 0.003;
        image.write(input);
    }
    pendra::writeImageAsProject(pendra::NiftiImage::read(input), folder / "m.fmr");
    const std::string header = pendra_test::readFile(folder / "m.fmr");
    // The line break is part of the expected text, so a size such as 2.0000001, left over from the
    // conversion of a rounded 0.002, would fail.
    EXPECT_THAT(header, ::testing::HasSubstr("InplaneResolutionX:    2\n"));
    EXPECT_THAT(header, ::testing::HasSubstr("InplaneResolutionY:    2.5\n"));
    EXPECT_THAT(header, ::testing::HasSubstr("SliceThickness:        3\n"));
}

TEST(NiftiImage, RefusesWhatCannotBeCorrected) {
    ScratchDirectory folder;
    // The time axis has length 1 and the fifth dimension length 2, so the image is refused for its
    // fifth dimension and not for a long series.
    const std::int64_t fiveD[8] = {5, 4, 3, 2, 1, 2, 1, 1};
    nifti_image* image = nifti_make_new_nim(fiveD, DT_FLOAT32, 1);
    const std::string fivePath = folder / "five.nii";
    nifti_set_filenames(image, fivePath.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    // An ordinary 3-D shape, so that the data type is the only reason left to refuse this image.
    const std::int64_t complexDims[8] = {3, 4, 3, 2, 1, 1, 1, 1};
    image = nifti_make_new_nim(complexDims, DT_COMPLEX64, 1);
    const std::string complexPath = folder / "complex.nii";
    nifti_set_filenames(image, complexPath.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    { std::ofstream(folder / "text.nii") << "not an image"; }

    // Each path is paired with the whole message, which begins with that path, so a user who gives
    // several images can tell which one was refused.
    const std::pair<std::string, std::string> cases[] = {
        {fivePath, fivePath + ": a 5-D image cannot be corrected (3-D or 4-D only)"},
        {complexPath,
         complexPath +
             ": voxels of type NIFTI_TYPE_COMPLEX64 cannot be corrected (real numbers only)"},
        {folder / "text.nii", folder / "text.nii" + ": not a readable NIfTI image"},
        {folder / "none.nii.gz", folder / "none.nii.gz" + ": no such file"},
    };
    for (const auto& [path, message] : cases) {
        try {
            pendra::NiftiImage::read(path);
            // Reached only if read() did not throw. ADD_FAILURE records the failure and goes on,
            // so the remaining cases still run.
            ADD_FAILURE() << path << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(NiftiImage, GridDifferencesAreNamed) {
    ScratchDirectory folder;
    const pendra::NiftiImage a =
        pendra::NiftiImage::read(writeTestImage(folder / "a.nii", {5, 4, 3, 1, DT_FLOAT32}));
    // Differs from the first image in its type and number of volumes, neither of which belongs to
    // the grid; the empty text means that the grids match.
    const pendra::NiftiImage b =
        pendra::NiftiImage::read(writeTestImage(folder / "b.nii", {5, 4, 3, 2, DT_INT16}));
    EXPECT_EQ(pendra::gridDifference(a, b), "");
    const pendra::NiftiImage c =
        pendra::NiftiImage::read(writeTestImage(folder / "c.nii", {5, 4, 4, 1, DT_FLOAT32}));
    EXPECT_EQ(pendra::gridDifference(a, c), a.path() + " and " + c.path() +
                                                " are on different grids: 5 x 4 x 3 and 5 x 4 x 4 "
                                                "voxels");
    const std::string moved = writeTestImage(folder / "d.nii", {5, 4, 3, 1, DT_FLOAT32});
    {
        pendra::NiftiImage d = pendra::NiftiImage::read(moved);
        // Moves the sform by 1 mm along x, from 90 to 91, and leaves the qform and the extents
        // alone. The difference must therefore be found in the transform, after the extents have
        // compared equal.
        d.header().sto_xyz.m[0][3] += 1.0;
        d.write(moved);
    }
    const pendra::NiftiImage d = pendra::NiftiImage::read(moved);
    EXPECT_EQ(pendra::gridDifference(a, d), a.path() + " and " + d.path() +
                                                " are on different grids: their voxel-to-world "
                                                "transforms differ");
}

// --- BIDS sidecars

TEST(BidsSidecar, IsFoundBesideTheImage) {
    // No image is created here, so the answer rests on the path's text. The double ending .nii.gz
    // is removed as a whole; taking off only .gz would leave .nii in the sidecar's name.
    EXPECT_EQ(pendra::sidecarPathOf("d/sub-01_dir-AP_epi.nii.gz"), "d/sub-01_dir-AP_epi.json");
    EXPECT_EQ(pendra::sidecarPathOf("run.nii"), "run.json");
}

TEST(BidsSidecar, GivesPhaseEncodingAndReadoutTime) {
    ScratchDirectory folder;
    // The extra key with a list as its value shows that unknown fields are passed over rather than
    // refused.
    const std::string path = pendra_test::writeFile(
        folder / "a.json",
        R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.0451, "X": [1]})");
    const std::optional<pendra::Sidecar> sidecar = pendra::readSidecar(path);
    ASSERT_TRUE(sidecar);
    ASSERT_TRUE(sidecar->phaseEncoding);
    // The second member is true for a direction with a minus sign, so "j-" reads as {'j', true}.
    EXPECT_EQ(*sidecar->phaseEncoding, (pendra::PhaseEncoding{'j', true}));
    EXPECT_EQ(sidecar->totalReadoutTime, 0.0451);
    // A file that does not exist gives an empty optional and no exception. The empty object below
    // gives a sidecar whose fields are unset; callers can tell the two apart.
    EXPECT_FALSE(pendra::readSidecar(folder / "none.json"));
    const std::optional<pendra::Sidecar> empty =
        pendra::readSidecar(pendra_test::writeFile(folder / "e.json", "{}"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->phaseEncoding);
    EXPECT_FALSE(empty->totalReadoutTime);
}

TEST(BidsSidecar, RefusesValuesThatCannotBeUsed) {
    ScratchDirectory folder;
    // Pairs the sidecar's text with the message that follows its path. A quoted number is refused
    // like a negative one, and the last two cases share a message: a trailing comma is not valid
    // JSON, while a list is valid JSON but not an object.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"PhaseEncodingDirection": "k"})",
         ": phase encoding along k (across the slices) cannot be corrected; Pendra corrects along "
         "i or j"},
        {R"({"PhaseEncodingDirection": "k-"})",
         ": phase encoding along k (across the slices) cannot be corrected; Pendra corrects along "
         "i or j"},
        {R"({"PhaseEncodingDirection": "y"})",
         ": phase-encoding direction \"y\" is not one of i, i-, j, j-"},
        {R"({"PhaseEncodingDirection": 1})", ": PhaseEncodingDirection is not a text"},
        {R"({"TotalReadoutTime": -0.05})",
         ": TotalReadoutTime is not a positive number of seconds"},
        {R"({"TotalReadoutTime": "0.05"})",
         ": TotalReadoutTime is not a positive number of seconds"},
        {R"({"PhaseEncodingDirection": "j",})", ": not a JSON object"},
        {R"(["j"])", ": not a JSON object"},
    };
    for (const auto& [text, message] : cases) {
        const std::string path = pendra_test::writeFile(folder / "s.json", text);
        try {
            pendra::readSidecar(path);
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), path + message) << text;
        }
    }
}

TEST(BidsSidecar, OfAFieldMapSaysHzAndWhatItIsIntendedFor) {
    ScratchDirectory folder;
    // The whole text is compared, so the order of the keys, the indentation and the final line
    // break are all fixed. With no target images the IntendedFor key is left out instead of being
    // written as an empty list.
    pendra::writeFieldmapSidecar(folder / "f.json", "pendra_up", 'j', {});
    EXPECT_EQ(pendra_test::readFile(folder / "f.json"),
              "{\n  \"Units\": \"Hz\",\n  \"B0FieldIdentifier\": \"pendra_up\",\n  "
              "\"PhaseEncodingAxis\": \"j\"\n}\n");
    pendra::writeFieldmapSidecar(folder / "g.json", "fmap0", 'i', {"func/sub-01_bold.nii.gz"});
    EXPECT_EQ(pendra_test::readFile(folder / "g.json"),
              "{\n  \"Units\": \"Hz\",\n  \"B0FieldIdentifier\": \"fmap0\",\n  "
              "\"PhaseEncodingAxis\": \"i\",\n  \"IntendedFor\": [\n    "
              "\"func/sub-01_bold.nii.gz\"\n  ]\n}\n");
    // Read back, it is a field estimated along its axis.
    const std::optional<pendra::Sidecar> read = pendra::readSidecar(folder / "g.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->units, "Hz");
    // The field map gives an axis without a sign, so it comes back in a member of its own and not
    // as a phase-encoding direction.
    EXPECT_EQ(read->phaseEncodingAxis, 'i');
    EXPECT_EQ(read->b0FieldIdentifier, "fmap0");
}

TEST(BidsSidecar, OfAMapInVoxelsSaysWhatItCorrects) {
    ScratchDirectory folder;
    // Unlike the field map in Hz, this sidecar carries the sign of the direction, and the readout
    // time where it is known. When the time is absent, as in the second call, its key is dropped
    // and not written as null.
    pendra::writeVoxelMapSidecar(folder / "v.json", pendra::PhaseEncoding{'j', true}, 0.05,
                                 "pendra_up");
    EXPECT_EQ(pendra_test::readFile(folder / "v.json"),
              "{\n  \"PhaseEncodingDirection\": \"j-\",\n  \"TotalReadoutTime\": 0.05,\n  "
              "\"B0FieldIdentifier\": \"pendra_up\"\n}\n");
    pendra::writeVoxelMapSidecar(folder / "w.json", pendra::PhaseEncoding{'i', false}, std::nullopt,
                                 "x");
    EXPECT_EQ(pendra_test::readFile(folder / "w.json"),
              "{\n  \"PhaseEncodingDirection\": \"i\",\n  \"B0FieldIdentifier\": \"x\"\n}\n");
}

// --- The pair's phase encoding

std::optional<pendra::Sidecar> sidecar(const std::string& path, const char* direction,
                                       std::optional<double> time = std::nullopt) {
    // Builds a sidecar in memory, with no file behind it. A null direction stands for a sidecar
    // that exists but does not give one, which the tests keep apart from std::nullopt, no sidecar
    // at all.
    pendra::Sidecar result;
    result.path = path;
    if (direction != nullptr) {
        result.phaseEncoding = pendra::parsePhaseEncoding(direction);
    }
    result.totalReadoutTime = time;
    return result;
}

TEST(EpiPair, TakesThePhaseEncodingFromEitherSidecarOrAsStated) {
    const pendra::PhaseEncoding j{'j', false}, jMinus{'j', true}, iMinus{'i', true};
    struct Case {
        std::optional<pendra::Sidecar> first, second;
        std::optional<pendra::PhaseEncoding> stated;
        pendra::PhaseEncoding expected;
    };
    // The result is the direction of the first image. If only the second sidecar gives one, it is
    // reversed: "i" for the second makes the first i-. In the fourth case the second's j- makes
    // the first j, which agrees with the stated j.
    const Case cases[] = {
        {sidecar("a.json", "j-"), sidecar("b.json", "j"), std::nullopt, jMinus},
        {sidecar("a.json", "j"), std::nullopt, std::nullopt, j},
        {std::nullopt, sidecar("b.json", "i"), std::nullopt, iMinus},
        {sidecar("a.json", nullptr), sidecar("b.json", "j-"), j, j},
        {std::nullopt, std::nullopt, iMinus, iMinus},
    };
    for (const Case& c : cases) {
        const pendra::PairEncoding pair =
            pendra::resolvePairEncoding("a.nii", c.first, "b.nii", c.second, c.stated);
        EXPECT_EQ(pair.first, c.expected) << pendra::toString(c.expected);
    }
    // Forward means without the minus sign. The axis ignores the sign: i- gives X and j- gives Y.
    EXPECT_TRUE((pendra::PairEncoding{j}.firstIsForward()));
    EXPECT_FALSE((pendra::PairEncoding{jMinus}.firstIsForward()));
    EXPECT_EQ((pendra::PairEncoding{iMinus}.axis()), PhaseEncodingAxis::X);
    EXPECT_EQ((pendra::PairEncoding{jMinus}.axis()), PhaseEncodingAxis::Y);
}

TEST(EpiPair, RefusesSidecarsThatContradictEachOtherOrTheStatedEncoding) {
    struct Case {
        std::optional<pendra::Sidecar> first, second;
        std::optional<pendra::PhaseEncoding> stated;
        std::string message;
    };
    // The first two cases set the sidecars against each other, by equal directions and by
    // different axes. The last two set the stated direction, which is the first image's, against
    // one sidecar; in the final case the second's j is turned into j- before it is compared.
    const Case cases[] = {
        {sidecar("a.json", "j-"), sidecar("b.json", "j-"), std::nullopt,
         "a.json and b.json both give PhaseEncodingDirection j-: the pair needs opposite "
         "directions"},
        {sidecar("a.json", "j"), sidecar("b.json", "i-"), std::nullopt,
         "a.json gives PhaseEncodingDirection j and b.json gives i-: the pair needs opposite "
         "directions along one axis"},
        {sidecar("a.json", "j"), std::nullopt, pendra::PhaseEncoding{'j', true},
         "the phase encoding given for a.nii (j-) contradicts a.json (which makes it j)"},
        {std::nullopt, sidecar("b.json", "j"), pendra::PhaseEncoding{'j', false},
         "the phase encoding given for a.nii (j) contradicts b.json (which makes it j-)"},
    };
    for (const Case& c : cases) {
        try {
            pendra::resolvePairEncoding("a.nii", c.first, "b.nii", c.second, c.stated);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // An unknown encoding has an exception type of its own, so callers can tell it from a
    // contradiction. The first sidecar exists without a direction and the second is missing, yet
    // the message names both paths; d/b.json is worked out from the image's path.
    try {
        pendra::resolvePairEncoding("d/a.nii.gz", sidecar("d/a.json", nullptr), "d/b.nii.gz",
                                    std::nullopt, std::nullopt);
        ADD_FAILURE() << "no phase encoding accepted";
    } catch (const pendra::UnknownPhaseEncoding& error) {
        EXPECT_STREQ(error.what(),
                     "the phase encoding of d/a.nii.gz and d/b.nii.gz is unknown: no BIDS sidecar "
                     "(d/a.json, d/b.json) gives PhaseEncodingDirection");
    }
}

// Bundles the seconds with the file and the field they came from, so that a conflict can be
// reported by its source.
std::optional<pendra::ReadoutTime> time(const std::string& path, double seconds) {
    return pendra::ReadoutTime{seconds, path, "TotalReadoutTime"};
}

TEST(EpiPair, ReadoutTimeComesFromTheSidecarsOrAsStatedAndMustAgree) {
    // An unknown readout time is not an error, unlike an unknown phase encoding: the result is
    // simply empty.
    EXPECT_EQ(pendra::resolveReadoutTime(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(pendra::resolveReadoutTime(time("a.json", 0.05), std::nullopt, std::nullopt), 0.05);
    // Sources that agree are accepted together. One known time is enough, whether it comes from a
    // sidecar or is stated.
    EXPECT_EQ(pendra::resolveReadoutTime(time("a.json", 0.05), time("b.json", 0.05), 0.05), 0.05);
    EXPECT_EQ(pendra::resolveReadoutTime(std::nullopt, std::nullopt, 0.07), 0.07);
    try {
        pendra::resolveReadoutTime(time("a.json", 0.05), time("b.json", 0.06), std::nullopt);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "a.json (0.05 s) and b.json (0.06 s) give different total readout times");
    }
    try {
        // The stated time does not override a sidecar: 0.05 against 0.06 is refused just like two
        // sidecars that differ, and the message calls it the time given because it has no file to
        // name.
        pendra::resolveReadoutTime(std::nullopt, time("b.json", 0.06), 0.05);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "the total readout time given (0.05 s) and b.json (0.06 s) give different "
                     "total readout times");
    }
}

}  // namespace
