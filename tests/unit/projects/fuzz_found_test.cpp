// Inputs that fuzzing found to crash, hang or exhaust memory, each with what
// the project files now make of it. Every case is small and answers at once.
#include <climits>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mydmr.h"
#include "myfmr.h"
#include "project_test_files.h"

namespace {

struct FoundInput {
    const char* name;
    const char* headerName;  // run.fmr or run.dmr; the data file is run.stc or run.dwi
    std::string header;
    std::string data;
    // What loading the header (and data) gives: an error text, or a summary.
    std::function<std::string(const std::string& path)> load;
    std::function<std::string(const ScratchDirectory&)> expected;
};

std::ostream& operator<<(std::ostream& out, const FoundInput& input) {
    return out << input.name;
}

template <typename Call>
std::string messageOf(Call call) {
    try {
        return call();
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::string loadFmrHeader(const std::string& path) {
    return messageOf(
        [&] { return std::to_string(FMR(path, false).sliceTimingTable.size()) + " entries"; });
}

std::string loadFmrData(const std::string& path) {
    return messageOf([&] { return std::to_string(FMR(path, true).volumes.size()) + " volumes"; });
}

std::string loadDmrData(const std::string& path) {
    return messageOf([&] { return std::to_string(DMR(path, true).volumes.size()) + " volumes"; });
}

class FuzzFoundInputTest : public ::testing::TestWithParam<FoundInput> {};

TEST_P(FuzzFoundInputTest, AnswersAtOnceWithoutExhaustingMemory) {
    ScratchDirectory dir;
    const FoundInput& input = GetParam();
    const std::string header = dir.write(input.headerName, input.header);
    const std::string dataName = std::string(input.headerName) == "run.fmr" ? "run.stc" : "run.dwi";
    dir.write(dataName, input.data);
    EXPECT_EQ(input.load(header), input.expected(dir));
}

const std::string kOverflowingNumber = "2555555555555555555555555555";

INSTANTIATE_TEST_SUITE_P(
    Cases, FuzzFoundInputTest,
    ::testing::Values(
        // A size that overflows int reads as INT_MAX: two billion zeros.
        FoundInput{"SliceTimingTableSizeBeyondInt", "run.fmr",
                   "NrOfVolumes: 1\nSliceTimingTableSize: " + kOverflowingNumber + "\n0\n50\n", "",
                   loadFmrHeader,
                   [](const ScratchDirectory& dir) {
                       return "SliceTimingTableSize of " + (dir / "run.fmr") + " is " +
                              std::to_string(INT_MAX) +
                              ", more numbers than the file has bytes (71)";
                   }},
        FoundInput{"SliceTimingTableLongerThanItsFile", "run.fmr", "SliceTimingTableSize: 28\n5\n",
                   "", loadFmrHeader,
                   [](const ScratchDirectory& dir) {
                       return "SliceTimingTableSize of " + (dir / "run.fmr") +
                              " is 28, more numbers than the file has bytes (27)";
                   }},
        FoundInput{"SliceTimingTableAsLongAsItsFile", "run.fmr", "SliceTimingTableSize: 27\n5\n",
                   "", loadFmrHeader,
                   [](const ScratchDirectory&) { return std::string("27 entries"); }},
        // No volumes to read, but rows of INT_MAX: nothing may be allocated
        // for a block that is never read.
        FoundInput{"NoVolumesButRowsBeyondInt", "run.fmr",
                   "NrOfVolumes: 0\nNrOfSlices: 1\nPrefix: run\nResolutionX: 2\nResolutionY: " +
                       kOverflowingNumber + "\n",
                   "", loadFmrData,
                   [](const ScratchDirectory&) { return std::string("0 volumes"); }},
        // Slices of INT_MAX without rows: two billion empty blocks to "read".
        FoundInput{"EmptySlicesBeyondInt", "run.dmr",
                   "NrOfVolumes: 1\nPrefix: run\nDataStorageFormat: 3\nResolutionX: 2\n"
                   "NrOfSlices: " +
                       kOverflowingNumber + "\n",
                   std::string(16, '\0'), loadDmrData,
                   [](const ScratchDirectory& dir) {
                       return "Volumes without voxels in " + (dir / "run.dmr") +
                              ": NrOfVolumes 1, NrOfSlices " + std::to_string(INT_MAX) +
                              ", ResolutionY 0, ResolutionX 2";
                   }},
        // Two billion volumes of no voxels each.
        FoundInput{"ManyVolumesWithoutVoxels", "run.fmr",
                   "NrOfVolumes: 2000000000\nNrOfSlices: 1\nPrefix: run\nResolutionX: 0\n"
                   "ResolutionY: 2\n",
                   "", loadFmrData,
                   [](const ScratchDirectory& dir) {
                       return "Volumes without voxels in " + (dir / "run.fmr") +
                              ": NrOfVolumes 2000000000, NrOfSlices 1, ResolutionY 2, "
                              "ResolutionX 0";
                   }}),
    [](const ::testing::TestParamInfo<FoundInput>& info) { return info.param.name; });

}  // namespace
