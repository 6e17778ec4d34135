// pendra convert: a NIfTI image to a project and back with every value and
// the reference's geometry, a map file to NIfTI on a reference's grid and
// back, and the conversions it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bids_fixture.h"
#include "nifti_conversion.h"
#include "nifti_image.h"
#include "pendra_process.h"

namespace {

using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;
namespace fs = std::filesystem;

// The dimensions are asserted before any voxel is read, because the loop indexes both buffers with
// the size of a. Values must be exactly equal, with no tolerance, so a NaN would fail even against
// another NaN. A failed ASSERT returns only from this helper: the calling test goes on, and the
// text in what tells its comparisons apart.
void expectEqualVolumes(const Volume<float>& a, const Volume<float>& b, const std::string& what) {
    ASSERT_EQ(a.dimensions(), b.dimensions()) << what;
    for (int i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a.data()[i], b.data()[i]) << what << ", voxel " << i;
    }
}

class Convert : public testing::Test {
  protected:
    void SetUp() override {
        // The expectations below depend on these arguments: the refusals quote 2 volumes and a
        // grid of 16 x 16 x 8 voxels, so a change here needs a change there.
        series = pendra_test::phantomSeries(2, 3, 2.0f, 16, 16, 8);
        pendra_test::writeImage(image(), series.up);
    }
    std::string image() const { return folder / "run.nii.gz"; }

    ScratchDirectory folder;
    pendra_test::PhantomSeries series;
};

TEST_F(Convert, ANiftiImageToAProjectAndBackKeepsEveryValueAndTheReferencesGeometry) {
    const RunResult toProject = runPendra({"convert", image(), folder / "run.fmr"});
    ASSERT_EQ(toProject.status, 0) << toProject.err;
    // The output is compared as a whole: the header comes first, its data file second, and one
    // more line of any kind would fail.
    EXPECT_EQ(toProject.out,
              "Wrote " + (folder / "run.fmr") + "\nWrote " + (folder / "run.stc") + "\n");
    // Reading the project directly checks the first conversion by itself; a round trip alone could
    // hide two errors that cancel each other.
    const pendra::ProjectImage project = pendra::readProjectImage(folder / "run.fmr");
    ASSERT_EQ(project.volumes.size(), 2u);
    EXPECT_EQ(project.voxelMm, glm::dvec3(2.5));

    const RunResult back =
        runPendra({"convert", folder / "run.fmr", folder / "back.nii", "--reference", image()});
    ASSERT_EQ(back.status, 0) << back.err;
    const pendra::NiftiImage original = pendra::NiftiImage::read(image());
    const pendra::NiftiImage copy = pendra::NiftiImage::read(folder / "back.nii");
    for (int t = 0; t < 2; ++t) {
        expectEqualVolumes(copy.volume(t), original.volume(t), "volume " + std::to_string(t));
    }
    // The code is compared as well as the matrix, since a NIfTI reader ignores the sform matrix
    // when its code is 0.
    EXPECT_EQ(copy.header().sform_code, original.header().sform_code);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Exact equality again: a matrix worked out anew with a small rounding difference
            // would fail.
            EXPECT_EQ(copy.header().sto_xyz.m[row][column],
                      original.header().sto_xyz.m[row][column]);
        }
    }

    // Without a reference: the voxel size, and no orientation.
    ASSERT_EQ(runPendra({"convert", folder / "run.fmr", folder / "plain.nii.gz"}).status, 0);
    const pendra::NiftiImage plain = pendra::NiftiImage::read(folder / "plain.nii.gz");
    EXPECT_EQ(plain.voxelSizeInMillimetres(), glm::dvec3(2.5));
    // With both codes 0, NIfTI declares neither the quaternion nor the matrix valid, which leaves
    // only the voxel sizes checked above.
    EXPECT_EQ(plain.header().qform_code, 0);
    EXPECT_EQ(plain.header().sform_code, 0);
    expectEqualVolumes(plain.volume(1), original.volume(1), "volume 1 without a reference");
}

TEST_F(Convert, AMapFileToNiftiOnTheReferencesGridAndBack) {
    // The true map lies on the same grid as the image, so the image can serve as its reference.
    pendra::writeMapFile(folder / "run_vdm.map", series.truth);
    const RunResult toNifti = runPendra(
        {"convert", folder / "run_vdm.map", folder / "run_vdm.nii.gz", "--reference", image()});
    ASSERT_EQ(toNifti.status, 0) << toNifti.err;
    const pendra::NiftiImage map = pendra::NiftiImage::read(folder / "run_vdm.nii.gz");
    EXPECT_EQ(map.volumeCount(), 1);
    expectEqualVolumes(map.volume(0), series.truth, "map");
    EXPECT_EQ(map.header().sform_code, pendra::NiftiImage::read(image()).header().sform_code);

    // The way back needs no reference, because a map file has no place for geometry.
    ASSERT_EQ(runPendra({"convert", folder / "run_vdm.nii.gz", folder / "again.map"}).status, 0);
    expectEqualVolumes(pendra::readMapFile(folder / "again.map"), series.truth, "map again");
}

TEST_F(Convert, RefusesWhatItCannotConvert) {
    pendra::writeMapFile(folder / "run_vdm.map", series.truth);
    pendra_test::writeImage(folder / "small.nii", {Volume<float>(8, 8, 8)});
    // This run must succeed for the overwrite case below: it leaves the header and its data file,
    // hence "and 1 more of its files" in that message.
    ASSERT_EQ(runPendra({"convert", image(), folder / "exists.fmr"}).status, 0);
    // The message is stored without the "pendra convert: " prefix and the help hint, which the
    // loop adds to every case.
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The file run.txt is not created by this test, so its refusal has to come from the name
    // alone.
    const std::vector<Case> cases = {
        {{folder / "run_vdm.map", folder / "map.nii.gz"},
         "a map file holds no geometry: give --reference IMAGE.nii.gz, the image " +
             (folder / "run_vdm.map") + " was estimated from"},
        {{image(), folder / "run.map"}, image() + " has 2 volumes; a map file holds one"},
        {{image(), folder / "run.dmr"},
         "a NIfTI image becomes an FMR project (.fmr); " + (folder / "run.dmr") +
             " would need gradients that a NIfTI image does not hold"},
        {{image(), folder / "exists.fmr"},
         folder / "exists.fmr" +
             " already exists (and 1 more of its files); give --force to replace them, or "
             "choose another directory"},
        {{image(), image()}, "this would write over its input " + image()},
        {{folder / "run_vdm.map", folder / "x.nii", "--reference", folder / "small.nii"},
         folder / "run_vdm.map" + " is 16 x 16 x 8 voxels and the reference " +
             (folder / "small.nii") + " 8 x 8 x 8: the reference must be on the same grid"},
        {{folder / "run.txt", folder / "x.nii"},
         "INPUT: " + (folder / "run.txt") +
             ": not a project (.fmr, .dmr), a NIfTI image (.nii, .nii.gz) or a map file (.map)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"convert"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunResult result = runPendra(arguments);
        // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the message
        // identifies the case that failed.
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.err, "pendra convert: " + c.message + " (see 'pendra convert --help')\n");
    }
}

}  // namespace
