// How a field travels into each series: the map from a field for either
// polarity and another readout time against the phantom's forward model,
// every refusal with its message, the readout time from each BIDS form, and
// the cross-check of the phase-encoding axis with the NIfTI header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jacobian.h"
#include "phantom.h"
#include "readout_time.h"
#include "scratch_directory.h"
#include "series_map.h"
#include "similarity.h"
#include "vdm.h"

namespace {

using pendra::MapDescription;
using pendra::MapKind;
using pendra::PhaseEncoding;
using pendra::SeriesAcquisition;
using pendra_test::ScratchDirectory;

// The flag marks the reversed polarity, which is printed as a minus sign after the axis, as in j-.
const PhaseEncoding kJ{'j', false}, kJMinus{'j', true}, kI{'i', false};

// Takes the extents from the pair. The copy does not check the length, so the values must number
// exactly nx x ny x nz.
Volume<float> volumeOf(const std::vector<float>& values, const phantom::Pair& pair) {
    Volume<float> volume(pair.nx, pair.ny, pair.nz);
    std::copy(values.begin(), values.end(), volume.data());
    return volume;
}

// A flat copy in memory order, the form in which pendra::correlation takes the image, the
// reference and the mask.
std::vector<float> valuesOf(const Volume<float>& volume) {
    return std::vector<float>(volume.data(), volume.data() + volume.size());
}

// Calls differ only in the largest displacement, and the noise is zero, so two phantoms can be
// compared voxel by voxel and any difference comes from the distortion. A displacement of 0 gives
// the undistorted object.
phantom::Pair phantomWithLargest(float displacement) {
    phantom::Options options;
    options.nx = 40;
    options.ny = 48;
    options.nz = 12;
    options.noiseLevel = 0.0f;
    options.maxDisplacement = displacement;
    return phantom::makePair(options);
}

// Builds the description of a series in memory, without any file. What is given gets a source text
// and what is missing gets a reason, and the refusal messages quote these texts word for word.
SeriesAcquisition series(const std::string& path, std::optional<PhaseEncoding> encoding,
                         std::optional<double> readoutTime) {
    SeriesAcquisition acquisition;
    acquisition.path = path;
    acquisition.encoding = encoding;
    if (encoding) {
        // The axis is set only together with the encoding. The sidecar name is the path cut at its
        // first dot, so bold.nii.gz gives bold.json; a path with an earlier dot would be cut too
        // soon.
        acquisition.axis = encoding->axis;
        acquisition.encodingSource = "PhaseEncodingDirection " + pendra::toString(*encoding) +
                                     " in " + path.substr(0, path.find('.')) + ".json";
    } else {
        acquisition.encodingUnknown =
            "it has no sidecar " + path.substr(0, path.find('.')) + ".json";
    }
    if (readoutTime) {
        acquisition.readoutTime = pendra::ReadoutTime{
            *readoutTime, path.substr(0, path.find('.')) + ".json", "TotalReadoutTime"};
    } else {
        acquisition.readoutTimeUnknown =
            "it has no sidecar " + path.substr(0, path.find('.')) + ".json";
    }
    return acquisition;
}

// A field in Hz has no readout time or polarity of its own; those come from the series. Passing no
// axis describes a field whose axis is not stated, which the tests use to get past the comparison
// of axes.
MapDescription field(std::optional<char> axis = 'j') {
    MapDescription map;
    map.path = "fmap.nii.gz";
    map.sidecarPath = "fmap.json";
    map.kind = MapKind::FieldInHz;
    map.axis = axis;
    return map;
}

// A map in voxels is tied to one polarity and, when given, one readout time, so it carries both
// for the comparison with the series.
MapDescription voxelMap(PhaseEncoding encoding, std::optional<double> readoutTime) {
    MapDescription map;
    map.path = "up_vdm.nii.gz";
    map.sidecarPath = "up_vdm.json";
    map.kind = MapKind::VoxelsWithSidecar;
    map.encoding = encoding;
    map.axis = encoding.axis;
    map.readoutTime = readoutTime;
    return map;
}

// The field of a phantom acquired with a readout time of 0.05 s (largest
// displacement 2 voxels) corrects series acquired through the same field
// with either polarity and with 0.05 s or 0.08 s: the series' map is the
// true displacement of its own acquisition, and the corrected series is the
// undistorted object.
TEST(SeriesMap, FromAFieldFitsEitherPolarityAndAnyReadoutTimeOfTheForwardModel) {
    const double pairTime = 0.05;
    const phantom::Pair pair = phantomWithLargest(2.0f);
    // The reference for the corrected images: with no displacement, its ap image shows the object
    // as it is.
    const phantom::Pair undistorted = phantomWithLargest(0.0f);
    Volume<float> hertz = volumeOf(pair.displacement, pair);
    for (int i = 0; i < hertz.size(); ++i) {
        // Displacement in voxels is the field in Hz times the readout time in seconds, so dividing
        // by the time gives the field: 2 voxels / 0.05 s = 40 Hz at the largest.
        hertz.data()[i] = static_cast<float>(hertz.data()[i] / pairTime);
    }
    struct Case {
        PhaseEncoding encoding;
        double readoutTime;
    };
    for (const Case& c :
         {Case{kJ, 0.05}, Case{kJMinus, 0.05}, Case{kJ, 0.08}, Case{kJMinus, 0.08}}) {
        SCOPED_TRACE(pendra::toString(c.encoding) + " at " + std::to_string(c.readoutTime));
        // The same field displaces further with a longer readout: at 0.08 s the largest
        // displacement is 2 x 0.08 / 0.05 = 3.2 voxels.
        const phantom::Pair acquired =
            phantomWithLargest(static_cast<float>(2.0 * c.readoutTime / pairTime));
        // The pa image is the one distorted with reversed polarity, which matches the negative
        // sign expected of the map below.
        const Volume<float> image = volumeOf(c.encoding.reversed ? acquired.pa : acquired.ap, pair);
        const pendra::SeriesCorrection correction =
            pendra::correctionFor(field(), hertz, series("bold.nii.gz", c.encoding, c.readoutTime));
        EXPECT_EQ(correction.axis, 'j');
        const float sign = c.encoding.reversed ? -1.0f : 1.0f;
        for (int i = 0; i < correction.map.size(); ++i) {
            // The tolerance covers float rounding on the way from voxels to Hz and back. The fatal
            // check stops at the first wrong voxel instead of reporting thousands.
            ASSERT_NEAR(correction.map.data()[i], sign * acquired.displacement[i], 1e-5f) << i;
        }
        Volume<float> corrected(image.dimensions());
        // The image is resampled with the map first and then multiplied by the Jacobian of the
        // same map, which makes up for the intensity changed by stretching and compression.
        // Without that second step the shape would fit but the brightness would not.
        applyVdmYSpline<float>(corrected, image, correction.map, false);
        multiplyByJacobian(corrected, correction.map, false);
        // The correlation before the correction is needed too: a high value afterwards proves
        // little unless it is also better than that of the distorted image.
        const double before = pendra::correlation(valuesOf(image), undistorted.ap, pair.mask);
        const double after = pendra::correlation(valuesOf(corrected), undistorted.ap, pair.mask);
        EXPECT_GE(after, 0.98) << "before " << before;
        EXPECT_GT(after, before);
    }
}

TEST(SeriesMap, RefusesAMapThatDoesNotFitTheSeriesSayingWhatDiffers) {
    // Half a voxel is far below the 8 voxels of the image, so no case is refused for the size of
    // its displacements and the message shows the mismatch the case is about.
    const Volume<float> values(8, 8, 2, 0.5f);
    struct Case {
        MapDescription map;
        SeriesAcquisition series;
        std::string message;
    };
    // Each entry fits the series in all but the point it tests, or leaves out what the map needs:
    // another axis, the opposite polarity, another readout time, then an unknown encoding or
    // readout time. The texts are compared whole, so a change of wording in the program has to be
    // made here as well.
    const Case cases[] = {
        {field('j'), series("dwi.nii.gz", kI, 0.05),
         "fmap.nii.gz is a field estimated along j (PhaseEncodingAxis in fmap.json), but "
         "dwi.nii.gz is phase encoded along i (PhaseEncodingDirection i in dwi.json): a series "
         "along another axis needs a field estimated from a pair along that axis"},
        {voxelMap(kJ, 0.05), series("dwi.nii.gz", kI, 0.05),
         "up_vdm.nii.gz corrects along j (PhaseEncodingDirection j in up_vdm.json), but "
         "dwi.nii.gz is phase encoded along i (PhaseEncodingDirection i in dwi.json): a map in "
         "voxels corrects series along its own axis only"},
        {voxelMap(kJ, 0.05), series("dwi.nii.gz", kJMinus, 0.05),
         "up_vdm.nii.gz corrects series with phase encoding j (up_vdm.json), but dwi.nii.gz has "
         "j- (PhaseEncodingDirection j- in dwi.json): correct it with the field map in Hz of the "
         "same estimate instead (FIRST_fieldmap.nii.gz, written when the total readout time is "
         "known), which fits either polarity and any readout time"},
        {voxelMap(kJ, 0.05), series("bold.nii.gz", kJ, 0.1),
         "up_vdm.nii.gz was made for a total readout time of 0.05 s (up_vdm.json), but "
         "bold.nii.gz has 0.1 s (bold.json (TotalReadoutTime)): correct it with the field map in "
         "Hz of the same estimate instead (FIRST_fieldmap.nii.gz, written when the total readout "
         "time is known), which fits either polarity and any readout time"},
        {field('j'), series("bold.nii.gz", std::nullopt, 0.05),
         "fmap.nii.gz is a field map in Hz and needs the phase encoding of bold.nii.gz, which is "
         "unknown: it has no sidecar bold.json; give --pe i, i-, j or j-"},
        {voxelMap(kJ, std::nullopt), series("bold.nii.gz", std::nullopt, std::nullopt),
         "up_vdm.nii.gz corrects series with phase encoding j only (up_vdm.json), and the phase "
         "encoding of bold.nii.gz is unknown: it has no sidecar bold.json; give --pe i, i-, j or "
         "j-"},
        {field(std::nullopt), series("bold.nii.gz", kJ, std::nullopt),
         "fmap.nii.gz is a field map in Hz, and the total readout time of bold.nii.gz is "
         "unknown: it has no sidecar bold.json; give --readout-time SECONDS"},
    };
    for (const Case& c : cases) {
        try {
            pendra::correctionFor(c.map, values, c.series);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const pendra::MapMismatch& refusal) {
            // One side is a std::string, so this compares the text; where both sides are C
            // strings, as further down, EXPECT_STREQ is needed to avoid comparing pointers.
            EXPECT_EQ(refusal.what(), c.message);
        }
    }
    // A field in Hz taken for a map in voxels moves voxels further than the
    // image is long.
    MapDescription unlabelled;
    // Only the two paths are set. The kind keeps its default, and the map is then treated as one
    // in voxels.
    unlabelled.path = "fmap.nii.gz";
    unlabelled.sidecarPath = "fmap.json";
    try {
        // The values are negative, so the limit has to apply to the magnitude: -120 is reported as
        // up to 120 voxels, against 8 along j.
        pendra::correctionFor(unlabelled, Volume<float>(8, 8, 2, -120.0f),
                              series("bold.nii.gz", kJ, 0.05));
        ADD_FAILURE() << "a field in Hz was taken for a map in voxels";
    } catch (const pendra::MapMismatch& refusal) {
        EXPECT_STREQ(refusal.what(),
                     "fmap.nii.gz holds displacements of up to 120 voxels, but bold.nii.gz has 8 "
                     "voxels along j: if it is a field map in Hz, give it the sidecar fmap.json "
                     "with \"Units\": \"Hz\"");
    }
}

// A map held in memory has no sidecar file: the message names none, and the
// field description of Pendra's own field maps makes it a field.
TEST(SeriesMap, AMapInMemoryIsAFieldByItsDescriptionAndNamesNoSidecarFile) {
    // Without a sidecar the description decides the kind: the constant of the field maps gives
    // FieldInHz, and the other text gives a map in voxels.
    const MapDescription field =
        pendra::describeMap("map", std::nullopt, pendra::kFieldDescription);
    EXPECT_EQ(field.kind, MapKind::FieldInHz);
    const MapDescription voxels =
        pendra::describeMap("map", std::nullopt, "Pendra VDM, voxels along j");
    EXPECT_EQ(voxels.kind, MapKind::VoxelsWithoutSidecar);
    try {
        // The 300 voxels exceed the 8 along j, as in the test above, but the advice has to differ
        // because there is no sidecar path to name.
        pendra::correctionFor(voxels, Volume<float>(8, 8, 2, 300.0f),
                              series("bold.nii.gz", kJ, 0.05));
        ADD_FAILURE() << "a field in Hz was taken for a map in voxels";
    } catch (const pendra::MapMismatch& refusal) {
        EXPECT_STREQ(refusal.what(),
                     "map holds displacements of up to 300 voxels, but bold.nii.gz has 8 voxels "
                     "along j: if it is a field map in Hz, give it as a NIfTI file whose "
                     "sidecar gives \"Units\": \"Hz\"");
    }
}

TEST(SeriesMap, AMapInVoxelsFitsItsOwnPhaseEncodingAndReadoutTime) {
    const Volume<float> values(8, 8, 2, 0.5f);
    // The readout times differ by 0.00001 s and still count as equal, so values rounded in a
    // sidecar are not refused; 0.05 against 0.1 is refused in the test above. The map comes back
    // unchanged at 0.5.
    EXPECT_EQ(pendra::correctionFor(voxelMap(kJ, 0.05), values, series("a.nii", kJ, 0.05001))
                  .map.at(1, 1, 1),
              0.5f);
    // An unknown readout time of the series is no obstacle for a map in voxels, whereas a field in
    // Hz cannot be converted without one.
    EXPECT_EQ(
        pendra::correctionFor(voxelMap(kJ, 0.05), values, series("a.nii", kJ, std::nullopt)).axis,
        'j');
    // A map that states neither encoding nor axis has nothing to contradict the series, so the
    // correction takes the axis of the series, here i.
    MapDescription unlabelled;
    unlabelled.path = "old_vdm.map";
    EXPECT_EQ(pendra::correctionFor(unlabelled, values, series("a.nii", kI, std::nullopt)).axis,
              'i');
}

TEST(ReadoutTime, ComesFromEachBidsFormTheTotalReadoutTimeFirst) {
    struct Case {
        std::string json;
        // Stands in for ReconMatrixPE when the sidecar lacks it; 0 means the number is unknown,
        // and echo spacing alone then gives no time.
        int voxelsAlongPhaseEncoding;
        std::optional<double> seconds;
        std::string form;
    };
    // The order of preference shows in the numbers. In the first case the echo spacing would give
    // 0.001 x 63 = 0.063, but the stated 0.05 wins. In the second, 0.0005 x (81 - 1) = 0.04 uses
    // ReconMatrixPE and not the 64 voxels, which would give 0.0315. Bandwidth gives 99 / (20 x
    // 100) = 0.0495 and is used only without an echo spacing.
    const Case cases[] = {
        {R"({"TotalReadoutTime": 0.05, "EffectiveEchoSpacing": 0.001, "ReconMatrixPE": 64})", 64,
         0.05, "TotalReadoutTime"},
        {R"({"EffectiveEchoSpacing": 0.0005, "ReconMatrixPE": 81})", 64, 0.04,
         "EffectiveEchoSpacing x (ReconMatrixPE - 1)"},
        {R"({"EffectiveEchoSpacing": 0.0005})", 81, 0.04,
         "EffectiveEchoSpacing x (81 - 1), 81 being the image's voxels along its phase-encoding "
         "axis"},
        {R"({"BandwidthPerPixelPhaseEncode": 20.0, "ReconMatrixPE": 100})", 64, 0.0495,
         "(ReconMatrixPE - 1) / (BandwidthPerPixelPhaseEncode x ReconMatrixPE)"},
        {R"({"EffectiveEchoSpacing": 0.0005, "BandwidthPerPixelPhaseEncode": 20.0})", 81, 0.04,
         "EffectiveEchoSpacing x (81 - 1), 81 being the image's voxels along its phase-encoding "
         "axis"},
        {R"({"EffectiveEchoSpacing": 0.0005})", 0, std::nullopt, ""},
        {R"({"PhaseEncodingDirection": "j"})", 64, std::nullopt, ""},
    };
    ScratchDirectory folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Every case overwrites the same run.json, so the sidecar has to be read again each time.
        const std::string path = pendra_test::writeFile(folder / "run.json", c.json);
        const std::optional<pendra::Sidecar> sidecar = pendra::readSidecar(path);
        ASSERT_TRUE(sidecar);
        const std::optional<pendra::ReadoutTime> time =
            pendra::readoutTimeOf(*sidecar, c.voxelsAlongPhaseEncoding);
        // Fatal, because the block below dereferences the expected seconds whenever a time was
        // found.
        ASSERT_EQ(time.has_value(), c.seconds.has_value());
        if (time) {
            EXPECT_NEAR(time->seconds, *c.seconds, 1e-12);
            EXPECT_EQ(time->sourceText(), path + " (" + c.form + ")");
        }
    }
    // An empty sidecar and a missing one give different reasons: the first lists the fields that
    // were looked for, the second names the file that was expected.
    const std::string path = pendra_test::writeFile(folder / "run.json", "{}");
    EXPECT_EQ(pendra::noReadoutTimeReason(folder / "run.nii.gz", pendra::readSidecar(path)),
              "its sidecar " + path +
                  " gives none of TotalReadoutTime, EffectiveEchoSpacing, "
                  "BandwidthPerPixelPhaseEncode");
    EXPECT_EQ(pendra::noReadoutTimeReason(folder / "other.nii", std::nullopt),
              "it has no sidecar " + (folder / "other.json"));
}

// The axis of the sidecar against the phase dimension of the header's
// dim_info: a disagreement is refused unless --pe settles it, and --pe
// overrides the sidecar.
TEST(SeriesAcquisition, CrossChecksTheAxisWithTheHeadersDimInfo) {
    ScratchDirectory folder;
    // The image is never created. Its path only appears in the message, and the axis from its
    // header is passed in directly.
    const std::string image = folder / "bold.nii.gz";
    const std::string sidecarPath =
        pendra_test::writeFile(folder / "bold.json", R"({"PhaseEncodingDirection": "i-"})");
    const std::optional<pendra::Sidecar> sidecar = pendra::readSidecar(sidecarPath);
    const glm::ivec3 extents(40, 48, 12);
    struct Case {
        std::optional<char> headerAxis;
        std::optional<PhaseEncoding> stated;
        std::optional<PhaseEncoding> expected;  // none: refused
    };
    // The sidecar says i- throughout. A header without an axis or with i agrees with it, and a
    // header with j is refused unless a direction is stated; that direction is then used, whether
    // it repeats the sidecar or contradicts it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, PhaseEncoding{'i', true}},
        {'i', std::nullopt, PhaseEncoding{'i', true}},
        {'j', std::nullopt, std::nullopt},
        {'j', PhaseEncoding{'i', true}, PhaseEncoding{'i', true}},
        // An explicit --pe overrides the sidecar, with or without the header.
        {'j', kJ, kJ},
        {std::nullopt, kJMinus, kJMinus},
    };
    for (const Case& c : cases) {
        try {
            const SeriesAcquisition acquisition =
                pendra::describeSeries(image, sidecar, c.headerAxis, extents, {c.stated, 0.05});
            // An accepted case must have an expected encoding, and the handler makes the opposite
            // check, so neither a missing nor an unwanted refusal passes unnoticed.
            ASSERT_TRUE(c.expected) << "accepted";
            EXPECT_EQ(acquisition.encoding, c.expected);
        } catch (const pendra::MapMismatch& refusal) {
            ASSERT_FALSE(c.expected) << refusal.what();
            EXPECT_EQ(refusal.what(),
                      sidecarPath + " gives PhaseEncodingDirection i-, but the NIfTI header of " +
                          image +
                          " gives j as its phase-encoding axis (dim_info): give --pe with the "
                          "direction that is right");
        }
    }
    // Without a sidecar the header's axis is known, its polarity not.
    const SeriesAcquisition fromHeader =
        pendra::describeSeries(folder / "plain.nii", std::nullopt, 'i', extents, {});
    // dim_info names an axis but no direction along it, so the encoding has to stay empty instead
    // of assuming a polarity.
    EXPECT_EQ(fromHeader.axis, 'i');
    EXPECT_FALSE(fromHeader.encoding);
    // The argument is the number of the phase dimension, already taken out of dim_info: 0 means
    // not stated and 2 means j. In the packed byte, where the phase dimension occupies bits 2 and
    // 3, j would be 8.
    EXPECT_EQ(pendra::dimInfoAxis(0), std::nullopt);
    EXPECT_EQ(pendra::dimInfoAxis(2), 'j');
}

}  // namespace
