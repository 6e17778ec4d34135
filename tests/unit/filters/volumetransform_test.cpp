// Border growing and matrix-driven resampling of volumes.
#include "volumetransform.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "filters_test_support.h"

namespace {

using filters_test::assertionText;
using filters_test::distinctVolume;

// A line of values laid along one axis of an otherwise 1-voxel volume.
Volume<float> lineAlong(int axis, const std::vector<float>& values) {
    glm::ivec3 dims(1);
    dims[axis] = static_cast<int>(values.size());
    Volume<float> volume(dims);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The other two lengths are 1, so element i of the storage is voxel i of the line
        // whichever axis it runs along.
        volume.data()[i] = values[i];
    }
    return volume;
}

// Copies the storage into a vector, so that a failed comparison prints the values and they can be
// compared with a literal list.
std::vector<float> elements(const Volume<float>& volume) {
    return std::vector<float>(volume.data(), volume.data() + volume.size());
}

enum class Growth { replicate, mirror };

// One line of voxels before and after growing. The margin is the number of voxels asked for on
// each side, and the expected list also fixes the resulting length.
struct GrowthCase {
    Growth growth;
    int axis;
    int margin;
    std::vector<float> input;
    std::vector<float> expected;
};

std::ostream& operator<<(std::ostream& out, const GrowthCase& c) {
    return out << (c.growth == Growth::replicate ? "replicate" : "mirror") << " along axis "
               << c.axis << " by " << c.margin;
}

class GrowVolume : public testing::TestWithParam<GrowthCase> {};

TEST_P(GrowVolume, FillsTheMarginFromTheBorder) {
    const GrowthCase& c = GetParam();
    Volume<float> volume = lineAlong(c.axis, c.input);
    // The margin stays 0 on the other two axes, and the dimension check below requires their
    // length to remain 1.
    glm::ivec3 margin(0);
    margin[c.axis] = c.margin;
    if (c.growth == Growth::replicate) {
        growVolumeReplicateBoundary(volume, margin);
    } else {
        growVolumeMirror(volume, margin);
    }
    glm::ivec3 expectedDims(1);
    expectedDims[c.axis] = static_cast<int>(c.expected.size());
    EXPECT_EQ(volume.dimensions(), expectedDims);
    EXPECT_EQ(elements(volume), c.expected);
}

// Replicate repeats the end value as often as asked, even past the length of the line: 2 voxels
// with margin 5 become 12. Mirror includes the border voxel, so 1 2 3 is preceded by 2 1. Its
// margin is limited to the length of the line: 3 voxels with margin 5 become 3 + 2 * 3 = 9, not
// 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrowVolume,
    testing::Values(GrowthCase{Growth::replicate, 0, 2, {1, 2, 3}, {1, 1, 1, 2, 3, 3, 3}},
                    GrowthCase{Growth::replicate, 1, 2, {1, 2, 3}, {1, 1, 1, 2, 3, 3, 3}},
                    GrowthCase{Growth::replicate, 2, 2, {1, 2, 3}, {1, 1, 1, 2, 3, 3, 3}},
                    GrowthCase{
                        Growth::replicate, 0, 5, {1, 2}, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
                    GrowthCase{Growth::mirror, 0, 2, {1, 2, 3}, {2, 1, 1, 2, 3, 3, 2}},
                    GrowthCase{Growth::mirror, 1, 2, {1, 2, 3}, {2, 1, 1, 2, 3, 3, 2}},
                    GrowthCase{Growth::mirror, 2, 2, {1, 2, 3}, {2, 1, 1, 2, 3, 3, 2}},
                    GrowthCase{Growth::mirror, 0, 5, {1, 2, 3}, {3, 2, 1, 1, 2, 3, 3, 2, 1}},
                    GrowthCase{Growth::mirror, 2, 0, {1, 2, 3}, {1, 2, 3}}));

TEST(GrowVolumeReplicateBoundary, OfASingleVoxelRepeatsItEverywhere) {
    Volume<float> volume(1, 1, 1, 5.0f);
    growVolumeReplicateBoundary(volume, glm::ivec3(7));
    EXPECT_EQ(volume, Volume<float>(15, 15, 15, 5.0f));
}

TEST(GrowVolumeReplicateBoundary, ShiftsTheInteriorAndRepeatsEdgesAndCorners) {
    const Volume<float> original = distinctVolume({3, 2, 2});
    Volume<float> grown = original;
    growVolumeReplicateBoundary(grown, {1, 2, 1});
    // Each length grows by twice its margin: 3 + 2, 2 + 4 and 2 + 2.
    ASSERT_EQ(grown.dimensions(), glm::ivec3(5, 6, 4));
    // Subtracting the margin (1, 2, 1) gives the source voxel, here (1, 1, 0).
    EXPECT_EQ(grown.at(2, 3, 1), original.at(1, 1, 0));
    EXPECT_EQ(grown.at(0, 0, 0), original.at(0, 0, 0));
    EXPECT_EQ(grown.at(4, 5, 3), original.at(2, 1, 1));
    // Minus the margin this is (3, -2, 1). Each coordinate is clamped on its own, which gives (2,
    // 0, 1).
    EXPECT_EQ(grown.at(4, 0, 2), original.at(2, 0, 1));
}

TEST(GrowVolumeMirror, RepeatsTheBorderVoxelOnEveryAxisAtOnce) {
    const Volume<float> original = distinctVolume({3, 2, 2});
    Volume<float> grown = original;
    growVolumeMirror(grown, {2, 1, 1});
    ASSERT_EQ(grown.dimensions(), glm::ivec3(7, 4, 4));
    // Two voxels before the start is source index 1, because the first step outwards repeats index
    // 0.
    EXPECT_EQ(grown.at(0, 0, 0), original.at(1, 0, 0));
    // Minus the margin this is (4, 2, 2). Along x, 3 reflects to 2 and 4 to 1; along y and z, 2
    // reflects to 1.
    EXPECT_EQ(grown.at(6, 3, 3), original.at(1, 1, 1));
    EXPECT_EQ(grown.at(3, 2, 1), original.at(1, 1, 0));
}

TEST(AffineLinear, WithTheIdentityCopiesTheSource) {
    const Volume<float> source = distinctVolume({4, 3, 2});
    // The fill value -1 does not occur in the source, so a voxel that is never written fails the
    // comparison.
    Volume<float> destination(source.dimensions(), -1.0f);
    affineLinear(destination, source, glm::mat4(1.0f));
    EXPECT_EQ(destination, source);

    Volume<double> sourceD(glm::ivec3(3, 2, 2));
    for (int i = 0; i < sourceD.size(); ++i) {
        sourceD.data()[i] = 0.1 * i;
    }
    Volume<double> destinationD(sourceD.dimensions(), -1.0);
    affineLinear(destinationD, sourceD, glm::mat4(1.0f));
    EXPECT_EQ(destinationD, sourceD);
}

TEST(AffineLinear, WithAHalfVoxelShiftAveragesNeighboursAndHalvesTheLastColumn) {
    const Volume<float> source = distinctVolume({4, 2, 2});
    Volume<float> destination(source.dimensions());
    // Destination x reads source x + 0.5, halfway between two voxels. In the last column one of
    // the two is outside and counts as 0, which leaves half the value. The factor 0.5 is exact in
    // binary, so equality can be tested.
    affineLinear(destination, source, glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0, 0)));
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                EXPECT_EQ(destination.at(x, y, z),
                          0.5f * (source.at(x, y, z) + source.at(x + 1, y, z)));
            }
            EXPECT_EQ(destination.at(3, y, z), 0.5f * source.at(3, y, z));
        }
    }
}

// The matrix maps destination coordinates to source coordinates, column by
// column: here destination (x, y, z) reads source (y, x, z + 1).
TEST(AffineLinear, MapsDestinationCoordinatesThroughTheColumnsOfTheMatrix) {
    const Volume<float> source = distinctVolume({3, 4, 3});
    Volume<float> destination(glm::ivec3(4, 3, 3));
    glm::mat4 m(0.0f);
    // A glm matrix is indexed by column, so m[0] says where a step along destination x leads: to
    // source y. m[3] is the translation, one slice along z. The destination lengths 4 and 3 are
    // swapped to match.
    m[0] = glm::vec4(0, 1, 0, 0);
    m[1] = glm::vec4(1, 0, 0, 0);
    m[2] = glm::vec4(0, 0, 1, 0);
    m[3] = glm::vec4(0, 0, 1, 1);
    affineLinear(destination, source, m);
    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                // For z = 2 the position read is slice 3, one past the end of the source, so the
                // comparison also covers reading outside.
                EXPECT_EQ(destination.at(x, y, z), source.get(y, x, z + 1))
                    << "at " << x << ", " << y << ", " << z;
            }
        }
    }
}

TEST(AffineCenterLinear, AppliesTheTransformAboutTheCentres) {
    const Volume<float> source = distinctVolume({5, 4, 3});
    Volume<float> flipped(source.dimensions());
    // The centre of 5 voxels is at x = 2, so the flip sends x to 4 - x. About the origin it would
    // send x to -x and leave nearly the whole result outside the source.
    affineCenterLinear(flipped, source, glm::scale(glm::mat4(1.0f), glm::vec3(-1, 1, 1)));
    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(flipped.at(x, y, z), source.at(4 - x, y, z));
            }
        }
    }
    // A source of 3 voxels centred in a destination of 5: offset by one.
    const Volume<float> small = distinctVolume({3, 1, 1});
    Volume<float> centred(glm::ivec3(5, 1, 1));
    affineCenterLinear(centred, small, glm::mat4(1.0f));
    // The centres are at 1 in the source and 2 in the destination, so voxel x reads x - 1; the two
    // end voxels read outside and become 0.
    EXPECT_EQ(elements(centred), (std::vector<float>{0, 1, 2, 3, 0}));
}

TEST(ScaleVolumeLinear, StretchesTheSourceOverTheSameExtentAboutTheCentre) {
    const Volume<float> source = lineAlong(0, {1, 2, 3, 4});
    Volume<float> destination(glm::ivec3(8, 1, 1));
    // The first sample at -0.25 takes 0.75 of voxel 0 and nothing from outside, giving 0.75. The
    // last at 3.25 gives 0.75 * 4 = 3, so the ends fade instead of repeating the border.
    scaleVolumeLinear(destination, source);
    // Destination voxel k samples 1.5 + 0.5 (k - 3.5): -0.25, 0.25, ..., 3.25.
    EXPECT_EQ(elements(destination),
              (std::vector<float>{0.75f, 1.25f, 1.75f, 2.25f, 2.75f, 3.25f, 3.75f, 3.0f}));

    // Equal dimensions mean a scale of 1, so the samples fall on the voxels themselves and the
    // result is an exact copy.
    const Volume<double> sourceD(glm::ivec3(2, 2, 2), 4.0);
    Volume<double> destinationD(glm::ivec3(2, 2, 2));
    scaleVolumeLinear(destinationD, sourceD);
    EXPECT_EQ(destinationD, sourceD);
}

TEST(Resampling, OntoTheSourceItselfIsRejected) {
    Volume<float> volume = distinctVolume({3, 3, 2});
    const Volume<float> original = volume;
    // One matcher serves all three functions, which therefore have to fail with the same condition
    // text from the same source file.
    const auto selfCheck = assertionText("plugin/src/volumetransform.cpp", "&dst != &src");
    try {
        affineLinear(volume, volume, glm::mat4(1.0f));
        // ADD_FAILURE does not leave the test, unlike FAIL, so the other two functions are still
        // checked.
        ADD_FAILURE() << "affineLinear accepted its source as destination";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), selfCheck);
    }
    try {
        affineCenterLinear(volume, volume, glm::mat4(1.0f));
        ADD_FAILURE() << "affineCenterLinear accepted its source as destination";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), selfCheck);
    }
    Volume<double> volumeD(glm::ivec3(2, 2, 2), 1.0);
    try {
        scaleVolumeLinear(volumeD, volumeD);
        ADD_FAILURE() << "scaleVolumeLinear accepted its source as destination";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), selfCheck);
    }
    // Both rejected calls on this volume must have stopped before writing to it.
    EXPECT_EQ(volume, original);
}

}  // namespace
