// The image of a project that the estimate compares: unusable volumes (blank,
// NaN, constant, far from the others) left out or refused with their names,
// and the robust average of the usable ones.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MKLBridge.h"
#include "TNKTLog.h"
#include "estimatequality.h"
#include "pairvolumes.h"
#include "phantom.h"
#include "volumeaverage.h"

namespace {

// Feeds averagedVolume, usableVolume, robustMean and the motion report small synthetic inputs and
// checks the voxels and the texts that come back. The logger calls a plain function, so capture
// appends each line to the one list that messages() holds, and the fixture empties that list
// before each test. Phantom heads that differ only in their noise serve as good volumes; blank,
// constant, mostlyNaN and unrelated make bad ones of the same dimensions. Refusals are read from
// the text of UnusableVolumeError instead of the log.
std::vector<std::string>& messages() {
    static std::vector<std::string> texts;
    return texts;
}

// Copies the characters into a std::string, so the list does not depend on the caller's buffer
// after the call.
void capture(char* text) {
    messages().emplace_back(text);
}

const glm::dvec3 kVoxel(2.5, 2.5, 2.5);

// A small phantom image: the same head with its own noise per seed.
Volume<float> head(std::uint32_t seed, float noise = 0.02f) {
    phantom::Options options;
    options.nx = 32;
    options.ny = 32;
    options.nz = 20;
    options.maxDisplacement = 1.0f;
    // A fraction of the brightest tissue value, 1200: the default 0.02 gives noise of sigma 24,
    // and 0.08 gives 96.
    options.noiseLevel = noise;
    options.seed = seed;
    const phantom::Pair pair = phantom::makePair(options);
    Volume<float> volume(options.nx, options.ny, options.nz);
    volume.copyData(pair.ap.data());
    return volume;
}

// The first three quarters in memory order: of 32 * 32 * 20 = 20480 voxels 15360 become NaN, which
// is slices 0 to 14, and the last five slices keep the head.
Volume<float> mostlyNaN(const Volume<float>& like) {
    Volume<float> volume = like;
    for (int i = 0; i < volume.size() * 3 / 4; ++i) {
        volume.data()[i] = std::numeric_limits<float>::quiet_NaN();
    }
    return volume;
}

// Noise of the head's level without the head.
Volume<float> unrelated(const Volume<float>& like) {
    Volume<float> volume(like.dimensions());
    unsigned state = 12345u;
    for (int i = 0; i < volume.size(); ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same in every run. The
        // value below is taken from the upper bits, as the low bits of such a generator repeat
        // after short periods.
        state = state * 1103515245u + 12345u;
        volume.data()[i] = static_cast<float>((state >> 16) % 1000u);
    }
    return volume;
}

class PairVolumesTest : public testing::Test {
  protected:
    // Runs once per suite, and again for LeftOutTest, which inherits it.
    static void SetUpTestSuite() { ASSERT_TRUE(InitMKLAccess()); }
    void SetUp() override { messages().clear(); }
    TNKTLog log{capture};
};

struct LeftOutCase {
    const char* name;
    int bad;  // index of the bad volume among three
    Volume<float> (*make)(const Volume<float>& like);
    const char* line;  // the log line that names it
};
// GoogleTest prints a parameter through this operator; without it the struct would appear as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const LeftOutCase& c) {
    return out << c.name;
}

Volume<float> blank(const Volume<float>& like) {
    return Volume<float>(like.dimensions(), 0.0f);
}
// 250 and not 0, because a volume of zeros is expected to be reported as blank.
Volume<float> constant(const Volume<float>& like) {
    return Volume<float>(like.dimensions(), 250.0f);
}

class LeftOutTest : public PairVolumesTest, public testing::WithParamInterface<LeftOutCase> {};

TEST_P(LeftOutTest, TheBadVolumeIsLeftOutAndNamed) {
    const LeftOutCase& c = GetParam();
    std::vector<Volume<float>> volumes = {head(1), head(2), head(3)};
    volumes[c.bad] = c.make(volumes[c.bad == 0 ? 1 : 0]);
    const Volume<float> average = averagedVolume(volumes, 0, kVoxel, "run.fmr", log);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0], c.line);
    // Volume 0 is the one asked for in the call. When it is the bad one, volume 1 must take its
    // place; a bad volume 1 or 2 leaves the reference at 0.
    const int reference = c.bad == 0 ? 1 : 0;
    EXPECT_EQ(messages()[1], "Averaged 2 volumes of run.fmr, aligned to volume " +
                                 std::to_string(reference) + ".");
    // A NaN that entered a sum would show up here. ASSERT ends the test at the first such voxel
    // instead of reporting thousands.
    for (int i = 0; i < average.size(); ++i) {
        ASSERT_TRUE(std::isfinite(average.data()[i])) << i;
    }
}

// Each kind of bad volume sits at another index, so the first, middle and last places are covered.
INSTANTIATE_TEST_SUITE_P(
    Problems, LeftOutTest,
    testing::Values(LeftOutCase{"Blank", 0, blank, "Left out volume 0 of run.fmr: blank."},
                    LeftOutCase{"Constant", 1, constant, "Left out volume 1 of run.fmr: constant."},
                    LeftOutCase{"MostlyNaN", 2, mostlyNaN,
                                "Left out volume 2 of run.fmr: mostly NaN."}),
    [](const testing::TestParamInfo<LeftOutCase>& info) { return std::string(info.param.name); });

TEST_F(PairVolumesTest, AVolumeFarFromTheOthersIsLeftOutWithItsCorrelation) {
    std::vector<Volume<float>> volumes = {head(1), head(2), head(3)};
    volumes[2] = unrelated(volumes[0]);
    averagedVolume(volumes, 0, kVoxel, "run.fmr", log);
    ASSERT_EQ(messages().size(), 2u);
    // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
    // value of the correlation open.
    EXPECT_EQ(
        messages()[0].rfind("Left out volume 2 of run.fmr: far from the other volumes (NCC ", 0),
        0u)
        << messages()[0];
}

TEST_F(PairVolumesTest, AProjectWithoutAUsableVolumeIsRefusedWithEveryVolumeNamed) {
    const Volume<float> like = head(1);
    const std::vector<Volume<float>> volumes = {blank(like), constant(like), mostlyNaN(like)};
    try {
        averagedVolume(volumes, 1, kVoxel, "run.fmr", log);
        FAIL() << "no refusal";
    } catch (const UnusableVolumeError& error) {
        EXPECT_STREQ(error.what(),
                     "Cannot use any volume of file run.fmr: volume 0 is blank, volume 1 is "
                     "constant, volume 2 is mostly NaN.");
    }
    // The exception carries the names, so none of them may be logged as well.
    EXPECT_TRUE(messages().empty());
}

TEST_F(PairVolumesTest, AnUnusableChosenVolumeIsRefusedWithItsName) {
    const std::vector<Volume<float>> volumes = {head(1), blank(head(1))};
    // Comparing addresses shows that the caller's own element is returned, not a copy; the
    // reference is valid only as long as the vector is.
    EXPECT_EQ(&usableVolume(volumes, 0, "run.fmr"), &volumes[0]);
    try {
        usableVolume(volumes, 1, "run.fmr");
        FAIL() << "no refusal";
    } catch (const UnusableVolumeError& error) {
        EXPECT_STREQ(error.what(), "Cannot use volume 1 of file run.fmr, which is blank.");
    }
}

TEST_F(PairVolumesTest, ThreeVolumesAveragedAreCloserToTheCleanHeadThanOne) {
    const Volume<float> clean = head(1, 0.0f);
    const std::vector<Volume<float>> volumes = {head(11, 0.08f), head(12, 0.08f), head(13, 0.08f)};
    const Volume<float> average = averagedVolume(volumes, 0, kVoxel, "run.fmr", log);
    // Inside the head, where the magnitude's noise is near Gaussian.
    const auto distance = [&](const Volume<float>& image) {
        double sum = 0.0;
        int count = 0;
        for (int i = 0; i < image.size(); ++i) {
            // The clean image picks the voxels, so both distances are taken over the same set.
            if (clean.data()[i] > 200.0f) {
                const double difference = image.data()[i] - clean.data()[i];
                sum += difference * difference;
                ++count;
            }
        }
        return std::sqrt(sum / count);
    };
    // Averaging three images with independent noise brings its deviation to about 1 / sqrt(3) =
    // 0.58 of one image's; 0.75 leaves a margin above that.
    EXPECT_LT(distance(average), 0.75 * distance(volumes[0]));
}

TEST(RobustMeanTest, AValueThatOneVolumeAloneHoldsCountsLittle) {
    std::vector<Volume<float>> volumes;
    for (float value : {100.0f, 102.0f, 98.0f, 101.0f, 99.0f}) {
        volumes.emplace_back(glm::ivec3(4, 4, 4), value);
    }
    volumes[4].at(1, 1, 1) = 5000.0f;
    std::vector<const Volume<float>*> pointers;
    // Addresses are taken only once the vector is full, since emplace_back may move its elements.
    for (const Volume<float>& volume : volumes) {
        pointers.push_back(&volume);
    }
    const Volume<float> mean = robustMean(pointers);
    EXPECT_NEAR(mean.at(0, 0, 0), 100.0f, 1e-3f);
    // A plain mean would give (100 + 102 + 98 + 101 + 5000) / 5 = 1080.2 here, while the four
    // other values alone average 100.25.
    EXPECT_LT(mean.at(1, 1, 1), 110.0f);
}

TEST(MotionReportTest, TheMotionLineAndFileNameSayWhatMovedAndWhere) {
    RigidMotion motion;
    motion.translation = glm::dvec3(1.0024, 0.0, -0.0001);
    motion.rotation = glm::dvec3(0.0, 1.9871, -0.5);
    // Three decimals: 1.0024 becomes 1.002, and -0.0001 must come out as 0.000 without a minus
    // sign.
    EXPECT_EQ(motionLine(motion, "pa.fmr", "ap.fmr"),
              "Head motion of pa.fmr relative to ap.fmr: translation 1.002 0.000 0.000 mm, "
              "rotation 0.000 1.987 -0.500 degrees");
    EXPECT_EQ(motion_filename("dir/run_pa.fmr"), "dir/run_pa_motion.json");
}

}  // namespace
