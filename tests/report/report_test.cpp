// The report's modules on tiny inputs whose pictures and figures are known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <ostream>

#include "colour_map.h"
#include "html.h"
#include "log_summary.h"
#include "orientation.h"
#include "pictures.h"
#include "png_codec.h"
#include "report_page.h"
#include "slices.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Checks the report's modules one by one on inputs small enough to work out by hand, then renders
// whole pages and searches their HTML for the expected text. Many of the volumes come from a ramp
// whose value, 100 z + 10 y + x, spells out the voxel's own coordinates, so a turned, mirrored or
// shifted result shows which voxel was read instead. Values are stored with x running fastest,
// then y, then z. The log tests and the estimate pages share one constant log, and the estimate
// pages start from a fresh copy of the same small report, so no test depends on another.
report::Volume3 ramp(int nx, int ny, int nz, std::array<double, 3> voxelMm = {1.0, 1.0, 1.0}) {
    report::Volume3 volume;
    volume.nx = nx;
    volume.ny = ny;
    volume.nz = nz;
    volume.voxelMm = voxelMm;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                volume.values.push_back(static_cast<float>(100 * z + 10 * y + x));
            }
        }
    }
    return volume;
}

// Straight-line distance between two colours in Lab space, where equal distances are meant to look
// about equally different.
double deltaE(const report::Rgb& a, const report::Rgb& b) {
    const auto la = report::srgbToLab(a);
    const auto lb = report::srgbToLab(b);
    return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                     (la[2] - lb[2]) * (la[2] - lb[2]));
}

TEST(PngCodec, GreyAndColourPicturesComeBackAsEncoded) {
    // Grey, colour, and colour with transparency.
    for (int channels : {1, 3, 4}) {
        report::Picture picture(5, 3, channels);
        for (std::size_t i = 0; i < picture.samples.size(); ++i) {
            // The cast wraps the values at 256: sample 15 is 258 and becomes 2. As 17 is odd, no
            // value repeats within 256 samples, so swapped samples would be noticed.
            picture.samples[i] = static_cast<std::uint8_t>(17 * i + 3);
        }
        const report::Picture decoded = report::decodePng(report::encodePng(picture));
        ASSERT_EQ(decoded.width, 5);
        ASSERT_EQ(decoded.height, 3);
        // Whatever was encoded, the decoder gives four channels; code that reads decoded pictures
        // may count on it.
        ASSERT_EQ(decoded.channels, 4);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                const std::uint8_t* in = picture.pixel(x, y);
                const std::uint8_t* out = decoded.pixel(x, y);
                for (int c = 0; c < 3; ++c) {
                    // A grey sample comes back in all three colour channels, hence index 0 for one
                    // channel.
                    EXPECT_EQ(out[c], in[channels == 1 ? 0 : c]) << channels << " channels";
                }
                // A picture encoded without transparency is decoded as fully opaque.
                EXPECT_EQ(out[3], channels == 4 ? in[3] : 255);
            }
        }
    }
}

TEST(PngCodec, BytesThatAreNoPngAreRefused) {
    EXPECT_THROW(report::decodePng("GIF89a not a picture"), std::runtime_error);
    // A default picture has nothing to encode and is refused as well, rather than written as an
    // empty file.
    EXPECT_THROW(report::encodePng(report::Picture()), std::runtime_error);
}

TEST(DivergingColourMap, EqualStepsAreEqualPerceivedStepsAcrossTheScale) {
    const int steps = 20;
    std::vector<double> distances;
    for (int i = 0; i < steps; ++i) {
        // Twenty steps of 0.1 from -1 to 1, so the step on either side of the centre is held to
        // the same size as those at the ends.
        distances.push_back(deltaE(report::divergingColour(-1.0 + 2.0 * i / steps),
                                   report::divergingColour(-1.0 + 2.0 * (i + 1) / steps)));
    }
    const double mean = std::accumulate(distances.begin(), distances.end(), 0.0) / steps;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        EXPECT_NEAR(distances[i], mean, 0.1 * mean) << "step " << i;  // 8-bit rounding
    }
}

TEST(DivergingColourMap, EndsAreEquallyDarkAndTheCentreIsALightGrey) {
    const auto low = report::srgbToLab(report::divergingColour(-1.0));
    const auto high = report::srgbToLab(report::divergingColour(1.0));
    const auto centre = report::srgbToLab(report::divergingColour(0.0));
    // In Lab, index 0 is lightness, index 1 runs from green to red and index 2 from blue to
    // yellow.
    EXPECT_NEAR(low[0], high[0], 0.5);
    EXPECT_LT(low[2], -50.0);  // blue
    EXPECT_GT(high[1], 50.0);  // red
    EXPECT_GT(centre[0], 95.0);
    EXPECT_NEAR(centre[1], 0.0, 0.5);
    EXPECT_NEAR(centre[2], 0.0, 0.5);
    // Lightness falls monotonically from the centre towards both ends.
    for (int i = 1; i <= 20; ++i) {
        const double t = i / 20.0;
        // The small allowance lets two neighbouring colours be equally light. Only the positive
        // half is stepped through here; the comparison of t with -t below carries the result over
        // to the negative half.
        EXPECT_LT(report::srgbToLab(report::divergingColour(t))[0],
                  report::srgbToLab(report::divergingColour(t - 0.05))[0] + 1e-9);
        EXPECT_NEAR(report::srgbToLab(report::divergingColour(t))[0],
                    report::srgbToLab(report::divergingColour(-t))[0], 0.6);
    }
    // Values beyond the scale take the colour of its end, and NaN takes that of the centre, so no
    // input is left without a colour.
    EXPECT_EQ(report::divergingColour(7.0), report::divergingColour(1.0));
    EXPECT_EQ(report::divergingColour(std::nan("")), report::divergingColour(0.0));
}

TEST(Window, PercentilesIgnoreAFewExtremeVoxelsAndNonFiniteValues) {
    report::Volume3 volume = ramp(10, 10, 1);  // 0 .. 99
    volume.values[5] = 1e9f;
    volume.values[6] = std::nanf("");
    // Of the 99 finite values only one is huge, about the top one per cent, so the 98th percentile
    // stays among the ordinary values. A window from the plain maximum would reach 1e9.
    const report::Window window = report::robustWindow({&volume}, 1.0, 98.0);
    EXPECT_LT(window.high, 100.0f);
    EXPECT_GE(window.low, 0.0f);
    EXPECT_LT(window.low, 2.0f);
    // The input is unsorted on purpose: the median of 3, 1, 2 is 2 only if the values are put in
    // order first.
    EXPECT_EQ(report::percentile({3.0f, 1.0f, 2.0f}, 50.0), 2.0f);
    // No values at all give 0 instead of an error.
    EXPECT_EQ(report::percentile({}, 50.0), 0.0f);
}

// One slice to draw, with the size and three corners expected. Three corners are enough to tell a
// mirrored or transposed slice from the right one.
struct PlaneCase {
    report::Plane plane;
    int index;
    int width, height;
    float topLeft, topRight, bottomLeft;
};
// Lets GoogleTest name the plane and index in its messages instead of printing the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const PlaneCase& c) {
    return out << report::planeName(c.plane) << " " << c.index;
}

class DisplaySlices : public testing::TestWithParam<PlaneCase> {};

// value = 100 z + 10 y + x on 4 x 3 x 2 voxels of 1 mm: axial with anterior
// (y = 0) at the top, coronal and sagittal with superior (z = 1) at the top.
TEST_P(DisplaySlices, ShowTheVolumeInTheUsualOrientation) {
    const PlaneCase& c = GetParam();
    // One display pixel is as large as a voxel here, so the corners are exact voxel values with no
    // interpolation.
    const report::Slice slice = report::displaySlice(ramp(4, 3, 2), c.plane, c.index, 1.0);
    ASSERT_EQ(slice.width, c.width);
    ASSERT_EQ(slice.height, c.height);
    EXPECT_FLOAT_EQ(slice.at(0, 0), c.topLeft);
    EXPECT_FLOAT_EQ(slice.at(slice.width - 1, 0), c.topRight);
    EXPECT_FLOAT_EQ(slice.at(0, slice.height - 1), c.bottomLeft);
}

// The coronal slice at y = 2 starts with z = 1, x = 0, which is 100 + 20 = 120, and ends its first
// column at z = 0 with 20. The sagittal slice at x = 3 is 3 wide because y runs across it, from
// 103 at y = 0 to 123 at y = 2.
INSTANTIATE_TEST_SUITE_P(Planes, DisplaySlices,
                         testing::Values(PlaneCase{report::Plane::Axial, 1, 4, 3, 100, 103, 120},
                                         PlaneCase{report::Plane::Coronal, 2, 4, 2, 120, 123, 20},
                                         PlaneCase{report::Plane::Sagittal, 3, 3, 2, 103, 123, 3}));

// The ramp value = 100 z + 10 y + x on 4 x 3 x 2 voxels, under transforms
// whose voxel axes point in other directions: the voxel drawn at the
// report's first corner (the subject's left, anterior, inferior) is the one
// the transform puts there.
struct OrientationCase {
    const char* name;
    report::AxisSteps columns;  // steps of voxel axes i, j, k (x right, y anterior, z up)
    // For each axis of the report, the voxel axis that supplies it.
    std::array<int, 3> voxelAxis;
    // Also by report axis: whether that voxel axis is read from its far end.
    std::array<bool, 3> reversed;
    float firstCorner;  // the value drawn at display (0, 0, 0)
    // The name of the direction in which voxel axis j runs.
    const char* jPoints;
};
// Shows the case's name in test messages.
std::ostream& operator<<(std::ostream& out, const OrientationCase& c) {
    return out << c.name;
}

class Orientations : public testing::TestWithParam<OrientationCase> {};

TEST_P(Orientations, TurnTheVolumeToTheReportsConvention) {
    const OrientationCase& c = GetParam();
    const report::Orientation orientation = report::orientationOf(c.columns);
    EXPECT_EQ(orientation.voxelAxis, c.voxelAxis);
    EXPECT_EQ(orientation.reversed, c.reversed);
    // Extents and voxel sizes differ on every axis, so that taking the wrong axis changes a number
    // tested below.
    const report::Volume3 turned = report::reoriented(ramp(4, 3, 2, {1.0, 2.0, 3.0}), orientation);
    const std::array<int, 3> extents = {4, 3, 2};
    const std::array<double, 3> sizes = {1.0, 2.0, 3.0};
    // In the Sagittal case report x comes from voxel axis k, so nx is 2, and report z from axis j,
    // so the third voxel size is 2.0.
    EXPECT_EQ(turned.nx, extents[c.voxelAxis[0]]);
    EXPECT_EQ(turned.ny, extents[c.voxelAxis[1]]);
    EXPECT_EQ(turned.voxelMm[2], sizes[c.voxelAxis[2]]);
    EXPECT_FLOAT_EQ(turned.at(0, 0, 0), c.firstCorner);
    // Index 1 asks for voxel axis j.
    EXPECT_EQ(report::directionOf(c.columns, 1, false), c.jPoints);
}

// The first corners can be worked out from the ramp: Lpi reads i and k backwards and starts at i =
// 3, j = 0, k = 1, which is 103. In the Sagittal case the largest component of each column decides
// its direction, so i with (0.05, 1, 0) still counts as anterior.
INSTANTIATE_TEST_SUITE_P(Transforms, Orientations,
                         testing::Values(
                             // RAS: x right, j anterior: anterior (j = 2) is drawn first.
                             OrientationCase{"Ras",
                                             {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                                             {0, 1, 2},
                                             {false, true, false},
                                             20,
                                             "anterior"},
                             // j posterior: the array's order.
                             OrientationCase{"JPosterior",
                                             {{{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}},
                                             {0, 1, 2},
                                             {false, false, false},
                                             0,
                                             "posterior"},
                             // LPI: i towards the left, k down.
                             OrientationCase{"Lpi",
                                             {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},
                                             {0, 1, 2},
                                             {true, false, true},
                                             103,
                                             "posterior"},
                             // Sagittal slices: i anterior, j superior, k left; slightly oblique.
                             OrientationCase{"Sagittal",
                                             {{{0.05, 1, 0}, {0, 0.1, 1}, {-1, 0, 0}}},
                                             {2, 0, 1},
                                             {true, true, false},
                                             103,
                                             "superior"}));

TEST(MapScale, IsTakenInsideTheHeadWhateverTheBackgroundHolds) {
    report::Volume3 image = ramp(4, 4, 2);
    report::Volume3 map = ramp(4, 4, 2);
    for (std::size_t i = 0; i < image.values.size(); ++i) {
        image.values[i] = i < 8 ? 100.0f : 0.0f;  // the head: the first two rows of z = 0
        // Inside the head the map runs from -5 to 2, and outside it is far larger, so a limit that
        // took in the background would be 900.
        map.values[i] = i < 8 ? static_cast<float>(i) - 5.0f : 900.0f;
    }
    // The limit is the largest absolute value, here from the -5 of the first voxel.
    EXPECT_DOUBLE_EQ(report::headMapLimit(map, {&image}), 5.0);
    EXPECT_DOUBLE_EQ(report::mapLimit(map), 900.0);
    const report::Volume3 dark = ramp(4, 4, 2, {1.0, 1.0, 1.0});
    report::Volume3 none = dark;
    std::fill(none.values.begin(), none.values.end(), 0.0f);
    // An image that is black throughout has no voxel to count as head, and the limit then falls
    // back to that of the whole map.
    EXPECT_DOUBLE_EQ(report::headMapLimit(map, {&none}), 900.0) << "no head: every voxel";
}

TEST(Mosaic, SlicesSpreadThroughTheHeadAndPicturesSideBySide) {
    report::Volume3 head = ramp(4, 4, 20);
    for (int z = 0; z < 20; ++z) {
        for (std::size_t i = 0; i < 16; ++i) {
            // The head fills slices 4 to 15, with empty slices on both sides that a mosaic should
            // not show.
            head.values[z * 16 + i] = z >= 4 && z <= 15 ? 100.0f : 0.0f;
        }
    }
    const report::Window window{0.0f, 100.0f};
    // The expected slices are the middles of six equal parts of the span from 4 to 15, rounded: 4
    // + 11 x 0.5 / 6 = 4.92 gives 5, and 4 + 11 x 5.5 / 6 = 14.08 gives 14.
    EXPECT_THAT(report::mosaicIndices(head, window, report::Plane::Axial, 6),
                testing::ElementsAre(5, 7, 9, 10, 12, 14));
    // With a single slice it is the middle of the span, 9.5, rounded up to 10.
    EXPECT_THAT(report::mosaicIndices(head, window, report::Plane::Axial, 1),
                testing::ElementsAre(10));
    report::Picture a(2, 3, 3), b(1, 2, 3);
    std::fill(a.samples.begin(), a.samples.end(), 10);
    std::fill(b.samples.begin(), b.samples.end(), 20);
    // Widths 2 and 1 with a gap of 1 make 4 columns, so column 2 is the gap and column 3 the
    // second picture. The height is that of the taller one.
    const report::Picture joined = report::sideBySide({a, b}, 1);
    EXPECT_EQ(joined.width, 4);
    EXPECT_EQ(joined.height, 3);
    EXPECT_EQ(joined.pixel(1, 2)[0], 10);
    EXPECT_EQ(joined.pixel(2, 0)[0], 0) << "the gap";
    EXPECT_EQ(joined.pixel(3, 1)[0], 20);
    EXPECT_EQ(joined.pixel(3, 2)[0], 0) << "below the shorter picture";
}

TEST(DisplaySlices, AnisotropicVoxelsKeepTheirShapeAndPositionsMapBack) {
    const report::Volume3 volume = ramp(4, 3, 2, {1.0, 1.0, 3.0});
    // At 0.5 mm per pixel, 4 voxels of 1 mm take 8 columns and 2 voxels of 3 mm take 12 rows.
    const report::Slice coronal = report::displaySlice(volume, report::Plane::Coronal, 0, 0.5);
    EXPECT_EQ(coronal.width, 8);
    EXPECT_EQ(coronal.height, 12);
    // Voxel (2, 0, 1) lies, in the coronal view, at the centre of its 2 x 6
    // display pixels, and the slice there has its value.
    const auto at = report::displayPosition(volume, report::Plane::Coronal, 0.5, 2, 0, 1);
    EXPECT_DOUBLE_EQ(at[0], 4.5);
    EXPECT_DOUBLE_EQ(at[1], 2.5);
    // Pixel 4 has its centre at 2.25 mm and voxel 2 at 2.5 mm, a quarter of a voxel further, so
    // voxel 1 adds a quarter of its 101. Row 2 lies above the centre of the top voxel row, where
    // there is no further slice to mix in.
    EXPECT_FLOAT_EQ(coronal.at(4, 2), 0.25f * 101.0f + 0.75f * 102.0f);
    // The longest side decides: 2 voxels of 3 mm are 6 mm, against 4 mm and 3 mm along the other
    // axes.
    EXPECT_DOUBLE_EQ(report::displayPixelMm(volume, 300), 6.0 / 300.0);
}

TEST(SliceCentre, AxialSliceWhereTheHeadMovesMost) {
    report::Volume3 head;
    head.nx = head.ny = 4;
    head.nz = 5;
    // 4 x 4 x 5 voxels. The map is copied from this zeroed volume and so has the same grid.
    head.values.assign(80, 0.0f);
    report::Volume3 map = head;
    for (int z = 0; z < 5; ++z) {
        for (int y = 1; y < 3; ++y) {
            for (int x = 1; x < 3; ++x) {
                head.values[(z * 4 + y) * 4 + x] = 100.0f;
                // The strongest movement is negative, so slice 3 is found only if the sign is
                // ignored.
                map.values[(z * 4 + y) * 4 + x] = z == 3 ? -2.0f : 0.5f;
            }
        }
    }
    map.values[(1 * 4 + 0) * 4 + 0] = 9.0f;  // outside the head: not counted
    const report::Window window{0.0f, 100.0f};
    // Without a map the centre is that of the head itself: x and y cover 1 to 2 and z covers 0 to
    // 4.
    EXPECT_EQ(report::sliceCentre(head, window), (std::array<int, 3>{2, 2, 2}));
    // The map moves only the axial slice, from 2 to 3; x and y stay at the head's centre.
    EXPECT_EQ(report::sliceCentre(head, window, &map), (std::array<int, 3>{2, 2, 3}));
}

TEST(Pictures, ContoursMarkTheInsideOfEachBoundary) {
    report::Slice edges;
    edges.width = 5;
    edges.height = 1;
    // Level 5 is crossed between pixels 0 and 1 and between 3 and 4. Only the pixels on the higher
    // side, 1 and 3, are marked; pixel 2 is inside but touches no boundary.
    edges.values = {0, 10, 10, 10, 0};
    report::Slice background = edges;
    // The value 5 in a window from 0 to 10 is half way, 127.5, and is drawn as 128.
    background.values.assign(5, 5.0f);
    const report::Picture picture =
        report::contourPicture(edges, {5.0f}, {255, 0, 0}, background, {0.0f, 10.0f});
    const std::vector<int> red = {0, 1, 0, 1, 0};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(picture.pixel(x, 0)[0], red[x] ? 255 : 128) << x;
        EXPECT_EQ(picture.pixel(x, 0)[1], red[x] ? 0 : 128) << x;
    }
}

TEST(Pictures, TheOverlayIsClearWhereNothingMovesAndTheMapColourAtTheLimit) {
    report::Slice map;
    map.width = 3;
    map.height = 1;
    // With a limit of 4 these are 0, -0.5 and 1 on the colour scale.
    map.values = {0.0f, -2.0f, 4.0f};
    report::Slice image = map;
    image.values.assign(3, 100.0f);
    const report::Picture overlay = report::mapOverlay(map, 4.0, image, {0.0f, 200.0f}, 1.0);
    // Where the map is 0 the image shows through unchanged: 100 in a window from 0 to 200 is grey
    // 128.
    EXPECT_EQ(overlay.pixel(0, 0)[0], 128);
    const report::Rgb end = report::divergingColour(1.0);
    EXPECT_EQ(overlay.pixel(2, 0)[0], end[0]);
    EXPECT_EQ(overlay.pixel(2, 0)[2], end[2]);
    const report::Rgb half = report::divergingColour(-0.5);
    // At half the limit the pixel already has the map's own colour, with none of the image mixed
    // in.
    EXPECT_EQ(overlay.pixel(1, 0)[2], half[2]);
}

TEST(Html, EscapesAndEncodes) {
    EXPECT_EQ(report::escapeHtml("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;");
    EXPECT_EQ(report::base64(""), "");
    // One, two and a multiple of three bytes cover the three ways base64 can end: with two padding
    // signs, with one, and with none.
    EXPECT_EQ(report::base64("f"), "Zg==");
    EXPECT_EQ(report::base64("fo"), "Zm8=");
    EXPECT_EQ(report::base64("foobar"), "Zm9vYmFy");
    // Negative numbers carry the typographic minus sign, not the hyphen, so text searches for them
    // must use it too.
    EXPECT_EQ(report::signedNumber(-1.234, 2), "\u22121.23");
    // A value that rounds to zero loses its sign, so no page shows a negative zero.
    EXPECT_EQ(report::signedNumber(-0.001, 2), "0.00");
    EXPECT_EQ(report::signedNumber(2.0, 1), "2.0");
}

// A complete run with three levels, each made of a "Smoothed" line and the "Finished iteration"
// line after it. Two entries begin with a newline, which the parser has to accept.
const std::vector<std::string> kFullLog = {
    "Estimating voxel displacement maps...",
    "SSD of original AP and PA volumes: 7550.5",
    "SSD after applying column wise VDM: 5000.25",
    "NCC after applying smoothed VDM: 0.912",
    "\nStarting local optimizations",
    "Smoothed (7.58947) and needed 3 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.95",
    "Smoothed (3.79473) and needed 0 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.97",
    "Smoothed (1.26491) and needed 1 iterations to improve inverse consistency",
    "Finished iteration with NCC: 0.981",
    "Other distance measure SSD: 812.3",
    "\nTime taken: 8.25",
    "Inverse consistency check VDM: PASSED",
    "Saving voxel displacement maps to .map files...",
    "Done."};

TEST(LogSummary, ReadsEveryFigureOfTheFullEstimate) {
    const report::LogSummary log = report::summariseLog(kFullLog);
    EXPECT_EQ(log.originalSsd, 7550.5);
    EXPECT_EQ(log.columnWiseSsd, 5000.25);
    // The measure's name is taken from the line about the smoothed map, so it need not be given
    // separately.
    EXPECT_EQ(log.measure, "NCC");
    EXPECT_EQ(log.smoothed, 0.912);
    ASSERT_EQ(log.levels.size(), 3u);
    // A level joins two lines: sigma and the number of repairs from the first, the measure reached
    // from the second.
    EXPECT_DOUBLE_EQ(log.levels[0].sigma, 7.58947);
    EXPECT_EQ(log.levels[0].repairs, 3);
    EXPECT_EQ(log.levels[0].after, 0.95);
    EXPECT_EQ(log.levels[2].repairs, 1);
    EXPECT_EQ(log.levels[2].after, 0.981);
    EXPECT_EQ(log.otherMeasure, "SSD");
    EXPECT_EQ(log.otherAfter, 812.3);
    EXPECT_EQ(log.processorSeconds, 8.25);
    EXPECT_EQ(log.verdict, "PASSED");
}

TEST(LogSummary, TheFastEstimateHasNoLevelsNoVerdictAndNanIsANumber) {
    const report::LogSummary log = report::summariseLog(
        {"Estimating voxel displacement maps...", "SSD of original AP and PA volumes: nan",
         "SSD after applying column wise VDM: 12", "Done."});
    // Being present and being a number are separate matters: the figure is there, but it is NaN,
    // which equals nothing and has to be tested with isnan.
    ASSERT_TRUE(log.originalSsd);
    EXPECT_TRUE(std::isnan(*log.originalSsd));
    EXPECT_EQ(log.columnWiseSsd, 12.0);
    // What the log does not mention stays empty or unset instead of turning into 0.
    EXPECT_EQ(log.measure, "");
    EXPECT_TRUE(log.levels.empty());
    EXPECT_FALSE(log.verdict);
    EXPECT_FALSE(log.processorSeconds);
}

TEST(LogSummary, AnUndefinedMeasureIsNotANumberAndAFailedVerdictIsKept) {
    const report::LogSummary log = report::summariseLog(
        {"SSD of original AP and PA volumes: 5", "NCC after applying smoothed VDM: undefined",
         "Inverse consistency check VDM: FAILED (the measures of the pair are undefined)"});
    ASSERT_TRUE(log.smoothed);
    // The word "undefined" is read as NaN, so the figure still counts as given.
    EXPECT_TRUE(std::isnan(*log.smoothed));
    // The verdict is the whole text after the colon, including the reason in brackets.
    EXPECT_EQ(log.verdict, "FAILED (the measures of the pair are undefined)");
}

TEST(LogSummary, TheTransportEstimateGivesItsSsdAndVerdictWithoutLevels) {
    const report::LogSummary log = report::summariseLog(
        {"Estimating voxel displacement maps...", "SSD of original AP and PA volumes: 900",
         "SSD after applying transport VDM: 15.5", "Inverse consistency check VDM: PASSED",
         "Done."});
    // The transport figure has a field of its own, and the column wise one stays unset, so the two
    // kinds of estimate can be told apart.
    EXPECT_EQ(log.transportSsd, 15.5);
    EXPECT_FALSE(log.columnWiseSsd);
    EXPECT_EQ(log.measure, "");
    EXPECT_TRUE(log.levels.empty());
    EXPECT_EQ(log.verdict, "PASSED");
}

// The starting point of the estimate page tests: every volume has the same 6 x 5 x 4 grid, and
// each test changes its own copy. Motion, agreement and readout time are not set here, so tests
// can switch them on one at a time.
report::EstimateReport smallEstimate() {
    report::EstimateReport page;
    page.command = "pendra estimate";
    page.ap = ramp(6, 5, 4, {2.0, 2.0, 3.0});
    page.pa = page.ap;
    page.correctedAp = page.ap;
    page.correctedPa = page.ap;
    page.map.map = page.ap;
    for (float& v : page.map.map.values) {
        v = v / 100.0f - 1.0f;  // -1 .. 2.45
    }
    page.figures = report::summariseLog(kFullLog);
    // The angle brackets in the path are there to show that names are escaped before they reach
    // the page.
    page.inputs = {{"AP", "dir/a<p>.fmr", "FMR", 6, 5, 4, std::array<double, 3>{2, 2, 3}, 3, 1}};
    page.parameters = {{"Measure", "NCC"}};
    page.timing = {{"Estimate task (wall clock)", "1.00 s"}};
    return page;
}

TEST(EstimatePage, StandsAloneAndStatesTheFiguresOfTheLog) {
    const std::string html = report::renderEstimateReport(smallEstimate());
    // Texts that base64 cannot hold (':', '<', ' ').
    EXPECT_THAT(html, Not(HasSubstr("http:")));
    EXPECT_THAT(html, Not(HasSubstr("https:")));
    EXPECT_THAT(html, Not(HasSubstr("<link")));
    EXPECT_THAT(html, Not(HasSubstr("<script src")));
    EXPECT_THAT(html, HasSubstr("dir/a&lt;p&gt;.fmr"));
    EXPECT_THAT(html, HasSubstr("PASSED"));
    // The sum of squared differences goes from the log's original figure to the one given as the
    // other measure at the end, while the main measure goes from the smoothed value to that of the
    // last level.
    EXPECT_THAT(html, HasSubstr("7550 \u2192 812.3"));
    EXPECT_THAT(html, HasSubstr("0.912 \u2192 0.981"));
    // The range inside the head (the voxels above a quarter of the grey
    // window's top: values 100 and up), the scale likewise.
    EXPECT_THAT(html, HasSubstr("Range 0.00 to 2.45 voxels inside the head."));
    // The scale is symmetric about zero: its lower end is -2.45 although the smallest value inside
    // the head is 0.00.
    EXPECT_THAT(html, HasSubstr("<span id=\"bar-low\" style=\"left: calc(2.4em + 1px)\">"
                                "\u22122.45</span>"));
    EXPECT_THAT(html, HasSubstr("\">2.45</span></div><div class=\"unit\">voxels</div>"));
    // Nine significant digits, enough to give back the map's float value exactly.
    EXPECT_THAT(html, HasSubstr("data-limit=\"2.45000005\""));
    EXPECT_THAT(html, HasSubstr("8.25 s"));
    // Without a readout time the map cannot be converted, so no unit of hertz may appear anywhere.
    EXPECT_THAT(html, Not(HasSubstr(" Hz")));
    EXPECT_THAT(html, Not(HasSubstr(">Hz<")));
    // Axial views of z = 3 (largest mean |value|), then y = 2 and x = 3.
    EXPECT_THAT(html, HasSubstr("id=\"img-before-ap-axial\""));
    EXPECT_THAT(html, HasSubstr("Axial, z = 3"));
    EXPECT_THAT(html, HasSubstr("Coronal, y = 2"));
    EXPECT_THAT(html, HasSubstr("Sagittal, x = 3"));
}

TEST(EstimatePage, GivesTheFieldInHertzWhenTheReadoutTimeIsKnown) {
    report::EstimateReport page = smallEstimate();
    // Voxels divided by the readout time give hertz: 2.45 / 0.05 = 49.
    page.map.readoutSeconds = 0.05;
    const std::string html = report::renderEstimateReport(page);
    EXPECT_THAT(html, HasSubstr("Range 0.00 to 2.45 voxels (0.0 to 49.0 Hz) inside the head."));
    EXPECT_THAT(html, HasSubstr("<span id=\"bar-hz-high\" style=\"left: calc(2.4em + 301px)\">"
                                "49.00</span></div><div class=\"unit\">Hz</div>"));
}

TEST(EstimatePage, ShowsTheMotionWithThePairAfterItAndAnUnreliableMapInRed) {
    report::EstimateReport page = smallEstimate();
    page.motion = report::MotionSummary{{1.0, 0.0, -0.5}, {0.25, 2.0, 0.0}};
    page.movedCorrectedPa = page.correctedPa;
    // Expected on the page as 0.5120 and 41.0 %. The false marks the map as unreliable, and the
    // reason holds angle brackets to be escaped.
    page.agreement = report::AgreementSummary{0.512, 0.41, false, "the pair <disagrees>."};
    const std::string html = report::renderEstimateReport(page);
    EXPECT_THAT(html, HasSubstr("Head motion of PA</div><div class=\"value\">1.00 0.00 -0.50 mm, "
                                "0.25 2.00 0.00\u00b0"));
    EXPECT_THAT(html, HasSubstr("id=\"img-moved-pa-axial\""));
    EXPECT_THAT(html, HasSubstr("<div class=\"value bad\">NCC 0.5120, 41.0 % disagreeing"));
    EXPECT_THAT(html, HasSubstr("<p class=\"bad\">The voxel displacement map is unreliable: the "
                                "pair &lt;disagrees&gt;.</p>"));
    // Without them neither shows.
    const std::string plain = report::renderEstimateReport(smallEstimate());
    EXPECT_THAT(plain, Not(HasSubstr("Head motion")));
    EXPECT_THAT(plain, Not(HasSubstr("unreliable")));
}

TEST(EstimatePage, RefusesVolumesOfDifferentGrids) {
    report::EstimateReport page = smallEstimate();
    // Three slices instead of four: a single volume that does not fit is enough for the page to be
    // refused.
    page.correctedPa = ramp(6, 5, 3);
    EXPECT_THROW(report::renderEstimateReport(page), std::invalid_argument);
}

TEST(ApplyPage, ShowsEachSampledVolumeBeforeAndAfter) {
    report::ApplyReport page;
    page.command = "pendra apply";
    page.map.map = ramp(6, 5, 4);
    // The volumes are numbered 0, 4 and 9, so an id built from the position in the list instead of
    // the volume's own number would be noticed.
    page.series = {{"run.fmr",
                    {{0, ramp(6, 5, 4), ramp(6, 5, 4)},
                     {4, ramp(6, 5, 4), ramp(6, 5, 4)},
                     {9, ramp(6, 5, 4), ramp(6, 5, 4)}}}};
    const std::string html = report::renderApplyReport(page);
    // Series are counted from 1 in the ids, volumes by their own number. The three ids together
    // touch each plane and both states.
    for (const char* id :
         {"img-series-1-volume-0-before-axial", "img-series-1-volume-4-after-sagittal",
          "img-series-1-volume-9-after-coronal"}) {
        EXPECT_THAT(html, HasSubstr(std::string("id=\"") + id + "\""));
    }
    EXPECT_THAT(html, HasSubstr("Volume 9"));
    // A report without any series has nothing to show and is refused.
    page.series.clear();
    EXPECT_THROW(report::renderApplyReport(page), std::invalid_argument);
}

}  // namespace
