// pendra's commands end to end on small phantoms: the files they write, what
// they print, and their exit status when the plug-in reports a problem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>

#include "pendra_process.h"
#include "project_files.h"
#include "similarity.h"
#include "standin_host.h"

namespace {

using pendra_test::linesOf;
using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::TemporaryDirectory;
using testing::HasSubstr;

namespace fs = std::filesystem;

const std::vector<std::string> kSmallPhantom = {"--size", "32", "32", "16", "--max-displacement",
                                                "2"};

RunResult makePhantom(const std::string& directory, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"phantom", directory};
    arguments.insert(arguments.end(), kSmallPhantom.begin(), kSmallPhantom.end());
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runPendra(arguments);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every log line carries the elapsed time: "[    0.12 s] Done."
void expectTimedLogLines(const std::string& out) {
    const std::regex timed(R"(\[ *[0-9]+\.[0-9]{2} s\] .+)");
    for (const std::string& line : linesOf(out)) {
        if (line.rfind("Wrote ", 0) == 0) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
    }
}

// ---------------------------------------------------------------------------
// phantom

struct PhantomFormatCase {
    std::string format, data, extension, dataExtension;
    int dataType, storageFormat;
    std::size_t sampleSize;
    friend std::ostream& operator<<(std::ostream& out, const PhantomFormatCase& c) {
        return out << c.format << " " << c.data;
    }
};

class PendraPhantom : public testing::TestWithParam<PhantomFormatCase> {};

TEST_P(PendraPhantom, WritesBothProjectsTheTrueMapsAndTheMask) {
    const PhantomFormatCase& c = GetParam();
    TemporaryDirectory directory;
    const auto result =
        makePhantom(directory / "pair", {"--format", c.format, "--data", c.data, "--volumes", "2"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    const std::string pair = directory / "pair";
    for (const std::string name : {"ap", "pa"}) {
        const std::string header = pair + "/" + name + c.extension;
        EXPECT_THAT(result.out, HasSubstr("Wrote " + header + "\n"));
        const auto values = pendra::ProjectHeader::read(header);
        EXPECT_EQ(values.text("Prefix:"), "\"" + name + "\"");
        EXPECT_EQ(values.integer("NrOfVolumes:"), 2);
        EXPECT_EQ(values.integer("DataType:"), c.dataType);
        EXPECT_EQ(values.integer("DataStorageFormat:"), c.storageFormat);
        EXPECT_EQ(values.text("InplaneResolutionX:"), "2.5");
        EXPECT_EQ(values.text("InplaneResolutionY:"), "2.5");
        EXPECT_EQ(values.text("SliceThickness:"), "2.5");
        EXPECT_EQ(values.text("SliceGap:"), "0");
        const auto extents = values.extents();
        ASSERT_TRUE(extents);
        EXPECT_EQ(extents->nx, 32);
        EXPECT_EQ(extents->ny, 32);
        EXPECT_EQ(extents->nz, 16);
        EXPECT_EQ(fs::file_size(pair + "/" + name + c.dataExtension),
                  2u * 32u * 32u * 16u * c.sampleSize);
    }
    const talvern::Map apMap = talvern::loadMapFile(pair + "/ap_true_vdm.map");
    const talvern::Map paMap = talvern::loadMapFile(pair + "/pa_true_vdm.map");
    const talvern::Map mask = talvern::loadMapFile(pair + "/object_mask.map");
    EXPECT_EQ(apMap.dimX, 32);
    EXPECT_EQ(apMap.dimY, 32);
    EXPECT_EQ(apMap.dimZ, 16);
    ASSERT_EQ(paMap.values.size(), apMap.values.size());
    float largest = 0.0f;
    for (std::size_t i = 0; i < apMap.values.size(); ++i) {
        ASSERT_EQ(paMap.values[i], -apMap.values[i]);
        largest = std::max(largest, std::abs(apMap.values[i]));
    }
    EXPECT_NEAR(largest, 2.0f, 1e-5f);
    std::size_t inside = 0;
    for (float value : mask.values) {
        ASSERT_TRUE(value == 0.0f || value == 1.0f);
        inside += value == 1.0f;
    }
    EXPECT_GT(inside, mask.values.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Formats, PendraPhantom,
                         testing::Values(PhantomFormatCase{"fmr", "float", ".fmr", ".stc", 2, 1, 4},
                                         PhantomFormatCase{"fmr", "int16", ".fmr", ".stc", 1, 1, 2},
                                         PhantomFormatCase{"dmr", "float", ".dmr", ".dwi", 2, 3, 4},
                                         PhantomFormatCase{"dmr", "int16", ".dmr", ".dwi", 1, 3,
                                                           2}));

TEST(PendraPhantomFiles, HoldTheSameImageAsFloatAndAsSixteenBitData) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory / "float").status, 0);
    ASSERT_EQ(makePhantom(directory / "int16", {"--data", "int16", "--format", "dmr"}).status, 0);
    pendra::Extents extents;
    const auto exact = pendra::readProjectVolume(directory / "float/ap.fmr", 0, extents);
    const auto rounded = pendra::readProjectVolume(directory / "int16/ap.dmr", 0, extents);
    ASSERT_EQ(exact.size(), rounded.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        ASSERT_EQ(rounded[i], std::round(exact[i])) << i;
    }
}

// ---------------------------------------------------------------------------
// check

TEST(PendraCheck, ReportsOkForReadableProjects) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"check", directory / "ap.fmr", directory / "pa.fmr"});
    EXPECT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    const auto lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith("] Check: OK"));
    expectTimedLogLines(result.out);
}

TEST(PendraCheck, ListsEveryProblemOnStandardErrorAndFails) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra(
        {"check", directory / "ap.fmr", directory / "notes.txt", directory / "missing.dmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, (directory / "notes.txt") + ": not an FMR or DMR file\n" +
                              (directory / "missing.dmr") + ": could not read file\n");
}

// ---------------------------------------------------------------------------
// estimate

TEST(PendraEstimate, FastEstimateWritesBothMapsAndPrintsTheTaskLog) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result =
        runPendra({"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("] Estimating voxel displacement maps...\n"));
    EXPECT_THAT(result.out, HasSubstr("] Saving voxel displacement maps to .map files...\n"));
    EXPECT_THAT(result.out, HasSubstr("] Done.\nWrote " + (directory / "ap_vdm.map") + "\nWrote " +
                                      (directory / "pa_vdm.map") + "\n"));
    expectTimedLogLines(result.out);
    const talvern::Map ap = talvern::loadMapFile(directory / "ap_vdm.map");
    const talvern::Map pa = talvern::loadMapFile(directory / "pa_vdm.map");
    EXPECT_EQ(ap.dimX, 32);
    EXPECT_EQ(ap.dimY, 32);
    EXPECT_EQ(ap.dimZ, 16);
    ASSERT_EQ(ap.values.size(), pa.values.size());
    for (std::size_t i = 0; i < ap.values.size(); ++i) {
        ASSERT_EQ(pa.values[i], -ap.values[i]);
    }
    EXPECT_FALSE(fs::exists(directory / "ap_undist.fmr"));
    EXPECT_FALSE(fs::exists(directory / "ap_vdmderiv.map"));
}

TEST(PendraEstimate, WithApplyAndDerivativeAlsoWritesCorrectedCopiesAndDerivatives) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string(), {"--format", "dmr"}).status, 0);
    const auto result = runPendra({"estimate", directory / "ap.dmr", directory / "pa.dmr", "--fast",
                                   "--apply", "--derivative"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    EXPECT_THAT(result.out, HasSubstr("] Applying voxel displacement maps...\n"));
    for (const std::string name : {"ap_vdm.map", "pa_vdm.map", "ap_vdmderiv.map", "pa_vdmderiv.map",
                                   "ap_undist.dmr", "pa_undist.dmr"}) {
        EXPECT_TRUE(fs::exists(directory / name)) << name;
        EXPECT_THAT(result.out, HasSubstr("Wrote " + (directory / name) + "\n"));
    }
    EXPECT_TRUE(fs::exists(directory / "ap_undist.dwi"));
}

// The maps of a pair whose phase encoding runs along x are estimated in the
// exchanged orientation and saved in the projects' own: the host document
// takes the projects' extents.
TEST(PendraEstimate, WithPhaseEncodingAlongXSavesMapsInTheProjectsOrientation) {
    TemporaryDirectory directory;
    ASSERT_EQ(runPendra({"phantom", directory.path().string(), "--size", "40", "32", "16",
                         "--max-displacement", "2"})
                  .status,
              0);
    const auto result =
        runPendra({"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast", "--pe-x"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    const talvern::Map map = talvern::loadMapFile(directory / "ap_vdm.map");
    EXPECT_EQ(map.dimX, 40);
    EXPECT_EQ(map.dimY, 32);
    EXPECT_EQ(map.dimZ, 16);
}

TEST(PendraEstimate, FailsWithThePluginsMessageForAMissingProject) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"estimate", directory / "nothing.fmr", directory / "pa.fmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.err,
              "Error: Failed opening for reading: " + (directory / "nothing.fmr") + "\n");
    EXPECT_FALSE(fs::exists(directory / "nothing_vdm.map"));
}

TEST(PendraEstimate, FailsWithThePluginsMessageForAVolumeThatDoesNotExist) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra(
        {"estimate", directory / "ap.fmr", directory / "pa.fmr", "--fast", "--volume-pa", "1"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "Error: Cannot use volume 1 of file " + (directory / "pa.fmr") +
                              ", which has only 1 volumes.\n");
}

TEST(PendraEstimate, FailsWhenTheProjectsDifferInSize) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory / "small").status, 0);
    ASSERT_EQ(runPendra({"phantom", directory / "large", "--size", "32", "40", "16",
                         "--max-displacement", "2"})
                  .status,
              0);
    const auto result =
        runPendra({"estimate", directory / "small/ap.fmr", directory / "large/pa.fmr", "--fast"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "Error: All datasets must have the same dimensions!\n");
}

// ---------------------------------------------------------------------------
// apply

TEST(PendraApply, WithTheTrueMapsBringsApAndPaIntoAgreement) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto ap = runPendra({"apply", directory / "ap_true_vdm.map", directory / "ap.fmr"});
    const auto pa = runPendra({"apply", directory / "pa_true_vdm.map", directory / "pa.fmr"});
    ASSERT_EQ(ap.status, 0) << testing::PrintToString(ap);
    ASSERT_EQ(pa.status, 0) << testing::PrintToString(pa);
    EXPECT_THAT(ap.out, HasSubstr("] Loading VDM...\n"));
    EXPECT_THAT(ap.out, HasSubstr("] Applying VDM...\n"));
    EXPECT_THAT(ap.out, HasSubstr("] Done.\nWrote " + (directory / "ap_undist.fmr") + "\n"));
    expectTimedLogLines(ap.out);

    const talvern::Map mask = talvern::loadMapFile(directory / "object_mask.map");
    std::vector<std::uint8_t> inside;
    for (float value : mask.values) {
        inside.push_back(value > 0.5f);
    }
    pendra::Extents extents;
    const auto before =
        pendra::rmsDifference(pendra::readProjectVolume(directory / "ap.fmr", 0, extents),
                              pendra::readProjectVolume(directory / "pa.fmr", 0, extents), inside);
    const auto after = pendra::rmsDifference(
        pendra::readProjectVolume(directory / "ap_undist.fmr", 0, extents),
        pendra::readProjectVolume(directory / "pa_undist.fmr", 0, extents), inside);
    // Only the shift is undone, not the stretch's intensity change, so the
    // agreement is far from perfect.
    EXPECT_LT(after, 0.9 * before);
}

// By default apply multiplies the copies by the Jacobian of the map, which
// also undoes the stretch's intensity change: with the true maps AP and PA
// then agree much better than resampled only (--no-jacobian).
TEST(PendraApply, WithTheJacobianByDefaultTheTrueMapsAlsoUndoTheIntensityChange) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const talvern::Map mask = talvern::loadMapFile(directory / "object_mask.map");
    std::vector<std::uint8_t> inside;
    for (float value : mask.values) {
        inside.push_back(value > 0.5f);
    }
    std::vector<double> differences;
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-jacobian"}}) {
        for (const std::string name : {"ap", "pa"}) {
            std::vector<std::string> arguments = {"apply", directory / (name + "_true_vdm.map"),
                                                  directory / (name + ".fmr")};
            arguments.insert(arguments.end(), option.begin(), option.end());
            const auto result = runPendra(arguments);
            ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
        }
        pendra::Extents extents;
        differences.push_back(pendra::rmsDifference(
            pendra::readProjectVolume(directory / "ap_undist.fmr", 0, extents),
            pendra::readProjectVolume(directory / "pa_undist.fmr", 0, extents), inside));
    }
    EXPECT_LT(differences[0], 0.5 * differences[1])
        << "RMS difference of the copies: with the Jacobian " << differences[0] << ", without "
        << differences[1];
}

TEST(PendraApply, CorrectsListsLongerThanTheHostPassesAtOnce) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    // Headers that share ap.stc, with names long enough that the list of all
    // of them exceeds the host's 511 bytes.
    const std::string header = readFile(directory / "ap.fmr");
    std::vector<std::string> arguments = {"apply", directory / "ap_true_vdm.map"};
    for (int i = 0; i < 12; ++i) {
        const std::string path =
            directory / ("run_with_a_rather_long_name_number_" + std::to_string(i) + ".fmr");
        writeText(path, header);
        arguments.push_back(path);
    }
    const auto result = runPendra(arguments);
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(fs::exists(directory / ("run_with_a_rather_long_name_number_" +
                                            std::to_string(i) + "_undist.fmr")))
            << i;
    }
}

TEST(PendraApply, FailsOnAFileThatIsNotAMap) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    writeText(directory / "bad_vdm.map", "this is not a map");
    const auto result = runPendra({"apply", directory / "bad_vdm.map", directory / "ap.fmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    const auto lines = linesOf(result.err);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith("Talvern KT: cannot load map file \"" +
                                              (directory / "bad_vdm.map") + "\""));
    EXPECT_FALSE(fs::exists(directory / "ap_undist.fmr"));
}

TEST(PendraApply, FailsOnAMissingMap) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"apply", directory / "none_vdm.map", directory / "ap.fmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_THAT(result.err, HasSubstr("cannot load map file \"" + (directory / "none_vdm.map")));
}

TEST(PendraApply, FailsOnAProjectOfOtherExtentsThanTheMap) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory / "small").status, 0);
    ASSERT_EQ(runPendra({"phantom", directory / "large", "--size", "32", "40", "16",
                         "--max-displacement", "2"})
                  .status,
              0);
    const auto result =
        runPendra({"apply", directory / "small/ap_true_vdm.map", directory / "large/ap.fmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "Error: All datasets must have the same dimensions!\n");
}

TEST(PendraApply, FailsOnAMissingProjectAfterCorrectingTheOnesBeforeIt) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"apply", directory / "ap_true_vdm.map", directory / "ap.fmr",
                                   directory / "gone.fmr", directory / "pa.fmr"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result);
    EXPECT_EQ(result.err, "Error: Failed opening for reading: " + (directory / "gone.fmr") + "\n");
    EXPECT_TRUE(fs::exists(directory / "ap_undist.fmr"));
    EXPECT_FALSE(fs::exists(directory / "pa_undist.fmr"));
}

// ---------------------------------------------------------------------------
// paths and the plug-in

TEST(PendraPaths, WithSpacesAndNonAsciiCharactersWorkInEveryCommand) {
    TemporaryDirectory directory;
    const std::string pair = directory / "a folder with spaces/Überprüfung ünïcödé 検査";
    ASSERT_EQ(makePhantom(pair).status, 0);
    const std::string ap = pair + "/ap.fmr", pa = pair + "/pa.fmr";
    const auto check = runPendra({"check", ap, pa});
    EXPECT_EQ(check.status, 0) << testing::PrintToString(check);
    const auto estimate = runPendra({"estimate", ap, pa, "--fast"});
    EXPECT_EQ(estimate.status, 0) << testing::PrintToString(estimate);
    const auto apply = runPendra({"apply", pair + "/ap_vdm.map", ap});
    EXPECT_EQ(apply.status, 0) << testing::PrintToString(apply);
    EXPECT_TRUE(fs::exists(pair + "/ap_undist.fmr"));
    EXPECT_TRUE(fs::exists(pair + "/ap_undist.stc"));
}

TEST(PendraPlugin, GivenWithPluginIsTheOneUsed) {
    TemporaryDirectory directory;
    ASSERT_EQ(makePhantom(directory.path().string()).status, 0);
    const auto result = runPendra({"--plugin", PENDRA_PLUGIN_PATH, "check", directory / "ap.fmr"});
    EXPECT_EQ(result.status, 0) << testing::PrintToString(result);
    const auto after = runPendra({"check", directory / "ap.fmr", "--plugin", PENDRA_PLUGIN_PATH});
    EXPECT_EQ(after.status, 0) << testing::PrintToString(after);
}

}  // namespace
