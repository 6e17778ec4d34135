// estimate and apply on NIfTI images with BIDS sidecars, end to end: the
// same maps as the project route, the field in Hz with its sign, either
// order of the pair, the sidecars' conflicts, the output folder, and the
// field correcting series of other phase encodings and readout times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bids_sidecar.h"
#include "nifti_conversion.h"
#include "nifti_image.h"
#include "nifti_route.h"
#include "pendra_process.h"
#include "similarity.h"

namespace {

using pendra_test::linesOf;
using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;
namespace fs = std::filesystem;

// Volumes as a NIfTI image of 2.5 mm voxels with an oblique sform and a
// qform, in the given type (16-bit values are rounded).
void writeNifti(const std::string& path, const std::vector<Volume<float>>& volumes,
                int dataType = DT_FLOAT32) {
    // The extents of the first volume stand for the whole series, so the list must not be empty
    // and its volumes must share one size: the copy below reads this many voxels from each of
    // them.
    const glm::ivec3 e = volumes.front().dimensions();
    const std::int64_t count = static_cast<std::int64_t>(volumes.size());
    // NIfTI puts the number of dimensions in dims[0]. One 32 x 32 x 16 volume gives {3, 32, 32,
    // 16, 1, 1, 1, 1}, two give {4, 32, 32, 16, 2, 1, 1, 1}, so a single volume is written as a
    // true 3-D image.
    const std::int64_t dims[8] = {count > 1 ? 4 : 3, e.x, e.y, e.z, count, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, dataType, 1);
    // nifti_image keeps the voxel size twice, in dx, dy, dz and in pixdim[1..3], and the time step
    // in dt and pixdim[4]. Both copies are set so that they agree whichever one a reader or the
    // writer takes.
    image->dx = image->dy = image->dz = 2.5;
    image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = 2.5;
    image->dt = image->pixdim[4] = 2.0;
    image->xyz_units = NIFTI_UNITS_MM;
    image->time_units = NIFTI_UNITS_SEC;
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    // The quaternion parameters, offsets and qfac are what a NIfTI file stores of the qform;
    // qto_xyz is the matrix form of the same numbers. The two must be changed together, or the
    // matrix in memory and the one read back from the file would differ.
    image->quatern_b = 0.05;
    image->qoffset_x = -40.0;
    image->qoffset_y = -38.5;
    image->qoffset_z = -20.0;
    image->qfac = 1.0;
    image->qto_xyz =
        nifti_quatern_to_dmat44(0.05, 0.0, 0.0, -40.0, -38.5, -20.0, 2.5, 2.5, 2.5, 1.0);
    image->sform_code = NIFTI_XFORM_ALIGNED_ANAT;
    image->sto_xyz = image->qto_xyz;
    // This entry is 0 in the qform, because only quatern_b is nonzero. Setting it to 0.1 gives the
    // sform a small shear, so the two transforms differ and a result that has one copied over the
    // other fails expectSameGeometry.
    image->sto_xyz.m[0][1] = 0.1;
    const std::size_t voxels = static_cast<std::size_t>(e.x) * e.y * e.z;
    // The volumes lie one after another in the image's data: voxel i of volume t is element t *
    // voxels + i. With 16384 voxels to a volume, the first voxel of the second volume is element
    // 16384.
    for (std::size_t t = 0; t < volumes.size(); ++t) {
        for (std::size_t i = 0; i < voxels; ++i) {
            const float value = volumes[t].data()[i];
            if (dataType == DT_INT16) {
                // lround takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The
                // values must fit 16 bits, from -32768 to 32767; nothing here clamps them.
                static_cast<std::int16_t*>(image->data)[t * voxels + i] =
                    static_cast<std::int16_t>(std::lround(value));
            } else {
                static_cast<float*>(image->data)[t * voxels + i] = value;
            }
        }
    }
    // The 0 turns off the library's check for an existing file and the 1 sets the byte order to
    // that of this machine. Tests rely on the first: they write the same name, such as
    // bold.nii.gz, again for each of their cases.
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
}

// The readout time is text and goes into the JSON without quotes, so it must be a valid JSON
// number. sidecarText("j", "0.05") gives {"PhaseEncodingDirection": "j", "TotalReadoutTime":
// 0.05}; an empty time leaves the key out, which is how tests state a direction with an unknown
// readout time.
std::string sidecarText(const std::string& direction, const std::string& readoutTime = "") {
    std::string text = "{\"PhaseEncodingDirection\": \"" + direction + "\"";
    if (!readoutTime.empty()) {
        text += ", \"TotalReadoutTime\": " + readoutTime;
    }
    return text + "}";
}

// Swapping x and y turns a phantom distorted along j into one distorted along i, so the same data
// can test both in-plane axes.
std::vector<Volume<float>> transposed(const std::vector<Volume<float>>& volumes) {
    std::vector<Volume<float>> result;
    for (const Volume<float>& volume : volumes) {
        result.push_back(volume.transposeXY());
    }
    return result;
}

// The file is read anew on each call, and t counts from 0. Tests that need more than one property
// of an image read a NiftiImage themselves.
Volume<float> niftiVolume(const std::string& path, int t = 0) {
    return pendra::NiftiImage::read(path).volume(t);
}

// The values are compared exactly, as a result should carry over its input's geometry unchanged.
// The number of volumes and the time step pixdim[4] are left out on purpose of the loop bounds, so
// a one-volume map can be compared with the series it came from; a test that cares about the time
// step checks it itself.
void expectSameGeometry(const std::string& a, const std::string& b) {
    const pendra::NiftiImage x = pendra::NiftiImage::read(a);
    const pendra::NiftiImage y = pendra::NiftiImage::read(b);
    EXPECT_EQ(x.extents(), y.extents());
    EXPECT_EQ(x.header().qform_code, y.header().qform_code);
    EXPECT_EQ(x.header().sform_code, y.header().sform_code);
    EXPECT_EQ(x.header().xyz_units, y.header().xyz_units);
    for (int axis = 0; axis <= 3; ++axis) {
        EXPECT_EQ(x.header().pixdim[axis], y.header().pixdim[axis]) << a << " " << axis;
    }
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            EXPECT_EQ(x.header().qto_xyz.m[row][column], y.header().qto_xyz.m[row][column]);
            EXPECT_EQ(x.header().sto_xyz.m[row][column], y.header().sto_xyz.m[row][column]);
        }
    }
}

// The sizes are asserted first because the loop indexes both volumes with the size of a. A failed
// ASSERT leaves this helper at the first differing voxel, which keeps the output short, but the
// calling test goes on.
void expectEqualVolumes(const Volume<float>& a, const Volume<float>& b, const std::string& what) {
    ASSERT_EQ(a.dimensions(), b.dimensions()) << what;
    for (int i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a.data()[i], b.data()[i]) << what << ", voxel " << i;
    }
}

// Only the names directly in the folder are listed, not those in subfolders. The set makes
// comparisons independent of the order in which the directory is read. A folder that does not
// exist makes directory_iterator throw, so callers list folders that a run or the test has made.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A small phantom written by pendra phantom, and its AP and PA volumes as
// NIfTI images up.nii.gz (its signal moved towards higher j by the true map:
// phase encoding j) and down.nii.gz (j-).
class NiftiPair : public testing::Test {
  protected:
    // This runs anew for each test, so a test may add sidecars, truncate projects or change
    // permissions without touching another. The fixture writes no sidecars: a test either writes
    // up.json and down.json itself or states the direction with --pe.
    void SetUp() override {
        const RunResult made = runPendra({"phantom", phantom.path().string(), "--size", "32", "32",
                                          "16", "--max-displacement", "2"});
        // A fatal failure in SetUp keeps the test body from running, so a phantom that could not
        // be made is reported once here and not as a string of missing files later.
        ASSERT_EQ(made.status, 0) << made.err;
        ap = pendra::readProjectVolumes(phantom / "ap.fmr");
        pa = pendra::readProjectVolumes(phantom / "pa.fmr");
        truth = pendra::readMapFile(phantom / "ap_true_vdm.map");
        mask = pendra::readMapFile(phantom / "object_mask.map");
        writeNifti(up(), ap);
        writeNifti(down(), pa);
    }

    std::string up() const { return data / "up.nii.gz"; }
    std::string down() const { return data / "down.nii.gz"; }

    // The projects, the input images and the results are kept in separate folders, so that filesIn
    // can list exactly what a run wrote to out, or show that nothing was added to data.
    ScratchDirectory phantom, data, out;
    std::vector<Volume<float>> ap, pa;
    // The true map is in voxels, with the sign of the first image, up. The mask is compared with
    // 0.5 where a test needs the voxels inside the object.
    Volume<float> truth, mask;
};

TEST_F(NiftiPair, EstimateGivesTheMapOfTheProjectRouteOnTheImagesGrid) {
    // The project route comes first and leaves ap_vdm.map and pa_vdm.map beside the projects; they
    // are the reference the image route is compared with below, voxel by voxel and without
    // tolerance.
    const RunResult projects =
        runPendra({"estimate", phantom / "ap.fmr", phantom / "pa.fmr", "--fast"});
    ASSERT_EQ(projects.status, 0) << projects.err;
    // --pe describes the first image given, here up. The second is taken to have the opposite
    // direction, which the sidecar of its map shows below as j-.
    const RunResult images =
        runPendra({"estimate", up(), down(), "--fast", "--pe", "j", "--out", out.path().string()});
    ASSERT_EQ(images.status, 0) << images.err;
    // Cutting at the first "Wrote" drops the progress lines before it, so the check covers the
    // list of files and its order. If no such line were printed, substr would throw and the test
    // would fail there.
    EXPECT_EQ(images.out.substr(images.out.find("Wrote")),
              "Wrote " + (out / "up_vdm.nii.gz") + "\nWrote " + (out / "up_vdm.json") + "\nWrote " +
                  (out / "down_vdm.nii.gz") + "\nWrote " + (out / "down_vdm.json") + "\n");
    // The run succeeds and still writes to the error stream: a missing readout time costs the
    // field map in Hz, not the maps in voxels. The message has to name both images and the
    // sidecars that were looked for.
    EXPECT_EQ(images.err,
              "pendra estimate: no field map in Hz is written: the total readout "
              "time of the pair is unknown (" +
                  up() + ": it has no sidecar " + (data / "up.json") + "; " + down() +
                  ": it has no sidecar " + (data / "down.json") +
                  "); give --readout-time SECONDS\n");
    EXPECT_EQ(
        readFile(out / "down_vdm.json"),
        "{\n  \"PhaseEncodingDirection\": \"j-\",\n  \"B0FieldIdentifier\": \"pendra_up\"\n}\n");

    expectEqualVolumes(niftiVolume(out / "up_vdm.nii.gz"),
                       pendra::readMapFile(phantom / "ap_vdm.map"), "map of up");
    expectEqualVolumes(niftiVolume(out / "down_vdm.nii.gz"),
                       pendra::readMapFile(phantom / "pa_vdm.map"), "map of down");
    expectSameGeometry(out / "up_vdm.nii.gz", up());
    const pendra::NiftiImage map = pendra::NiftiImage::read(out / "up_vdm.nii.gz");
    EXPECT_EQ(map.dataType(), DT_FLOAT32);
    EXPECT_EQ(map.volumeCount(), 1);
    EXPECT_FALSE(fs::exists(out / "up_fieldmap.nii.gz")) << "no readout time, no field";
}

TEST_F(NiftiPair, EitherOrderGivesTheSameFieldAndTheFieldTimesReadoutTimeIsTheMap) {
    pendra_test::writeFile(data / "up.json", sidecarText("j", "0.05"));
    pendra_test::writeFile(data / "down.json", sidecarText("j-", "0.05"));
    // The swapped run needs a folder of its own, since both runs write maps named up_vdm and
    // down_vdm.
    ScratchDirectory reversed;
    const RunResult given =
        runPendra({"estimate", up(), down(), "--fast", "--out", out.path().string(),
                   "--intended-for", "func/sub-01_bold.nii.gz"});
    ASSERT_EQ(given.status, 0) << given.err;
    const RunResult swapped =
        runPendra({"estimate", down(), up(), "--fast", "--out", reversed.path().string()});
    ASSERT_EQ(swapped.status, 0) << swapped.err;

    // The field map is named after the first image of the call, so the same field is up_fieldmap
    // in one run and down_fieldmap in the other. The maps in voxels are named after the image each
    // belongs to and keep their names.
    const Volume<float> field = niftiVolume(out / "up_fieldmap.nii.gz");
    expectEqualVolumes(field, niftiVolume(reversed / "down_fieldmap.nii.gz"), "field");
    expectEqualVolumes(niftiVolume(out / "up_vdm.nii.gz"), niftiVolume(reversed / "up_vdm.nii.gz"),
                       "map of up");
    expectEqualVolumes(niftiVolume(out / "down_vdm.nii.gz"),
                       niftiVolume(reversed / "down_vdm.nii.gz"), "map of down");
    const Volume<float> upMap = niftiVolume(out / "up_vdm.nii.gz");
    const Volume<float> downMap = niftiVolume(out / "down_vdm.nii.gz");
    for (int i = 0; i < field.size(); ++i) {
        // The field is the map divided by the readout time: 2 voxels at 0.05 s are 40 Hz, and 40 *
        // 0.05 gives 2 again. The small tolerance is for rounding in that division and product.
        // The two maps are exact negatives of each other, so they are compared without one.
        ASSERT_NEAR(field.data()[i] * 0.05f, upMap.data()[i], 1e-5f) << i;
        ASSERT_EQ(downMap.data()[i], -upMap.data()[i]) << i;
    }
    expectSameGeometry(out / "up_fieldmap.nii.gz", up());
    EXPECT_EQ(readFile(out / "up_fieldmap.json"),
              "{\n  \"Units\": \"Hz\",\n  \"B0FieldIdentifier\": \"pendra_up\",\n  "
              "\"PhaseEncodingAxis\": \"j\",\n  \"IntendedFor\": [\n    "
              "\"func/sub-01_bold.nii.gz\"\n  ]\n}\n");
    // This run was given no --intended-for, so its sidecar has no IntendedFor key, and its
    // identifier follows the first image, now down. The axis is j in both runs, because a field
    // has an axis but no polarity.
    EXPECT_EQ(readFile(reversed / "down_fieldmap.json"),
              "{\n  \"Units\": \"Hz\",\n  \"B0FieldIdentifier\": \"pendra_down\",\n  "
              "\"PhaseEncodingAxis\": \"j\"\n}\n");
    EXPECT_EQ(readFile(out / "up_vdm.json"),
              "{\n  \"PhaseEncodingDirection\": \"j\",\n  \"TotalReadoutTime\": 0.05,\n  "
              "\"B0FieldIdentifier\": \"pendra_up\"\n}\n");
}

// The phantom's images follow the forward model: in up (phase encoding j)
// the signal at true position y appears at y + d, in down (j-) at y - d. So
// the field is d / T, along j, or along i for the images transposed.
TEST_F(NiftiPair, TheFieldHasTheSignAndOrientationOfTheForwardModel) {
    struct Case {
        std::string axis;
        bool transpose;
    };
    for (const Case& c : {Case{"j", false}, Case{"i", true}}) {
        SCOPED_TRACE("phase encoding along " + c.axis);
        ScratchDirectory folder;
        const std::string first = folder / "first.nii", second = folder / "second.nii";
        writeNifti(first, c.transpose ? transposed(ap) : ap);
        writeNifti(second, c.transpose ? transposed(pa) : pa);
        // The second image is given first, with the minus direction, so the sign of the field has
        // to come from --pe and not from the order of the files. The results are named after that
        // image and, without --out, lie beside it, as .nii.gz although the input is .nii.
        const RunResult result = runPendra(
            {"estimate", second, first, "--fast", "--pe", c.axis + "-", "--readout-time", "0.04"});
        ASSERT_EQ(result.status, 0) << result.err;
        const Volume<float> field = niftiVolume(folder / "second_fieldmap.nii.gz");
        // The truth and the mask are transposed with the images, so that voxel i means the same
        // place in all of them.
        const Volume<float> expected = c.transpose ? truth.transposeXY() : truth;
        const Volume<float> inside = c.transpose ? mask.transposeXY() : mask;
        ASSERT_EQ(field.dimensions(), expected.dimensions());
        double squares = 0.0, agreement = 0.0;
        int count = 0;
        for (int i = 0; i < field.size(); ++i) {
            if (inside.data()[i] > 0.5f) {
                // Multiplying by the readout time brings the field back to voxels, the unit of the
                // true map: 50 Hz * 0.04 s is 2 voxels. The error limit of 0.3 below is therefore
                // in voxels too.
                const double estimated = field.data()[i] * 0.04;
                squares += (estimated - expected.data()[i]) * (estimated - expected.data()[i]);
                // The sum of products is a check of the sign apart from the size: a true shift of
                // 2 estimated as -2 adds -4, so a field of the wrong polarity makes the sum
                // negative.
                agreement += estimated * expected.data()[i];
                ++count;
            }
        }
        // With no voxel inside the mask the mean below would divide by zero and nothing would have
        // been compared.
        ASSERT_GT(count, 0);
        EXPECT_LT(std::sqrt(squares / count), 0.3) << "RMSE in voxels inside the object";
        EXPECT_GT(agreement, 0.0) << "the field has the sign of the true displacement";
    }
}

// Read as ITK and ANTs read a displacement field (a 5-D vector image whose
// vectors are physical LPS displacements u, the corrected image at x being
// the distorted one at x + u(x)), the field moves every voxel p of an image
// with an oblique voxel-to-world transform to p + map(p) along the
// phase-encoding axis: where the map says the image's signal lies.
TEST_F(NiftiPair, TheDisplacementFieldMovesEachVoxelByItsMapInTheItkConvention) {
    for (const std::string axis : {"j", "i"}) {
        SCOPED_TRACE("phase encoding along " + axis);
        ScratchDirectory folder;
        const bool alongX = axis == "i";
        writeNifti(folder / "first.nii.gz", alongX ? transposed(ap) : ap);
        writeNifti(folder / "second.nii.gz", alongX ? transposed(pa) : pa);
        const RunResult result =
            runPendra({"estimate", folder / "second.nii.gz", folder / "first.nii.gz", "--fast",
                       "--pe", axis + "-", "--displacement-field"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out,
                    testing::HasSubstr("Wrote " + (folder / "second_displacement.nii.gz") + "\n"));

        const std::string path = folder / "second_displacement.nii.gz";
        // The field is read with the NIfTI library itself, data included, because the test is
        // about the raw 5-D layout that other tools see. The image belongs to the test and is
        // freed at the end of the loop body.
        nifti_image* field = nifti_image_read(path.c_str(), 1);
        ASSERT_NE(field, nullptr);
        const Volume<float> map = niftiVolume(folder / "second_vdm.nii.gz");
        EXPECT_EQ(field->intent_code, NIFTI_INTENT_VECTOR);
        EXPECT_EQ(field->datatype, DT_FLOAT32);
        // The fourth dimension is time and stays 1; the fifth holds the three components of the
        // vector. Merging them into a 4-D image of three volumes would make the vectors look like
        // a time series.
        EXPECT_EQ(field->dim[0], 5);
        EXPECT_EQ(field->dim[4], 1);
        EXPECT_EQ(field->dim[5], 3);
        ASSERT_EQ(glm::ivec3(field->nx, field->ny, field->nz), map.dimensions());
        // The sform is the transform used both ways here. As writeNifti gives it a shear and a
        // tilt, a field that scaled the shifts by the voxel size alone, without the directions of
        // the axes, would miss the expected positions.
        const nifti_dmat44 toWorld = field->sto_xyz;
        const nifti_dmat44 toVoxel = nifti_dmat44_inverse(toWorld);
        // The components lie one after another, each as a whole volume: component k of voxel i is
        // u[k * voxels + i].
        const float* u = static_cast<const float*>(field->data);
        const std::size_t voxels = static_cast<std::size_t>(map.size());
        double largest = 0.0;
        for (int z = 0; z < map.nz(); ++z) {
            for (int y = 0; y < map.ny(); ++y) {
                for (int x = 0; x < map.nx(); ++x) {
                    const std::size_t i = static_cast<std::size_t>(map.index(x, y, z));
                    const double p[3] = {double(x), double(y), double(z)};
                    double ras[3];
                    for (int r = 0; r < 3; ++r) {
                        // Takes the voxel to its world position in mm, in the RAS axes of NIfTI.
                        // The displacement is added there, and the inverse transform then tells
                        // which voxel position it leads to.
                        ras[r] = toWorld.m[r][0] * p[0] + toWorld.m[r][1] * p[1] +
                                 toWorld.m[r][2] * p[2] + toWorld.m[r][3];
                    }
                    // LPS displacement back to RAS.
                    ras[0] -= u[i];
                    // LPS has x and y reversed against RAS, so the first two components are
                    // subtracted and the third is added. With the sform of writeNifti, one voxel
                    // along j is about (0.1, 2.49, 0.25) mm in RAS, which the file holds as (-0.1,
                    // -2.49, 0.25).
                    ras[1] -= u[voxels + i];
                    ras[2] += u[2 * voxels + i];
                    double moved[3];
                    for (int r = 0; r < 3; ++r) {
                        moved[r] = toVoxel.m[r][0] * ras[0] + toVoxel.m[r][1] * ras[1] +
                                   toVoxel.m[r][2] * ras[2] + toVoxel.m[r][3];
                    }
                    const float d = map.at(x, y, z);
                    // The coordinate along the phase-encoding axis must move by the map's value
                    // and the other two must come back unchanged, to a thousandth of a voxel,
                    // which leaves room for float storage and the matrix inverse.
                    ASSERT_NEAR(moved[0], x + (alongX ? d : 0.0), 1e-3)
                        << x << " " << y << " " << z;
                    ASSERT_NEAR(moved[1], y + (alongX ? 0.0 : d), 1e-3)
                        << x << " " << y << " " << z;
                    ASSERT_NEAR(moved[2], z, 1e-3) << x << " " << y << " " << z;
                    // The largest shift is kept because a map and a field that are zero everywhere
                    // would pass every comparison above; the check after the loops rules that out.
                    largest = std::max(largest, std::fabs(double(d)));
                }
            }
        }
        EXPECT_GT(largest, 1.0) << "the phantom's map moves voxels";
        nifti_image_free(field);
    }
}

TEST_F(NiftiPair, SidecarsThatContradictEachOtherAreRefusedWithTheReason) {
    struct Case {
        std::string upSidecar, downSidecar;
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const std::string upJson = data / "up.json", downJson = data / "down.json";
    // An empty sidecar text means that no sidecar is written. Status 2 goes with the messages that
    // point to --help, status 1 with those about what the files say. The images here have no phase
    // axis in their headers, and a --pe that contradicts a sidecar is then refused; a header that
    // sides with --pe changes that, as EchoSpacingAndMatrixGiveTheFieldAndDimInfoIsCrossChecked
    // shows.
    const Case cases[] = {
        {sidecarText("j"),
         sidecarText("j"),
         {},
         1,
         upJson + " and " + downJson +
             " both give PhaseEncodingDirection j: the pair needs opposite directions"},
        {sidecarText("j"),
         sidecarText("i-"),
         {},
         1,
         upJson + " gives PhaseEncodingDirection j and " + downJson +
             " gives i-: the pair needs opposite directions along one axis"},
        {sidecarText("k"),
         "",
         {},
         1,
         upJson + ": phase encoding along k (across the slices) cannot be corrected; Pendra "
                  "corrects along i or j"},
        {sidecarText("j", "0.05"),
         sidecarText("j-", "0.06"),
         {},
         1,
         upJson + " (0.05 s) and " + downJson + " (0.06 s) give different total readout times"},
        {sidecarText("j"),
         "",
         {"--pe", "j-"},
         1,
         "the phase encoding given for " + up() + " (j-) contradicts " + upJson +
             " (which makes it j)"},
        {"",
         "",
         {},
         2,
         "the phase encoding of " + up() + " and " + down() + " is unknown: no BIDS sidecar (" +
             upJson + ", " + downJson +
             ") gives PhaseEncodingDirection; give --pe i, i-, j or j- "
             "for " +
             up() + " (see 'pendra estimate --help')"},
        {"",
         "",
         {"--pe", "k"},
         2,
         "--pe: phase encoding along k (across the slices) cannot be corrected; Pendra corrects "
         "along i or j (see 'pendra estimate --help')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The sidecars of the previous case are removed first, as a case without one would
        // otherwise read the old one. fs::remove returns false for a file that is not there, so
        // the first round is no special case.
        fs::remove(upJson);
        fs::remove(downJson);
        if (!c.upSidecar.empty()) {
            pendra_test::writeFile(upJson, c.upSidecar);
        }
        if (!c.downSidecar.empty()) {
            pendra_test::writeFile(downJson, c.downSidecar);
        }
        std::vector<std::string> arguments = {"estimate", up(),    down(),
                                              "--fast",   "--out", out.path().string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = runPendra(arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "pendra estimate: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
        // One output folder serves all the cases, so a file left by any refused run would show
        // here. The refusal has to come before the first write.
        EXPECT_TRUE(filesIn(out.path()).empty());
    }
}

TEST_F(NiftiPair, ImagesOnDifferentGridsOrOfDifferentKindsAreRefused) {
    std::vector<Volume<float>> fewerSlices;
    Volume<float> cropped = pa.front();
    // Only the number of slices matters here: the images are refused for their sizes, so the voxel
    // values of the shortened volume play no part.
    cropped.resize(32, 32, 15);
    fewerSlices.push_back(cropped);
    writeNifti(data / "short.nii", fewerSlices);
    const RunResult grids = runPendra({"estimate", up(), data / "short.nii", "--pe", "j"});
    EXPECT_EQ(grids.status, 1);
    EXPECT_EQ(grids.err, "pendra estimate: " + up() + " and " + (data / "short.nii") +
                             " are on different grids: 32 x 32 x 16 and 32 x 32 x 15 voxels\n");

    const RunResult mixed = runPendra({"estimate", up(), phantom / "pa.fmr", "--pe", "j"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(mixed.err,
              "pendra estimate: give two projects or two NIfTI images, not one of each (see "
              "'pendra estimate --help')\n");
    const RunResult peAlongX = runPendra({"estimate", up(), down(), "--pe-x"});
    EXPECT_EQ(peAlongX.status, 2);
    EXPECT_EQ(peAlongX.err,
              "pendra estimate: --pe-x is for projects; for NIfTI images give --pe i or --pe i- "
              "(see 'pendra estimate --help')\n");
    // The mirror of the case before: options meant for images are refused for projects rather than
    // ignored, since a user who gave --out would otherwise look for the results in the wrong
    // place.
    const RunResult projectOptions = runPendra(
        {"estimate", phantom / "ap.fmr", phantom / "pa.fmr", "--out", out.path().string()});
    EXPECT_EQ(projectOptions.status, 2);
    EXPECT_EQ(projectOptions.err,
              "pendra estimate: --pe, --readout-time, --out, --intended-for and "
              "--displacement-field apply to NIfTI images only (see 'pendra estimate --help')\n");
}

// The volumes chosen in series give the map of the pair of those volumes,
// in either order, with and without the correction of the whole series.
TEST_F(NiftiPair, TheVolumesChosenInSeriesAreTheOnesEstimatedFrom) {
    const Volume<float> blank(ap.front().dimensions(), 0.0f);
    // The blank volumes are decoys. The signal of up4d is in volume 1 and that of down4d in volume
    // 0, so an estimate that took the wrong volume of either would work on zeros and could not
    // give the expected map.
    writeNifti(data / "up4d.nii.gz", {blank, ap.front()});
    writeNifti(data / "down4d.nii.gz", {pa.front(), blank, blank});
    // Without --out the maps go beside the inputs, so the reference is read from data. It comes
    // from the single-volume images in the opposite order.
    ASSERT_EQ(runPendra({"estimate", up(), down(), "--fast", "--pe", "j"}).status, 0);
    const Volume<float> expected = niftiVolume(data / "up_vdm.nii.gz");
    for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "with --apply" : "without --apply");
        ScratchDirectory results;
        // --volume-pa belongs to the second file given, whatever its polarity, and counts from 0:
        // 1 picks the second volume of up4d. The first file has no such option here and is used at
        // its volume 0. The refusal at the end of the test shows the same rule, as volume 1 of a
        // file with one volume does not exist.
        std::vector<std::string> arguments = {"estimate",
                                              data / "down4d.nii.gz",
                                              data / "up4d.nii.gz",
                                              "--volume-pa",
                                              "1",
                                              "--fast",
                                              "--pe",
                                              "j-",
                                              "--out",
                                              results.path().string()};
        if (apply) {
            arguments.push_back("--apply");
        }
        const RunResult result = runPendra(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        expectEqualVolumes(niftiVolume(results / "up4d_vdm.nii.gz"), expected, "map of up4d");
        if (apply) {
            // The chosen volume matters for the estimate alone: --apply corrects the whole series,
            // so all three volumes of down4d must be there.
            EXPECT_EQ(pendra::NiftiImage::read(results / "down4d_undist.nii.gz").volumeCount(), 3);
        }
    }
    const RunResult missing =
        runPendra({"estimate", up(), down(), "--volume-pa", "1", "--fast", "--pe", "j"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pendra estimate: Cannot use volume 1 of file " + down() +
                               ", which has only 1 volumes.\n");
}

TEST_F(NiftiPair, WithOutNothingIsWrittenBesideTheInputs) {
    pendra_test::writeFile(data / "up.json", sidecarText("j", "0.05"));
    pendra_test::writeFile(data / "down.json", sidecarText("j-", "0.05"));
    const std::set<std::string> before = filesIn(data.path());
    // With the folder read-only, a run that tried to write beside its inputs would fail. The
    // listing is compared as well, because permissions do not hold back a superuser.
    ASSERT_EQ(chmod(data.path().c_str(), 0555), 0);
    // Neither level of this folder exists yet, so the run has to create both.
    const std::string results = out / "derivatives/sub-01";
    const RunResult result =
        runPendra({"estimate", up(), down(), "--fast", "--apply", "--out", results});
    // Write permission is given back before the assertion below, which may leave the test early
    // and would then leave the folder read-only.
    chmod(data.path().c_str(), 0755);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesIn(data.path()), before);
    // The set is compared whole, so an extra file fails the test as a missing one does. With equal
    // readout times in both sidecars there is one field map for the pair, named after the first
    // image.
    EXPECT_EQ(filesIn(results),
              (std::set<std::string>{"up_vdm.nii.gz", "up_vdm.json", "down_vdm.nii.gz",
                                     "down_vdm.json", "up_undist.nii.gz", "down_undist.nii.gz",
                                     "up_fieldmap.nii.gz", "up_fieldmap.json"}));
}

TEST_F(NiftiPair, WithoutOutTheResultsGoBesideEachInput) {
    ScratchDirectory other;
    // The second image moves to another folder under the same name, which shows that each map
    // follows its own input and not the first one.
    fs::copy_file(down(), other / "down.nii.gz");
    const RunResult result =
        runPendra({"estimate", up(), other / "down.nii.gz", "--fast", "--pe", "j"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(data / "up_vdm.nii.gz"));
    EXPECT_TRUE(fs::exists(other / "down_vdm.nii.gz"));
}

TEST_F(NiftiPair, ApplyRefusesMapsAndListsThatDoNotFit) {
    // The map has to be estimated before the sidecars below are written: they give j and i for the
    // pair, which estimate would refuse. The map's own sidecar says j from --pe.
    ASSERT_EQ(runPendra({"estimate", up(), down(), "--fast", "--pe", "j"}).status, 0);
    const std::string map = data / "up_vdm.nii.gz";
    writeNifti(data / "series.nii", {ap.front(), ap.front()});
    pendra_test::writeFile(data / "up.json", sidecarText("j"));
    pendra_test::writeFile(data / "down.json", sidecarText("i"));
    // An image of a BIDS dataset given as the map: its small values would
    // pass for displacements, but its sidecar describes an acquisition.
    const std::string epi = data / "epi.nii.gz";
    fs::copy_file(down(), epi);
    pendra_test::writeFile(
        data / "epi.json",
        R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05, "EchoTime": 0.03})");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // The first argument is the map and the rest are series. In the messages, data / "name" yields
    // the path as text and binds more tightly than +, so the path is complete before the words are
    // joined to it.
    const Case cases[] = {
        {{epi, up()},
         1,
         epi + " is an image, not a map: its sidecar " + data / "epi.json" +
             " describes an acquisition (EchoTime) and gives no \"Units\", and its NIfTI header "
             "does not describe it as a map that Pendra wrote; give the map (NAME_vdm.nii.gz) or "
             "the field map in Hz first, then the series to correct"},
        {{map, up(), phantom / "pa.fmr"}, 2, "give projects or NIfTI images, not both"},
        {{map, phantom / "pa.fmr"},
         2,
         "a NIfTI map in voxels corrects NIfTI images; for projects give a map file (.map), or a "
         "field map in Hz (its sidecar giving \"Units\": \"Hz\") with --pe and --readout-time"},
        {{data / "series.nii", up()},
         1,
         data / "series.nii" + ": a map has one volume, this one has 2"},
        {{map, up(), down()},
         1,
         map + " corrects along j (PhaseEncodingDirection j in " + data / "up_vdm.json" +
             "), but " + down() + " is phase encoded along i (PhaseEncodingDirection i in " +
             data / "down.json" + "): a map in voxels corrects series along its own axis only"},
        {{map, up(), "--pe-x"},
         2,
         "--pe-x is for projects; for NIfTI images give --pe i or --pe i-"},
        {{phantom / "ap_true_vdm.map", phantom / "pa.fmr", "--out", data.path().string()},
         2,
         "--out and --force apply to NIfTI images only"},
        {{phantom / "ap_true_vdm.map", phantom / "pa.fmr", "--pe", "j"},
         2,
         "--pe and --readout-time apply to NIfTI images, and to projects corrected by a field map "
         "in Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> arguments = {"apply"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunResult result = runPendra(arguments);
        EXPECT_EQ(result.status, c.status);
        // The pointer to the help is added here for the cases of status 2, so the messages in the
        // table leave it out.
        EXPECT_EQ(result.err, "pendra apply: " + c.message +
                                  (c.status == 2 ? " (see 'pendra apply --help')" : "") + "\n");
        // Some cases list up, which the map fits, before a file that is refused. No output for up
        // means that the files are checked together before any of them is corrected.
        EXPECT_FALSE(fs::exists(data / "up_undist.nii.gz"));
    }
}

// check takes NIfTI images with their sidecars, says each problem once in
// one style, and prints "Check: OK" only when every file can be used.
TEST_F(NiftiPair, CheckTakesImagesWithSidecarsAndNeverSaysOkForAnUnusableFile) {
    // Only up gets a sidecar. The other image has none and still counts as usable, since --pe can
    // supply its direction later.
    pendra_test::writeFile(data / "up.json", sidecarText("j", "0.05"));
    const RunResult good = runPendra({"check", up(), down(), phantom / "ap.fmr"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_THAT(good.out, testing::EndsWith("] Check: OK\n"));

    writeNifti(data / "tilted.nii", {ap.front()});
    pendra_test::writeFile(data / "tilted.json", sidecarText("i-"));
    {
        // The image is read with its data, as the 1 asks, because nifti_image_write writes the
        // whole file again under the name it was read from. phase_dim 2 stands for j, against the
        // i- of the sidecar.
        nifti_image* header = nifti_image_read((data / "tilted.nii").c_str(), 1);
        ASSERT_NE(header, nullptr);
        header->phase_dim = 2;
        nifti_image_write(header);
        nifti_image_free(header);
    }
    pendra_test::writeFile(data / "broken.json", "{\"PhaseEncodingDirection\": ");
    writeNifti(data / "broken.nii.gz", {ap.front()});
    const std::string shortImage = pendra_test::writeFile(data / "short.nii", "not an image");
    // The header of the project still asks for 1 x 16 x 32 x 32 x 4 = 65536 bytes, so a data file
    // of 100 bytes cannot be read in full.
    fs::resize_file(phantom / "pa.stc", 100);
    // Of the six files up is the good one, which makes 5 of 6. notes.txt is not written by the
    // test; the answer about it is still that it is no project or image.
    const RunResult bad = runPendra({"check", up(), data / "tilted.nii", data / "broken.nii.gz",
                                     shortImage, phantom / "pa.fmr", data / "notes.txt"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "") << "no Check: OK beside problems";
    // The lines follow the order of the arguments. The reason for the short image is not spelled
    // out: it is taken from what estimate says of the same file, with the command's name and the
    // path cut off, so the two commands must word it alike.
    EXPECT_EQ(bad.err,
              data / "tilted.nii" + ": its sidecar " + data / "tilted.json" +
                  " gives PhaseEncodingDirection i-, but its header gives j as its "
                  "phase-encoding axis (dim_info); estimate and apply refuse it unless --pe "
                  "gives the direction\n" +
                  data / "broken.nii.gz" + ": its sidecar " + data / "broken.json" +
                  ": not a JSON object\n" + shortImage + ": " +
                  linesOf(runPendra({"estimate", shortImage, up(), "--pe", "j"}).err)
                      .front()
                      .substr(std::string("pendra estimate: " + shortImage + ": ").size()) +
                  "\n" + phantom / "pa.fmr" + ": its data file " + phantom / "pa.stc" +
                  " holds 100 bytes, but its header needs 65536 (NrOfVolumes 1 x NrOfSlices 16 "
                  "x ResolutionY 32 x ResolutionX 32 x 4 bytes)\n" +
                  data / "notes.txt" +
                  ": not an FMR or DMR project or a NIfTI image\n"
                  "pendra check: 5 of 6 files cannot be used\n");
}

// A series of two volumes, corrected by a saved map: the same values as the
// project route for float data, and for 16-bit data the input's type, as
// near as rounding allows.
TEST(NiftiApply, CorrectsASeriesLikeTheProjectRouteKeepingTypeAndGeometry) {
    ScratchDirectory phantom, data;
    // The two types share the folders, so the type is part of the names; otherwise the second
    // round would meet the files of the first.
    for (const std::string type : {"float", "int16"}) {
        SCOPED_TRACE(type);
        const std::string folder = phantom / type;
        const RunResult made =
            runPendra({"phantom", folder, "--size", "32", "32", "16", "--max-displacement", "2",
                       "--volumes", "2", "--data", type});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string series = data / (type + "_series.nii.gz");
        const int dataType = type == "float" ? DT_FLOAT32 : DT_INT16;
        writeNifti(series, pendra::readProjectVolumes(folder + "/ap.fmr"), dataType);
        const std::string map = folder + "/ap_true_vdm.map";
        writeNifti(data / (type + "_vdm.nii.gz"), {pendra::readMapFile(map)});

        // The project route writes ap_undist.fmr into the phantom's folder. It is the reference
        // for both image routes, the one with a .map file and the one with the map as NIfTI.
        ASSERT_EQ(runPendra({"apply", map, folder + "/ap.fmr"}).status, 0);
        const RunResult fromMapFile = runPendra({"apply", map, series});
        ASSERT_EQ(fromMapFile.status, 0) << fromMapFile.err;
        const std::string corrected = data / (type + "_series_undist.nii.gz");
        EXPECT_THAT(fromMapFile.out, testing::HasSubstr("Wrote " + corrected + "\n"));
        const std::vector<Volume<float>> projectRoute =
            pendra::readProjectVolumes(folder + "/ap_undist.fmr");
        const pendra::NiftiImage image = pendra::NiftiImage::read(corrected);
        EXPECT_EQ(image.dataType(), dataType);
        ASSERT_EQ(image.volumeCount(), 2);
        // writeNifti set a time step of 2 s, and expectSameGeometry does not look at it, so it is
        // checked here.
        EXPECT_EQ(image.header().pixdim[4], 2.0);
        expectSameGeometry(corrected, series);
        for (int t = 0; t < 2; ++t) {
            const Volume<float> volume = image.volume(t);
            for (int i = 0; i < volume.size(); ++i) {
                // Float data must match bit for bit in value, as both routes compute the same
                // correction. A 16-bit image holds whole numbers, so a difference of up to one
                // unit is allowed there.
                if (dataType == DT_FLOAT32) {
                    ASSERT_EQ(volume.data()[i], projectRoute[t].data()[i]) << t << " " << i;
                } else {
                    ASSERT_NEAR(volume.data()[i], projectRoute[t].data()[i], 1.0f) << t << " " << i;
                }
            }
        }

        // A map given as NIfTI corrects the same way.
        fs::rename(corrected, data / "from_map_file.nii.gz");
        const RunResult fromNifti = runPendra({"apply", data / (type + "_vdm.nii.gz"), series});
        ASSERT_EQ(fromNifti.status, 0) << fromNifti.err;
        for (int t = 0; t < 2; ++t) {
            expectEqualVolumes(niftiVolume(corrected, t),
                               niftiVolume(data / "from_map_file.nii.gz", t), "volume");
        }
    }
}

// The report of images comes from the projects the plug-in ran on, and gives
// the map in Hz as well when the readout time is known.
TEST_F(NiftiPair, AReportOfImagesGivesTheMapInHertzWithTheReadoutTime) {
    // The images have no sidecars here, so the 0.05 s on the page can only have come from
    // --readout-time. The text is matched in pieces that do not depend on the estimated values.
    const std::string page = out / "report.html";
    const RunResult result =
        runPendra({"estimate", up(), down(), "--fast", "--pe", "j", "--readout-time", "0.05",
                   "--out", out.path().string(), "--report", page});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string html = readFile(page);
    EXPECT_THAT(html, testing::HasSubstr(" Hz) inside the head. A sound map"));
    EXPECT_THAT(html, testing::HasSubstr("<div class=\"unit\">Hz</div>"));
    EXPECT_THAT(html, testing::HasSubstr("total readout time of 0.05 s"));
}

// One field, several acquisitions: a pair and series made by pendra phantom
// through the same field at total readout times of 0.05 s (largest
// displacement 2 voxels) and 0.08 s (3.2 voxels), with phase encoding j
// (the phantom's AP) or j- (PA), and the undistorted object (no
// displacement, no noise) as the truth.
class FieldTravels : public testing::Test {
  protected:
    void SetUp() override {
        // A displacement is the field times the readout time, so the two pairs share one field
        // only while the ratios agree: 3 / 0.05 and 4.8 / 0.08 are both 60 Hz. Changing one of
        // these values, or the readout times the tests pass to series, means changing the others
        // with it.
        for (const auto& [name, largest] :
             {std::pair<std::string, std::string>{"t05", "3"}, {"t08", "4.8"}, {"truth", "0"}}) {
            std::vector<std::string> arguments = {
                "phantom", phantom / name,       "--size", "64", "64",
                "20",      "--max-displacement", largest};
            if (name == "truth") {
                arguments.insert(arguments.end(), {"--noise", "0"});
            }
            const RunResult made = runPendra(arguments);
            ASSERT_EQ(made.status, 0) << made.err;
        }
        truth = pendra::readProjectVolumes(phantom / "truth/ap.fmr").front();
        const Volume<float> mask = pendra::readMapFile(phantom / "t05/object_mask.map");
        // The assignment turns the float mask into bytes and drops fractions, so values below 1
        // count as outside. The loop then brings what is left to 0 or 1 for the correlation.
        inside.assign(mask.data(), mask.data() + mask.size());
        for (std::uint8_t& voxel : inside) {
            voxel = voxel > 0 ? 1 : 0;
        }
    }

    // The series of phase encoding pe acquired at the readout time of
    // folder ("t05", "t08"), as NIfTI with its sidecar.
    std::string series(const std::string& folder, const std::string& pe,
                       const std::string& readoutTime, const std::string& name) {
        // Any direction other than "j" takes the PA project, so "i" would do so too; a caller that
        // wants an image labelled i has to write that sidecar itself. The readout time goes into
        // the sidecar as given and must fit the folder: "0.05" with t05, "0.08" with t08.
        const std::string project = phantom / (folder + (pe == "j" ? "/ap.fmr" : "/pa.fmr"));
        writeNifti(data / (name + ".nii.gz"), pendra::readProjectVolumes(project));
        pendra_test::writeFile(data / (name + ".json"), sidecarText(pe, readoutTime));
        return data / (name + ".nii.gz");
    }

    // Compares the first volume of the image with the undistorted object in the voxels inside it.
    // The image must be on the phantom's own grid, as the three vectors are matched by position;
    // the tests on other grids build their own truth.
    double correlationWithTruth(const std::string& image) const {
        const Volume<float> volume = niftiVolume(image);
        return pendra::correlation(std::vector<float>(volume.data(), volume.data() + volume.size()),
                                   std::vector<float>(truth.data(), truth.data() + truth.size()),
                                   inside);
    }

    ScratchDirectory phantom, data, out;
    Volume<float> truth;
    std::vector<std::uint8_t> inside;
};

// Pendra's field map and a field map of another tool (the true field, with
// a sidecar that gives only "Units": "Hz") each correct series of either
// polarity at either readout time.
TEST_F(FieldTravels, OneFieldCorrectsSeriesOfEitherPolarityAndAnyReadoutTime) {
    const std::string up = series("t05", "j", "0.05", "pair_up");
    const std::string down = series("t05", "j-", "0.05", "pair_down");
    const RunResult estimated = runPendra({"estimate", up, down, "--out", out.path().string()});
    ASSERT_EQ(estimated.status, 0) << estimated.err;
    // The true map of the AP project is in voxels at 0.05 s with the sign of j. Dividing by 0.05
    // gives the field in Hz: the largest shift of 3 voxels becomes 60 Hz.
    Volume<float> trueField = pendra::readMapFile(phantom / "t05/ap_true_vdm.map");
    for (int i = 0; i < trueField.size(); ++i) {
        trueField.data()[i] /= 0.05f;
    }
    writeNifti(data / "foreign_fieldmap.nii.gz", {trueField});
    pendra_test::writeFile(data / "foreign_fieldmap.json", R"({"Units": "Hz"})");

    struct Case {
        std::string folder, pe, readoutTime;
    };
    for (const std::string& field :
         {out / "pair_up_fieldmap.nii.gz", data / "foreign_fieldmap.nii.gz"}) {
        // The readout time and polarity must come from each series' sidecar. At 60 Hz the shifts
        // to undo are 3 and -3 voxels at 0.05 s and 4.8 and -4.8 voxels at 0.08 s, so a wrong sign
        // or a readout time taken from the estimate would miss.
        for (const Case& c : {Case{"t05", "j", "0.05"}, Case{"t05", "j-", "0.05"},
                              Case{"t08", "j", "0.08"}, Case{"t08", "j-", "0.08"}}) {
            SCOPED_TRACE(field + ": " + c.pe + " at " + c.readoutTime + " s");
            const std::string bold = series(c.folder, c.pe, c.readoutTime, "bold");
            // Each case has a fresh output folder, because bold_undist.nii.gz of the previous case
            // would make apply refuse without --force.
            ScratchDirectory corrected;
            const RunResult applied =
                runPendra({"apply", field, bold, "--out", corrected.path().string()});
            ASSERT_EQ(applied.status, 0) << applied.err;
            const double before = correlationWithTruth(bold);
            const double after = correlationWithTruth(corrected / "bold_undist.nii.gz");
            // The first limit asks for a good result; the second asks for a better one than the
            // uncorrected series, so that a run that changes nothing cannot pass.
            EXPECT_GE(after, 0.98) << "before " << before;
            EXPECT_GT(after, before + 0.01);
        }
    }
}

// A map in voxels corrects only its own series; the field map of the same
// estimate is what corrects the others, and the refusal says so.
TEST_F(FieldTravels, AMapInVoxelsRefusesAnotherPolarityOrReadoutTimeAndNamesTheFieldMap) {
    const std::string up = series("t05", "j", "0.05", "pair_up");
    const std::string down = series("t05", "j-", "0.05", "pair_down");
    ASSERT_EQ(runPendra({"estimate", up, down, "--fast", "--out", out.path().string()}).status, 0);
    const std::string map = out / "pair_up_vdm.nii.gz";
    const std::string field = out / "pair_up_fieldmap.nii.gz";
    struct Case {
        std::string folder, pe, readoutTime, message;
    };
    const std::string bold = data / "bold.nii.gz", sidecar = data / "bold.json";
    const std::string useField =
        "correct it with the field map in Hz of the same estimate "
        "instead, which fits either polarity and any readout time: "
        "pendra apply " +
        field + " " + bold;
    // The first two cases apply the map in voxels to a series of another polarity and of another
    // readout time, and the refusal offers the command with the field map. The third applies the
    // field map itself along another axis, where no remedy from this estimate exists.
    const Case cases[] = {
        {"t05", "j-", "0.05",
         map + " corrects series with phase encoding j (" + (out / "pair_up_vdm.json") + "), but " +
             bold + " has j- (PhaseEncodingDirection j- in " + sidecar + "): " + useField},
        {"t08", "j", "0.08",
         map + " was made for a total readout time of 0.05 s (" + (out / "pair_up_vdm.json") +
             "), but " + bold + " has 0.08 s (" + sidecar + " (TotalReadoutTime)): " + useField},
        {"t05", "i", "0.05",
         field + " is a field estimated along j (PhaseEncodingAxis in " +
             (out / "pair_up_fieldmap.json") + "), but " + bold +
             " is phase encoded along i (PhaseEncodingDirection i in " + sidecar +
             "): a series along another axis needs a field estimated from a pair along that "
             "axis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The series is written first and its sidecar replaced after, since series() writes one
        // too. For the case of i the j images are used and just the sidecar says i; the refusal
        // rests on the sidecar, so the voxels need not be distorted along i.
        series(c.folder, c.pe == "i" ? "j" : c.pe, c.readoutTime, "bold");
        pendra_test::writeFile(sidecar, sidecarText(c.pe, c.readoutTime));
        const RunResult result =
            runPendra({"apply", c.pe == "i" ? field : map, bold, "--out", (out / "corrected")});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "pendra apply: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(out / "corrected/bold_undist.nii.gz"));
    }
    // With its own polarity and readout time the map corrects as before.
    series("t05", "j", "0.05", "bold");
    const RunResult own =
        runPendra({"--threads", "1", "apply", map, bold, "--out", (out / "corrected")});
    EXPECT_EQ(own.status, 0) << own.err;
    // Without its sidecar Pendra's field map is still known as a field in Hz
    // by its header, never taken for a map in voxels.
    fs::remove(out / "pair_up_fieldmap.json");
    // The series now differs from the estimate's first image in both polarity and readout time,
    // which the map in voxels refuses and the field must handle.
    series("t05", "j-", "0.08", "bold");
    const RunResult bare =
        runPendra({"--threads", "1", "apply", field, bold, "--out", (out / "bare")});
    EXPECT_EQ(bare.status, 0) << bare.err;
    const Volume<float> corrected = niftiVolume(out / "bare/bold_undist.nii.gz");
    // Taken for voxels, values of up to about 60 would shift the signal across most of the 64
    // voxels, and the result would not come closer to the truth than the uncorrected series.
    EXPECT_GT(pendra::correlation(
                  std::vector<float>(corrected.data(), corrected.data() + corrected.size()),
                  std::vector<float>(truth.data(), truth.data() + truth.size()), inside),
              correlationWithTruth(bold));
}

// A grid laid over another: voxel p of the new grid lies where voxel
// scale * p + offset of the old one lay.
struct GridOver {
    int scale = 1;
    glm::ivec3 offset{0};
    // The new grid must lie within the old one: scale * dims + offset may not exceed the old size
    // along any axis, as the averaging below does not check its indices.
    glm::ivec3 dims;

    // The volume on the new grid: the mean of the scale^3 old voxels that
    // each new voxel covers, as a scanner with voxels that large sees it.
    Volume<float> of(const Volume<float>& volume) const {
        Volume<float> result(dims);
        for (int z = 0; z < dims.z; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                for (int x = 0; x < dims.x; ++x) {
                    double sum = 0.0;
                    // One counter runs over the covered voxels, with c % scale as the step in x, c
                    // / scale % scale in y and c / (scale * scale) in z. At scale 2, c = 5 is the
                    // voxel one further in x and z and level in y.
                    for (int c = 0; c < scale * scale * scale; ++c) {
                        sum += volume.at(scale * x + offset.x + c % scale,
                                         scale * y + offset.y + c / scale % scale,
                                         scale * z + offset.z + c / (scale * scale));
                    }
                    result.at(x, y, z) = static_cast<float>(sum / (scale * scale * scale));
                }
            }
        }
        return result;
    }

    // Rewrites the transforms and voxel size of the image at path (written
    // on the old grid's geometry) to the new grid's.
    void placeImage(const std::string& path) const {
        pendra::NiftiImage image = pendra::NiftiImage::read(path);
        nifti_image& header = image.header();
        // The centre of the voxels covered, in old voxels.
        const double shift = 0.5 * (scale - 1);
        for (nifti_dmat44* transform : {&header.qto_xyz, &header.sto_xyz}) {
            for (int row = 0; row < 3; ++row) {
                // The translation is moved first, because it needs the columns in old voxels;
                // scaling them first would count the scale twice. With the qform of writeNifti at
                // scale 2 and no offset, x goes from -40 to -40 + 2.5 * 0.5 = -38.75 mm, and its
                // column from 2.5 to 5 mm.
                transform->m[row][3] += transform->m[row][0] * (offset.x + shift) +
                                        transform->m[row][1] * (offset.y + shift) +
                                        transform->m[row][2] * (offset.z + shift);
                for (int column = 0; column < 3; ++column) {
                    transform->m[row][column] *= scale;
                }
            }
        }
        // The file stores the qform as quaternion and offsets, so these are derived again from the
        // changed matrix; without this the old position would be written. The three null pointers
        // stand for the voxel sizes, which are set just below.
        nifti_dmat44_to_quatern(header.qto_xyz, &header.quatern_b, &header.quatern_c,
                                &header.quatern_d, &header.qoffset_x, &header.qoffset_y,
                                &header.qoffset_z, nullptr, nullptr, nullptr, &header.qfac);
        // Each line scales pixdim and copies the result to the matching field, so the two stay
        // equal: 2.5 mm becomes 5 mm at scale 2.
        header.dx = header.pixdim[1] *= scale;
        header.dy = header.pixdim[2] *= scale;
        header.dz = header.pixdim[3] *= scale;
        image.write(path);
    }
};

// A field map and a series on different grids, as field-map pairs and
// series are often prescribed: the field is carried onto the series' grid
// through both images' transforms, so that a series on a coarser grid, one
// whose field of view is placed elsewhere, and a field on a coarser grid
// than its series are corrected as well as a series on the field's own
// grid. The PE axis and readout time are the series' own: voxels twice as
// large have half as many PE lines, so half the readout time.
TEST_F(FieldTravels, AFieldOnAnotherGridIsCarriedOntoTheSeriesGrid) {
    Volume<float> trueField = pendra::readMapFile(phantom / "t05/ap_true_vdm.map");
    for (int i = 0; i < trueField.size(); ++i) {
        trueField.data()[i] /= 0.05f;
    }
    const Volume<float> acquired = pendra::readProjectVolumes(phantom / "t05/ap.fmr").front();
    const Volume<float> mask = pendra::readMapFile(phantom / "t05/object_mask.map");
    // With scale 1 and no offset both methods leave values and geometry as they are, so the
    // field's or the series' own grid can go through the same steps as the others.
    const GridOver same{1, glm::ivec3(0), trueField.dimensions()};
    const GridOver coarse{2, glm::ivec3(0), trueField.dimensions() / 2};
    // The grid starts at old voxel (3, 5, 1) and is 58 x 55 x 18 voxels, which ends at (61, 60,
    // 19), within the old 64 x 64 x 20. The uneven offsets make a carry that mixes up the axes or
    // ignores the position visible.
    const GridOver moved{1, glm::ivec3(3, 5, 1), trueField.dimensions() - glm::ivec3(6, 9, 2)};
    struct Case {
        std::string name;
        GridOver field, series;
        std::string readoutTime;
    };
    // On the coarse grid 60 Hz at 0.025 s is 1.5 voxels of 5 mm, the same 7.5 mm as 3 voxels of
    // 2.5 mm at 0.05 s. In the last case the field alone is coarse, and the series keeps its 0.05
    // s.
    for (const Case& c : {Case{"a series on a coarser grid", same, coarse, "0.025"},
                          Case{"a series whose field of view lies elsewhere", same, moved, "0.05"},
                          Case{"a field on a coarser grid", coarse, same, "0.05"}}) {
        SCOPED_TRACE(c.name);
        const std::string field = data / "field.nii.gz", bold = data / "bold.nii.gz";
        // Averaging is enough for the field: values in Hz do not depend on the voxel size and need
        // no scaling with the grid, as values in voxels would.
        writeNifti(field, {c.field.of(trueField)});
        c.field.placeImage(field);
        pendra_test::writeFile(data / "field.json", R"({"Units": "Hz"})");
        writeNifti(bold, {c.series.of(acquired)});
        c.series.placeImage(bold);
        pendra_test::writeFile(data / "bold.json", sidecarText("j", c.readoutTime));
        ScratchDirectory corrected;
        const RunResult applied = runPendra({"apply", field, bold, "--out", corrected / ""});
        ASSERT_EQ(applied.status, 0) << applied.err;
        expectSameGeometry(bold, corrected / "bold_undist.nii.gz");

        // Against the undistorted object on the series' grid, inside it.
        const Volume<float> truthHere = c.series.of(truth);
        const Volume<float> maskHere = c.series.of(mask);
        std::vector<std::uint8_t> insideHere(maskHere.size());
        for (int i = 0; i < maskHere.size(); ++i) {
            // On the coarse grid the averaged mask can lie between 0 and 1. For a mask of zeros
            // and ones a voxel counts as inside when more than half of what it covers is: 5 of 8
            // voxels do, 4 of 8 do not.
            insideHere[i] = maskHere.data()[i] > 0.5f ? 1 : 0;
        }
        const auto withTruth = [&](const std::string& image) {
            const Volume<float> volume = niftiVolume(image);
            return pendra::correlation(
                std::vector<float>(volume.data(), volume.data() + volume.size()),
                std::vector<float>(truthHere.data(), truthHere.data() + truthHere.size()),
                insideHere);
        };
        const double before = withTruth(bold);
        const double after = withTruth(corrected / "bold_undist.nii.gz");
        EXPECT_GE(after, 0.99) << "before " << before;
        EXPECT_GT(after, before + 0.01);
    }
}

// A field map in Hz without a voxel-to-world transform, or a series without
// one, cannot be carried onto another grid; a map in voxels belongs to its
// own grid. Both are refused, naming the files.
TEST_F(FieldTravels, WithoutTransformsOrInVoxelsAMapOnAnotherGridIsRefused) {
    const std::string up = series("t05", "j", "0.05", "up");
    const std::string down = series("t05", "j-", "0.05", "down");
    ASSERT_EQ(runPendra({"estimate", up, down, "--fast", "--out", out.path().string()}).status, 0);
    const std::string bold = data / "bold.nii.gz";
    const GridOver coarse{2, glm::ivec3(0), glm::ivec3(32, 32, 10)};
    // The series has the geometry that would let a field be carried onto it, so the first refusal
    // is due to the map being in voxels, and the second, after the transforms are removed, to
    // their absence.
    writeNifti(bold, {coarse.of(pendra::readProjectVolumes(phantom / "t05/ap.fmr").front())});
    coarse.placeImage(bold);
    pendra_test::writeFile(data / "bold.json", sidecarText("j", "0.025"));
    const std::string map = out / "up_vdm.nii.gz", field = out / "up_fieldmap.nii.gz";
    const RunResult inVoxels = runPendra({"apply", map, bold, "--out", out / "a"});
    EXPECT_EQ(inVoxels.status, 1);
    EXPECT_EQ(inVoxels.err, "pendra apply: " + map + " and " + bold +
                                " are on different grids: 64 x 64 x 20 and 32 x 32 x 10 voxels\n");
    {
        pendra::NiftiImage image = pendra::NiftiImage::read(bold);
        // A code of 0 means that the transform is not given, so with both at 0 the image has no
        // position in the world. The field map still has its own, which is why the message names
        // the series alone.
        image.header().qform_code = image.header().sform_code = 0;
        image.write(bold);
    }
    const RunResult unplaced = runPendra({"apply", field, bold, "--out", out / "a"});
    EXPECT_EQ(unplaced.status, 1);
    EXPECT_EQ(unplaced.err, "pendra apply: " + field + " and " + bold +
                                " are on different grids, and the field map in Hz can be carried "
                                "onto the series' grid only through both images' voxel-to-world "
                                "transforms (qform or sform): " +
                                bold + " has none\n");
    EXPECT_FALSE(fs::exists(out / "a/bold_undist.nii.gz"));
}

// Sets the phase dimension of the image's dim_info (1: i, 2: j).
void setPhaseDimension(const std::string& image, int dimension) {
    // The data are read too, because the whole file is written again under the same name. The
    // assertion needs the function to return void and leaves only this function when it fails.
    nifti_image* header = nifti_image_read(image.c_str(), 1);
    ASSERT_NE(header, nullptr);
    header->phase_dim = dimension;
    nifti_image_write(header);
    nifti_image_free(header);
}

// The refusal of a sidecar whose axis the image's header contradicts.
std::string dimInfoRefusal(const std::string& sidecar, const std::string& direction,
                           const std::string& image, const std::string& headerAxis) {
    // estimate and apply refuse in the same words, so the text is built once; a caller puts the
    // name of the command before it.
    return sidecar + " gives PhaseEncodingDirection " + direction + ", but the NIfTI header of " +
           image + " gives " + headerAxis +
           " as its phase-encoding axis (dim_info): give --pe with the direction that is right\n";
}

// The readout time from EffectiveEchoSpacing and ReconMatrixPE gives the
// field map, the same as TotalReadoutTime = EffectiveEchoSpacing x
// (ReconMatrixPE - 1); a header whose dim_info contradicts the sidecar is
// refused unless --pe settles it, and an explicit --pe overrides the
// sidecar.
TEST_F(FieldTravels, EchoSpacingAndMatrixGiveTheFieldAndDimInfoIsCrossChecked) {
    const std::string up = series("t05", "j", "0.05", "up");
    const std::string down = series("t05", "j-", "0.05", "down");
    ScratchDirectory byTotal, reference;
    ASSERT_EQ(runPendra({"estimate", up, down, "--fast", "--out", byTotal.path().string()}).status,
              0);
    const std::string field = byTotal / "up_fieldmap.nii.gz";
    // This corrected image is the reference for the last part of the test. It has to be made now,
    // while up.json is right, since the sidecar is replaced several times below.
    ASSERT_EQ(runPendra({"--threads", "1", "apply", field, up, "--out", reference.path().string()})
                  .status,
              0);
    // 0.000625 * (81 - 1) = 0.05 s, the time of the phantom. The matrix of 81 differs on purpose
    // from the image's 64 voxels: a time reckoned from the image would be 0.000625 * 63 = 0.039375
    // s and the field about 1.27 times too large.
    pendra_test::writeFile(
        data / "up.json",
        R"({"PhaseEncodingDirection": "j", "EffectiveEchoSpacing": 0.000625, "ReconMatrixPE": 81})");
    pendra_test::writeFile(data / "down.json",
                           R"({"PhaseEncodingDirection": "j-", "EffectiveEchoSpacing": 0.000625,)"
                           R"( "ReconMatrixPE": 81})");
    const RunResult bySpacing =
        runPendra({"estimate", up, down, "--fast", "--out", out.path().string()});
    ASSERT_EQ(bySpacing.status, 0) << bySpacing.err;
    // An empty error stream shows that the readout time was found; without one, estimate would say
    // that no field map is written.
    EXPECT_EQ(bySpacing.err, "");
    const Volume<float> spacing = niftiVolume(out / "up_fieldmap.nii.gz");
    const Volume<float> total = niftiVolume(byTotal / "up_fieldmap.nii.gz");
    ASSERT_EQ(spacing.dimensions(), total.dimensions());
    for (int i = 0; i < spacing.size(); ++i) {
        ASSERT_NEAR(spacing.data()[i], total.data()[i], 1e-3f) << i;
    }

    // The header says phase along i, the sidecars j.
    setPhaseDimension(up, 1);
    setPhaseDimension(down, 1);
    ScratchDirectory refused, settled;
    const RunResult disagreement =
        runPendra({"estimate", up, down, "--fast", "--out", refused.path().string()});
    EXPECT_EQ(disagreement.status, 1);
    EXPECT_EQ(disagreement.err,
              "pendra estimate: " + dimInfoRefusal(data / "up.json", "j", up, "i"));
    EXPECT_TRUE(filesIn(refused.path()).empty());
    // Here --pe agrees with the sidecars against the headers, and in the next run with the headers
    // against the sidecars. Either is accepted: once the files disagree among themselves, the
    // stated direction decides.
    const RunResult explicitly =
        runPendra({"estimate", up, down, "--fast", "--pe", "j", "--out", settled.path().string()});
    EXPECT_EQ(explicitly.status, 0) << explicitly.err;
    // --pe along the header's axis overrides the sidecars it contradicts.
    ScratchDirectory alongHeader;
    const RunResult overridden = runPendra(
        {"estimate", up, down, "--fast", "--pe", "i", "--out", alongHeader.path().string()});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    // The map's own sidecar must record the direction that was used, not that of the input's
    // sidecar, because apply reads it later to decide which series the map fits. 'i' with false is
    // the direction i without the minus.
    const std::optional<pendra::Sidecar> map = pendra::readSidecar(alongHeader / "up_vdm.json");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->phaseEncoding, (pendra::PhaseEncoding{'i', false}));

    // A sidecar wrong about the axis (i-) of a series whose header gives j:
    // the refusal's remedy, --pe j, corrects it as its right sidecar does.
    pendra_test::writeFile(data / "up.json", sidecarText("i-", "0.05"));
    setPhaseDimension(up, 2);
    ScratchDirectory corrected;
    const RunResult refusedApply =
        runPendra({"apply", field, up, "--out", corrected.path().string()});
    EXPECT_EQ(refusedApply.status, 1);
    EXPECT_EQ(refusedApply.err, "pendra apply: " + dimInfoRefusal(data / "up.json", "i-", up, "j"));
    // The refused run above left nothing in this folder, or this one would need --force. Only the
    // direction is overridden: the readout time of 0.05 s still comes from up.json.
    const RunResult remedied = runPendra(
        {"--threads", "1", "apply", field, up, "--pe", "j", "--out", corrected.path().string()});
    ASSERT_EQ(remedied.status, 0) << remedied.err;
    const Volume<float> byOverride = niftiVolume(corrected / "up_undist.nii.gz");
    const Volume<float> bySidecar = niftiVolume(reference / "up_undist.nii.gz");
    ASSERT_EQ(byOverride.dimensions(), bySidecar.dimensions());
    // The stated direction and the right sidecar lead to the same correction of the same data, so
    // the two results are compared without tolerance.
    EXPECT_TRUE(
        std::equal(byOverride.data(), byOverride.data() + byOverride.size(), bySidecar.data()));
}

// Projects have no sidecars: --pe and --readout-time let a field in Hz
// correct them, as the true map in voxels of each would.
TEST_F(FieldTravels, AFieldCorrectsProjectsOfTheStatedPhaseEncodingAndReadoutTime) {
    Volume<float> trueField = pendra::readMapFile(phantom / "t05/ap_true_vdm.map");
    for (int i = 0; i < trueField.size(); ++i) {
        trueField.data()[i] /= 0.05f;
    }
    const std::string field = data / "fieldmap.nii.gz";
    writeNifti(field, {trueField});
    pendra_test::writeFile(data / "fieldmap.json", R"({"Units": "Hz"})");
    for (const std::string project : {"ap", "pa"}) {
        SCOPED_TRACE(project);
        // The parentheses join the name before the folder is put in front of it. The correction of
        // this project is written beside it as NAME_undist.fmr.
        const std::string path = phantom / ("t05/" + project + ".fmr");
        const std::string pe = project == "ap" ? "j" : "j-";
        const RunResult byField =
            runPendra({"apply", field, path, "--pe", pe, "--readout-time", "0.05"});
        ASSERT_EQ(byField.status, 0) << byField.err;
        // This result is read before the next apply, which writes the same project again and would
        // replace it.
        const std::vector<Volume<float>> fromField =
            pendra::readProjectVolumes(phantom / ("t05/" + project + "_undist.fmr"));
        // Each project has a true map of its own, with its own sign, so the comparison shows that
        // --pe j- reverses the one field for the PA project. The tolerance below is for the
        // division by 0.05 and the product that undoes it.
        ASSERT_EQ(runPendra({"apply", phantom / ("t05/" + project + "_true_vdm.map"), path}).status,
                  0);
        const std::vector<Volume<float>> fromMap =
            pendra::readProjectVolumes(phantom / ("t05/" + project + "_undist.fmr"));
        ASSERT_EQ(fromField.front().dimensions(), fromMap.front().dimensions());
        for (int i = 0; i < fromMap.front().size(); ++i) {
            ASSERT_NEAR(fromField.front().data()[i], fromMap.front().data()[i], 1e-3f) << i;
        }
    }
    // With the readout time given, the direction is the one thing left unknown, so the message can
    // be held to asking for --pe alone.
    const RunResult unstated =
        runPendra({"apply", field, phantom / "t05/ap.fmr", "--readout-time", "0.05"});
    EXPECT_EQ(unstated.status, 1);
    EXPECT_EQ(unstated.err, "pendra apply: " + field +
                                " is a field map in Hz and needs the phase encoding of " +
                                (phantom / "t05/ap.fmr") +
                                ", which is unknown: a project has no sidecar; give --pe i, i-, j "
                                "or j-\n");
}

// The report of an apply by a field shows the field in Hz as the file holds
// it, whichever polarity and readout time the first series has: the map it
// draws is the field times the first series' readout time, with the
// polarity +.
TEST_F(FieldTravels, TheReportOfAnApplyByAFieldDrawsTheFieldItself) {
    const std::string up = series("t05", "j", "0.05", "up");
    const std::string down = series("t05", "j-", "0.05", "down");
    ASSERT_EQ(runPendra({"estimate", up, down, "--fast", "--out", out.path().string()}).status, 0);
    const std::string field = out / "up_fieldmap.nii.gz";
    const std::string reverse = series("t05", "j-", "0.08", "reverse");
    // The request is made in the program itself, as the command would make it, because the view is
    // not written to a file: the page shows it only as pictures and text.
    pendra::NiftiApplyRequest request;
    request.map = field;
    request.images = {reverse};
    const std::optional<pendra::NiftiApply::FieldView> view =
        pendra::NiftiApply(request).fieldView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->readoutTime, 0.08);
    const Volume<float> hertz = niftiVolume(field);
    ASSERT_EQ(view->map.dimensions(), hertz.dimensions());
    for (int i = 0; i < hertz.size(); ++i) {
        // The series is j-, but the view keeps the sign of the field: 60 Hz at 0.08 s shows as 4.8
        // voxels, not -4.8. Drawing the series' own shift would turn the picture over against the
        // file.
        ASSERT_FLOAT_EQ(view->map.data()[i], static_cast<float>(hertz.data()[i] * 0.08)) << i;
    }
    const std::string page = out / "reverse.html";
    // The corrected series goes into the folder of the estimate without --force, since none of the
    // names it writes is there yet.
    const RunResult applied = runPendra({"--threads", "1", "apply", field, reverse, "--out",
                                         out.path().string(), "--report", page});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const std::string html = readFile(page);
    EXPECT_THAT(html, testing::HasSubstr("where the value is positive, the phase encoding j image "
                                         "shows the tissue shifted by that many voxels"));
    EXPECT_THAT(html, testing::HasSubstr(" and the phase encoding j- image by as many the other "
                                         "way; white is no displacement. Hz: voxels divided by "
                                         "the total readout time of 0.08 s."));
}

// --out holding the results of an earlier run is refused, and --force
// leaves no file of that run beside the new ones. The applies here (and the
// last one above) check files and messages, so they run on one thread: in
// the sanitizer build the leak checker's tracer has crashed at the exit of
// a run whose pool workers were still winding down (a fault of the checker,
// not a leak).
TEST_F(FieldTravels, AnOutputFolderOfAnEarlierRunNeedsForceAndKeepsNothingOfIt) {
    const std::string up = series("t05", "j", "0.05", "up");
    const std::string down = series("t05", "j-", "0.05", "down");
    // The options set the number in the refusal below: 11 files in all, the first named and 10
    // more. Two maps, the field map and two corrected images make eight with their sidecars, the
    // motion file is the ninth, and --derivative adds the other two. A change to the options here
    // changes that count.
    ASSERT_EQ(runPendra({"estimate", up, down, "--fast", "--derivative", "--apply", "--out",
                         out.path().string()})
                  .status,
              0);
    // The head motion an estimate with motion writes is one of its files too.
    pendra_test::writeFile(out / "down_motion.json", "{}");
    const RunResult again =
        runPendra({"estimate", up, down, "--fast", "--out", out.path().string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "pendra estimate: " + (out / "up_vdm.nii.gz") +
                             " already exists (and 10 more of its files); give --force to replace "
                             "them, or choose another directory (see 'pendra estimate --help')\n");
    // Without readout times the forced run can write no field map, so the one of the earlier run
    // would be left to pass for part of the new results. It must be removed, not just overwritten
    // where names coincide.
    pendra_test::writeFile(data / "up.json", sidecarText("j"));
    pendra_test::writeFile(data / "down.json", sidecarText("j-"));
    const RunResult forced =
        runPendra({"estimate", up, down, "--fast", "--force", "--out", out.path().string()});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The whole folder is compared, so the corrected images, the derivative's files and the motion
    // file of the earlier run must be gone too.
    EXPECT_EQ(filesIn(out.path()), (std::set<std::string>{"up_vdm.nii.gz", "up_vdm.json",
                                                          "down_vdm.nii.gz", "down_vdm.json"}));
    EXPECT_THAT(forced.out, testing::HasSubstr("Removed " + (out / "up_fieldmap.nii.gz") +
                                               " (of an earlier run)\n"));

    const std::string bold = series("t05", "j", "0.05", "bold");
    // The folder already holds an estimate, and apply still runs without --force: only its own
    // output names count as results of an earlier run. The map of the forced run records no
    // readout time, so the 0.05 s of the series contradicts nothing.
    const RunResult applied = runPendra(
        {"--threads", "1", "apply", out / "up_vdm.nii.gz", bold, "--out", out.path().string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const RunResult applyAgain = runPendra(
        {"--threads", "1", "apply", out / "up_vdm.nii.gz", bold, "--out", out.path().string()});
    EXPECT_EQ(applyAgain.status, 2);
    EXPECT_EQ(applyAgain.err, "pendra apply: " + (out / "bold_undist.nii.gz") +
                                  " already exists; give --force to replace it, or choose "
                                  "another directory (see 'pendra apply --help')\n");
    // The map is read from the folder that --force clears of earlier results, so the run can
    // succeed only if the replacement leaves its input alone.
    const RunResult forcedApply = runPendra({"--threads", "1", "apply", out / "up_vdm.nii.gz", bold,
                                             "--out", out.path().string(), "--force"});
    EXPECT_EQ(forcedApply.status, 0) << forcedApply.err;
}

}  // namespace
