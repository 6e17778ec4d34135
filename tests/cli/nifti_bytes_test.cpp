// NIfTI images to and from the bytes of a .nii file in memory: the bytes are
// those of the file the library writes (NIfTI-1 and NIfTI-2, with
// extensions), read back they give the same image, and bytes that are cut
// short or are no image are refused by name.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <cstring>
#include <string>
#include <vector>

#include "nifti_image.h"
#include "scratch_directory.h"

namespace {

using pendra_test::ScratchDirectory;

std::vector<unsigned char> fileBytes(const std::string& path) {
    const std::string text = pendra_test::readFile(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// A small 4-D int16 image with a scaling, an sform and, when asked, one
// extension, written as a NIfTI-1 or NIfTI-2 .nii file; its path.
std::string writeImage(const ScratchDirectory& folder, bool nifti2, bool extension) {
    const std::int64_t dims[8] = {4, 5, 4, 3, 2, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, DT_INT16, 1);
    for (std::int64_t i = 0; i < image->nvox; ++i) {
        static_cast<std::int16_t*>(image->data)[i] = static_cast<std::int16_t>(i * 7 - 50);
    }
    image->scl_slope = 0.5;
    image->scl_inter = 3.0;
    image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->sto_xyz = nifti_quatern_to_dmat44(0.1, 0.0, 0.0, -4.0, -3.0, -2.0, 2.0, 2.0, 3.0, 1.0);
    std::strcpy(image->descrip, "bytes test");
    if (extension) {
        const char text[] = "an extension of the caller's";
        nifti_add_extension(image, text, sizeof text, NIFTI_ECODE_COMMENT);
    }
    image->nifti_type = nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    const std::string path = folder / (nifti2 ? "two.nii" : "one.nii");
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    return path;
}

struct BytesCase {
    const char* name;
    bool nifti2;
    bool extension;
};

class NiftiBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(NiftiBytes, AreTheFileTheLibraryWritesAndReadBackTheSame) {
    const BytesCase& c = GetParam();
    const ScratchDirectory folder;
    const std::string path = writeImage(folder, c.nifti2, c.extension);
    const std::vector<unsigned char> bytes = pendra::NiftiImage::read(path).toBytes();
    EXPECT_EQ(bytes, fileBytes(path));

    const pendra::NiftiImage image = pendra::NiftiImage::fromBytes(bytes.data(), bytes.size(), "x");
    EXPECT_EQ(image.path(), "x");
    EXPECT_EQ(image.volumeCount(), 2);
    EXPECT_EQ(image.dataType(), DT_INT16);
    EXPECT_EQ(image.header().num_ext, c.extension ? 1 : 0);
    EXPECT_EQ(image.toBytes(), bytes);
    EXPECT_EQ(image.volume(1).data()[3], pendra::NiftiImage::read(path).volume(1).data()[3]);
}

INSTANTIATE_TEST_SUITE_P(Cases, NiftiBytes,
                         ::testing::Values(BytesCase{"nifti1", false, false},
                                           BytesCase{"nifti1_extension", false, true},
                                           BytesCase{"nifti2_extension", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NiftiBytesFaults, BytesCutShortOrNoImageAreRefusedByName) {
    const ScratchDirectory folder;
    const std::vector<unsigned char> whole =
        pendra::NiftiImage::read(writeImage(folder, false, true)).toBytes();
    const auto refusal = [](std::vector<unsigned char> bytes) {
        try {
            pendra::NiftiImage::fromBytes(bytes.data(), bytes.size(), "ap");
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal({whole.begin(), whole.end() - 1}), "ap: the image data is incomplete");
    EXPECT_EQ(refusal({whole.begin(), whole.begin() + 200}), "ap: not a NIfTI image");
    EXPECT_EQ(refusal(std::vector<unsigned char>(400, 'x')), "ap: not a NIfTI image");

    // An extension whose size runs past the data's offset ends the list
    // there, as in a file.
    std::vector<unsigned char> overlong = whole;
    const std::int32_t size = 1 << 30;
    std::memcpy(overlong.data() + sizeof(nifti_1_header) + 4, &size, sizeof size);
    const pendra::NiftiImage image =
        pendra::NiftiImage::fromBytes(overlong.data(), overlong.size(), "ap");
    EXPECT_EQ(image.header().num_ext, 0);
}

}  // namespace
