// The estimate task's switches "use_motion" and "all_volumes" through the built
// plug-in: absent or 0 they change nothing; on, the head motion is estimated
// and written beside the maps, every usable volume is averaged, and a map
// that cannot be trusted says so in a message box after the maps are saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "phantom.h"
#include "phantom_files.h"
#include "plugin_fixture.h"
#include "task_fixture.h"

namespace {

using pendra_test::PluginTest;
using pendra_test::ScratchDirectory;

// A small phantom pair of three volumes per project; the PA head moved.
pendra::PhantomFiles writeMovedPhantom(const ScratchDirectory& dir) {
    std::vector<phantom::Pair> volumes;
    for (std::uint32_t t = 0; t < 3; ++t) {
        phantom::Options options;
        options.nx = 40;
        options.ny = 40;
        options.nz = 24;
        options.maxDisplacement = 2.0f;
        options.supersampling = 2;
        options.seed = 1 + t;
        options.paMotion.translation[0] = 2.0f;
        options.paMotion.rotation[1] = 1.5f;
        volumes.push_back(phantom::makePair(options));
    }
    return pendra::writePhantom(dir.path().string(), volumes, pendra::ProjectKind::Fmr,
                                pendra::SampleType::Float32);
}

class MotionSwitchesTest : public PluginTest {
  protected:
    // The full estimate with the Jacobian, NCC, the derivatives saved; the
    // switches set only when given.
    static void run(const pendra::PhantomFiles& files, int useMotion, int allVolumes,
                    bool setSwitches) {
        talvern::setDocumentExtents(40, 40, 24);
        talvern::setStringParameter("file0", files.ap);
        talvern::setStringParameter("file1", files.pa);
        talvern::setIntParameter("use_jacobian", 1);
        talvern::setIntParameter("save_derivative", 1);
        if (setSwitches) {
            talvern::setIntParameter("use_motion", useMotion);
            talvern::setIntParameter("all_volumes", allVolumes);
        }
        talvern::PluginInstance plugin = readyPlugin();
        EXPECT_TRUE(plugin.execute("estimate"));
    }

    static std::string fileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Everything the task leaves: the log (without the processor time) and
    // the bytes of every map file.
    static std::vector<std::string> outcome(const ScratchDirectory& dir) {
        std::vector<std::string> result;
        for (const std::string& text : pendra_test::logTexts()) {
            result.push_back(text.rfind("\nTime taken: ", 0) == 0 ? "time" : text);
        }
        for (const char* name :
             {"ap_vdm.map", "pa_vdm.map", "ap_vdmderiv.map", "pa_vdmderiv.map"}) {
            result.push_back(fileText(dir.file(name)));
        }
        return result;
    }
};

TEST_F(MotionSwitchesTest, BothSwitchesAbsentOrZeroGiveTheSameLogAndFiles) {
    ScratchDirectory dir;
    const pendra::PhantomFiles files = writeMovedPhantom(dir);
    run(files, 0, 0, false);
    const std::vector<std::string> absent = outcome(dir);
    talvern::resetHost();
    run(files, 0, 0, true);
    EXPECT_EQ(outcome(dir), absent);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pa_motion.json")));
    EXPECT_TRUE(pendra_test::boxTexts().empty());
    for (const std::string& text : pendra_test::logTexts()) {
        EXPECT_EQ(text.find("Head motion"), std::string::npos) << text;
        EXPECT_EQ(text.find("Agreement"), std::string::npos) << text;
    }
}

TEST_F(MotionSwitchesTest, WithBothTheMotionIsFoundWrittenAndTheVolumesAveraged) {
    ScratchDirectory dir;
    const pendra::PhantomFiles files = writeMovedPhantom(dir);
    run(files, 1, 1, true);
    EXPECT_TRUE(pendra_test::boxTexts().empty());
    const std::vector<std::string> log = pendra_test::logTexts();
    EXPECT_THAT(log,
                testing::Contains("Averaged 3 volumes of " + files.ap + ", aligned to volume 0."));
    EXPECT_THAT(log,
                testing::Contains("Averaged 3 volumes of " + files.pa + ", aligned to volume 0."));
    const std::string motionStart =
        "Head motion of " + files.pa + " relative to " + files.ap + ": translation ";
    const auto motionLine = std::find_if(log.begin(), log.end(), [&](const std::string& text) {
        return text.rfind(motionStart, 0) == 0;
    });
    ASSERT_NE(motionLine, log.end());
    // The phantom's head moved by 2 mm along x and 1.5 degrees about y.
    EXPECT_NEAR(std::stod(motionLine->substr(motionStart.size())), 2.0, 0.25) << *motionLine;
    EXPECT_THAT(log,
                testing::Contains(testing::StartsWith("Agreement of the corrected pair: NCC 0.9")));
    for (const std::string& text : log) {
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    }
    const std::string motion = fileText(dir.file("pa_motion.json"));
    EXPECT_THAT(motion, testing::HasSubstr("\"TranslationMillimetres\": ["));
    EXPECT_THAT(motion, testing::HasSubstr("\"RotationDegrees\": ["));
    EXPECT_THAT(motion, testing::HasSubstr("\"MovedImage\": \"" + files.pa + "\""));
    // The PA map is the field of the moved head on its own grid, no longer
    // the AP map negated.
    const talvern::Map first = talvern::loadMapFile(dir.file("ap_vdm.map"));
    const talvern::Map second = talvern::loadMapFile(dir.file("pa_vdm.map"));
    int negated = 0;
    for (std::size_t i = 0; i < first.values.size(); ++i) {
        negated += second.values[i] == -first.values[i] ? 1 : 0;
    }
    EXPECT_LT(negated, static_cast<int>(first.values.size()) / 2);
}

TEST_F(MotionSwitchesTest, AnUnreliableMapIsSavedAndThenShownInAWarningBox) {
    ScratchDirectory dir;
    const pendra::PhantomFiles files = writeMovedPhantom(dir);
    // The PA project replaced by a featureless one of the same extents.
    std::vector<phantom::Pair> flat(1, phantom::Pair{});
    {
        phantom::Options options;
        options.nx = 40;
        options.ny = 40;
        options.nz = 24;
        options.maxDisplacement = 0.0f;
        options.noiseLevel = 0.3f;
        flat[0] = phantom::makePair(options);
        for (float& value : flat[0].pa) {
            value = 0.25f * value;
        }
    }
    ScratchDirectory other;
    const pendra::PhantomFiles noise = pendra::writePhantom(
        other.path().string(), flat, pendra::ProjectKind::Fmr, pendra::SampleType::Float32);
    pendra::PhantomFiles mixed = files;
    mixed.pa = noise.pa;
    run(mixed, 1, 0, true);
    const std::vector<std::string> boxes = pendra_test::boxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0],
                testing::StartsWith("Warning: The voxel displacement map is unreliable: "));
    EXPECT_THAT(boxes[0], testing::EndsWith(" The maps were saved so that they can be inspected."));
    EXPECT_TRUE(std::filesystem::exists(dir.file("ap_vdm.map")));
    EXPECT_TRUE(std::filesystem::exists(other.file("pa_vdm.map")));
    EXPECT_THAT(pendra_test::logTexts(), testing::Contains("Done."));
}

}  // namespace
