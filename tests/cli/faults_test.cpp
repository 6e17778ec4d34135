// Nothing lost, nothing misleading: hostile inputs and a full disk through
// pendra, each with its exact message and exit status, the inputs unchanged
// byte for byte, and exactly the outputs that should exist afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "pendra_process.h"
#include "standin_host.h"

namespace {

using pendra_test::linesOf;
using pendra_test::readFile;
using pendra_test::runPendra;
using pendra_test::RunResult;
using pendra_test::ScratchDirectory;
using pendra_test::writeFile;

namespace fs = std::filesystem;

// A pair of 32 x 32 x 8 voxels: data files of 32768 bytes.
const std::vector<std::string> kPhantomSize = {"--size", "32", "32", "8", "--max-displacement",
                                               "2"};

// One row of the table below: how to set up the directory, what to run and what must hold
// afterwards. The cases fill it by position, so inserting or moving a field means editing every
// case.
struct FaultCase {
    const char* name;
    // The pair is made before prepare runs, so that prepare can damage, copy or remove its files.
    bool phantom;  // the case starts from a phantom pair in the directory
    // Changes to the directory before the run.
    std::function<void(const ScratchDirectory&)> prepare;
    // The arguments; "@" at the start of a word stands for the directory.
    std::vector<std::string> arguments;
    // In the cases below, 2 goes with refusals that point to the command's help, and 1 with faults
    // found in the files or while writing. 0 is success.
    int status;
    std::string err;                // exact, "@" for the directory
    std::vector<std::string> out;   // the lines not from the log ("[...] ..."), exact
    // These are read after prepare has run and again after pendra has; present and absent, by
    // contrast, check only whether a name exists.
    std::vector<std::string> kept;  // files whose bytes must not change
    std::vector<std::string> present;
    // Mostly the outputs that the command would have made had it gone on, so a stray partial
    // result is caught by name.
    std::vector<std::string> absent;
    // In bytes; without a value the program runs unlimited. The cases use 8192, well below the
    // 32768 bytes of a data file, so the header may fit but the data cannot.
    std::optional<rlim_t> fileSizeLimit;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of the raw bytes of the object.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.name;
}

// Every "@" is replaced, wherever it stands. The expected messages need that, since they hold
// paths in mid-line, as in "pendra demo: @/ap_undist.stc already exists".
std::string expand(const std::string& text, const std::string& directory) {
    return std::regex_replace(text, std::regex("@"), directory);
}

// The line number in an assertion text is the source's, not the message's.
std::string withoutLineNumbers(const std::string& text) {
    // Only the digits after this one file name are masked, so other numbers in a message, such as
    // byte counts, are still compared.
    return std::regex_replace(text, std::regex(R"(distcor\.cpp:[0-9]+)"), "distcor.cpp:N");
}

// Keeps the order of the remaining lines, so the caller's comparison also checks the sequence in
// which files were reported. Log lines are left out because the cases do not spell them out.
std::vector<std::string> nonLogLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(out)) {
        // Searching backwards from position 0 can match only at the start, so a line with a
        // bracket further on is kept.
        if (line.rfind("[", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Takes a snapshot of the named files, keyed by name, so that two snapshots compare with one ==
// and a difference shows which file changed. An empty list gives an empty map, equal to itself.
std::map<std::string, std::string> contents(const ScratchDirectory& dir,
                                            const std::vector<std::string>& names) {
    std::map<std::string, std::string> bytes;
    for (const std::string& name : names) {
        bytes[name] = readFile(dir / name);
    }
    return bytes;
}

// The fixture holds nothing: the test body makes a scratch directory for each case, so no case
// sees the files of another.
class PendraFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PendraFault, GivesItsMessageKeepsTheInputsAndLeavesOnlyWholeOutputs) {
    const FaultCase& c = GetParam();
    ScratchDirectory dir;
    const std::string directory = dir.path().string();
    // The phantom is made with the same size options as the cases use, which is what fixes the 32
    // x 32 x 8 grid and the 32768 bytes quoted in their messages.
    if (c.phantom) {
        std::vector<std::string> arguments = {"phantom", directory};
        arguments.insert(arguments.end(), kPhantomSize.begin(), kPhantomSize.end());
        ASSERT_EQ(runPendra(arguments).status, 0);
    }
    // A case that writes {} here has an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.prepare) {
        c.prepare(dir);
    }
    // The snapshot has to come after prepare, because the files that prepare makes or alters count
    // as inputs too, and before the run that might change them.
    const std::map<std::string, std::string> before = contents(dir, c.kept);
    std::vector<std::string> arguments;
    for (const std::string& word : c.arguments) {
        arguments.push_back(expand(word, directory));
    }

    // A limit on file size stands in for a full disk: a write past it fails with the system's
    // "File too large", the text those cases expect. The other cases run without it.
    const RunResult result = c.fileSizeLimit ? pendra_test::runProgramWithFileSizeLimit(
                                                   PENDRA_EXE, arguments, *c.fileSizeLimit)
                                             : runPendra(arguments);

    // From here on the checks are EXPECTs, so one run reports a wrong status together with any
    // wrong message or stray file.
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(result);
    // Only the actual text is masked, so an expected message that quoted such an assertion would
    // have to contain "distcor.cpp:N" itself.
    EXPECT_EQ(withoutLineNumbers(result.err), expand(c.err, directory));
    std::vector<std::string> out;
    for (const std::string& line : c.out) {
        out.push_back(expand(line, directory));
    }
    EXPECT_EQ(nonLogLines(result.out), out);
    // Both calls use the same list of names, so the maps can differ only in the bytes.
    EXPECT_EQ(contents(dir, c.kept), before);
    for (const std::string& name : c.present) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    for (const std::string& name : c.absent) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // Whatever the case expects, no name containing ".tmp-" may be left, whether the run succeeded
    // or failed. The iterator does not descend into subdirectories, so this covers the top level.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    }
}

// Headers and data files only, for the cases that read the projects and use no map.
const std::vector<std::string> kPair = {"ap.fmr", "ap.stc", "pa.fmr", "pa.stc"};
// Everything that the phantom command writes for this format. The count matters: the refusal for a
// folder already holding a phantom names the first of the seven and says "and 6 more of its
// files".
const std::vector<std::string> kPairAndMaps = {
    "ap.fmr",          "ap.stc",          "pa.fmr",         "pa.stc",
    "ap_true_vdm.map", "pa_true_vdm.map", "object_mask.map"};

// A valid map that differs from the pair only in its grid: 16 x 16 x 8 against 32 x 32 x 8. It
// loads without complaint, so the case reaches the comparison of sizes. The number of values must
// equal the product of the three dimensions, here 2048.
talvern::Map smallMap() {
    talvern::Map map;
    map.dimX = 16;
    map.dimY = 16;
    map.dimZ = 8;
    map.values.assign(16 * 16 * 8, 0.0f);
    return map;
}

// A file as long as a NIfTI-1 header, with its magic at byte 344.
std::string niftiHeader() {
    // The header itself takes 348 bytes; the other four are the extension flag that follows it in
    // a single-file image. All bytes not set below stay zero.
    std::string bytes(352, '\0');
    // The size is stored with its lowest byte first: 92 + 1 x 256 = 348. The two higher bytes
    // remain zero.
    bytes[0] = 92;  // sizeof_hdr 348, little-endian
    bytes[1] = 1;
    // The explicit length keeps the zero byte that ends the magic. Without it the string would
    // stop after three characters, and the replacement would shorten the file to 351 bytes.
    bytes.replace(344, 4, std::string("n+1\0", 4));
    return bytes;
}

// The argument is taken by value, so the caller's list is left as it was. The size options go at
// the end, after others such as --force or --seed, and give these runs the same grid as the pairs
// made by the test body.
std::vector<std::string> withPhantomSize(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), kPhantomSize.begin(), kPhantomSize.end());
    return arguments;
}

// After the arguments, each case lists the status, the error text, the output lines, then kept,
// present and absent, and last the size limit. An empty pair of braces therefore has its meaning
// from its place: empty output lines demand that nothing but log lines is printed, while empty
// file lists check nothing. The name ends up in the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendraFault,
    testing::Values(
        // 1. phantom and demo never replace files without --force.
        FaultCase{"PhantomRefusesAFolderHoldingOneOfItsFiles",
                  false,
                  [](const ScratchDirectory& dir) { writeFile(dir / "pa.stc", "my own data"); },
                  withPhantomSize({"phantom", "@"}),
                  2,
                  "pendra phantom: @/pa.stc already exists; give --force to replace it, or "
                  "choose another directory (see 'pendra phantom --help')\n",
                  {},
                  {"pa.stc"},
                  {},
                  {"ap.fmr", "ap.stc", "pa.fmr", "ap_true_vdm.map"},
                  std::nullopt},
        FaultCase{"PhantomRefusesAFolderHoldingAPhantom",
                  true,
                  {},
                  withPhantomSize({"phantom", "@", "--seed", "2"}),
                  2,
                  "pendra phantom: @/ap.fmr already exists (and 6 more of its files); give "
                  "--force to replace them, or choose another directory (see 'pendra phantom "
                  "--help')\n",
                  {},
                  kPairAndMaps,
                  {},
                  {},
                  std::nullopt},
        FaultCase{"PhantomWithForceReplacesItsFiles",
                  false,
                  [](const ScratchDirectory& dir) { writeFile(dir / "pa.stc", "my own data"); },
                  withPhantomSize({"phantom", "@", "--force"}),
                  0,
                  "",
                  {"Wrote @/ap.fmr", "Wrote @/ap.stc", "Wrote @/pa.fmr", "Wrote @/pa.stc",
                   "Wrote @/ap_true_vdm.map", "Wrote @/pa_true_vdm.map", "Wrote @/object_mask.map"},
                  {},
                  kPairAndMaps,
                  {},
                  std::nullopt},
        FaultCase{"DemoRefusesAFolderHoldingOneOfItsFiles",
                  false,
                  [](const ScratchDirectory& dir) { writeFile(dir / "ap_undist.stc", "mine"); },
                  withPhantomSize({"demo", "@"}),
                  2,
                  "pendra demo: @/ap_undist.stc already exists; give --force to replace it, or "
                  "choose another directory (see 'pendra demo --help')\n",
                  {},
                  {"ap_undist.stc"},
                  {},
                  {"ap.fmr", "ap_vdm.map"},
                  std::nullopt},
        // No command writes over one of its inputs.
        FaultCase{"ApplyRefusesToWriteOverAnInput",
                  true,
                  [](const ScratchDirectory& dir) {
                      // A project whose data file is the name its copy's data would get.
                      std::string header = readFile(dir / "ap.fmr");
                      // The quotes are part of the search, so only the complete value "ap" matches
                      // and not a longer name that starts with it. If the header stopped
                      // containing it, find would return npos and replace would throw, so the case
                      // could not pass by accident.
                      header.replace(header.find("\"ap\""), 4, "\"x_undist\"");
                      // The corrected copy of x.fmr would be x_undist.fmr with its data in
                      // x_undist.stc, which is the very file this header now reads from.
                      writeFile(dir / "x.fmr", header);
                      // The data file has to exist under its new name, so that the project is
                      // complete and the clash of names is the one thing wrong with it.
                      fs::copy_file(dir / "ap.stc", dir / "x_undist.stc");
                  },
                  {"apply", "@/ap_true_vdm.map", "@/x.fmr"},
                  2,
                  "pendra apply: this would write over its input @/x_undist.stc (see 'pendra apply "
                  "--help')\n",
                  {},
                  {"x.fmr", "x_undist.stc", "ap_true_vdm.map"},
                  {},
                  {"x_undist.fmr"},
                  std::nullopt},
        // 2. A full disk leaves no partial file: neither the header of the
        // copy nor its data file is there.
        FaultCase{"ApplyOnAFullDiskLeavesNoPartialDataFile",
                  true,
                  {},
                  {"apply", "@/ap_true_vdm.map", "@/ap.fmr"},
                  1,
                  "pendra apply: Failed writing @/ap_undist.stc: File too large\n",
                  {"Failed: @/ap.fmr"},
                  kPairAndMaps,
                  {},
                  {"ap_undist.fmr", "ap_undist.stc"},
                  8192},
        FaultCase{"PhantomOnAFullDiskLeavesNoPartialFile",
                  false,
                  {},
                  withPhantomSize({"phantom", "@"}),
                  1,
                  "pendra phantom: Failed writing @/ap.stc: File too large\n",
                  {},
                  {},
                  {},
                  {"ap.fmr", "ap.stc", "pa.fmr", "pa.stc"},
                  8192},
        FaultCase{"ApplyWhereTheCopysDataFileIsADirectory",
                  true,
                  [](const ScratchDirectory& dir) { fs::create_directory(dir / "ap_undist.stc"); },
                  {"apply", "@/ap_true_vdm.map", "@/ap.fmr"},
                  1,
                  "pendra apply: cannot create @/ap_undist.stc: it is a directory\n",
                  {"Failed: @/ap.fmr"},
                  kPairAndMaps,
                  {},
                  {"ap_undist.fmr"},
                  std::nullopt},
        // 3. Every file written is printed, and which inputs were corrected.
        FaultCase{"ApplyPrintsWhatItWroteAndWhichInputsFailed",
                  true,
                  {},
                  {"apply", "@/ap_true_vdm.map", "@/ap.fmr", "@/missing.fmr", "@/pa.fmr"},
                  1,
                  "pendra apply: Failed opening for reading: @/missing.fmr\n",
                  {"Wrote @/ap_undist.fmr", "Wrote @/ap_undist.stc", "Corrected: @/ap.fmr",
                   "Not corrected (the task stopped before it): @/pa.fmr"},
                  kPairAndMaps,
                  {"ap_undist.fmr", "ap_undist.stc"},
                  {"missing_undist.fmr", "pa_undist.fmr", "pa_undist.stc"},
                  std::nullopt},
        // 4. A map that cannot be loaded: one plain line; through the plug-in, the host's
        // complaint and the plug-in's text before it.
        FaultCase{"ApplyWithAFileThatIsNotAMap",
                  true,
                  [](const ScratchDirectory& dir) { writeFile(dir / "notes_vdm.map", "notes"); },
                  {"apply", "@/notes_vdm.map", "@/ap.fmr"},
                  1,
                  "pendra apply: the map file @/notes_vdm.map could not be loaded: wrong magic "
                  "number (not a Talvern KT map file)\n",
                  {},
                  {"notes_vdm.map", "ap.fmr", "ap.stc"},
                  {},
                  {"ap_undist.fmr", "ap_undist.stc"},
                  std::nullopt},
        FaultCase{"ApplyThroughThePlugInWithAFileThatIsNotAMap",
                  true,
                  [](const ScratchDirectory& dir) { writeFile(dir / "notes_vdm.map", "notes"); },
                  {"--plugin", PENDRA_PLUGIN_PATH, "apply", "@/notes_vdm.map", "@/ap.fmr"},
                  1,
                  "pendra apply: the map file @/notes_vdm.map could not be loaded: wrong magic "
                  "number (not a Talvern KT map file)\n",
                  {},
                  {"notes_vdm.map", "ap.fmr", "ap.stc"},
                  {},
                  {"ap_undist.fmr", "ap_undist.stc"},
                  std::nullopt},
        // 5. check reads the header and sizes the data file.
        FaultCase{"CheckFindsAMissingDataFile",
                  true,
                  [](const ScratchDirectory& dir) { fs::remove(dir / "pa.stc"); },
                  {"check", "@/ap.fmr", "@/pa.fmr"},
                  1,
                  "@/pa.fmr: its data file @/pa.stc is missing\n"
                  "pendra check: 1 of 2 files cannot be used\n",
                  {},
                  {"ap.fmr", "ap.stc", "pa.fmr"},
                  {},
                  {"pa.stc"},
                  std::nullopt},
        FaultCase{"CheckFindsAShortDataFile",
                  true,
                  [](const ScratchDirectory& dir) { fs::resize_file(dir / "pa.stc", 8192); },
                  {"check", "@/ap.fmr", "@/pa.fmr"},
                  1,
                  "@/pa.fmr: its data file @/pa.stc holds 8192 bytes, but its header needs 32768 "
                  "(NrOfVolumes 1 x NrOfSlices 8 x ResolutionY 32 x ResolutionX 32 x 4 bytes)\n"
                  "pendra check: 1 of 2 files cannot be used\n",
                  {},
                  kPair,
                  {},
                  {},
                  std::nullopt},
        FaultCase{"CheckFindsADirectoryNamedLikeAProject",
                  false,
                  [](const ScratchDirectory& dir) { fs::create_directory(dir / "d.fmr"); },
                  {"check", "@/d.fmr"},
                  1,
                  "@/d.fmr: is a directory, not a project header\n"
                  "pendra check: 1 of 1 file cannot be used\n",
                  {},
                  {},
                  {"d.fmr"},
                  {},
                  std::nullopt},
        FaultCase{"CheckFindsANiftiImageRenamedToFmr",
                  false,
                  [](const ScratchDirectory& dir) { writeFile(dir / "brain.fmr", niftiHeader()); },
                  {"check", "@/brain.fmr"},
                  1,
                  "@/brain.fmr: is a NIfTI-1 image, not a project header\n"
                  "pendra check: 1 of 1 file cannot be used\n",
                  {},
                  {"brain.fmr"},
                  {},
                  {},
                  std::nullopt},
        FaultCase{"CheckPassesAWholePair",
                  true,
                  {},
                  {"check", "@/ap.fmr", "@/pa.fmr"},
                  0,
                  "",
                  {},
                  kPair,
                  {},
                  {},
                  std::nullopt},
        // 6. Messages that name no file get a line that does, instead of
        // them: each fault once.
        FaultCase{"ApplyToAnEmptyHeader",
                  true,
                  [](const ScratchDirectory& dir) { writeFile(dir / "empty.fmr", ""); },
                  {"apply", "@/ap_true_vdm.map", "@/empty.fmr"},
                  1,
                  "pendra apply: Failed opening STC for reading: @/.stc (the header @/empty.fmr "
                  "has no usable Prefix)\n",
                  {},
                  {"empty.fmr", "ap_true_vdm.map"},
                  {},
                  {"empty_undist.fmr", "empty_undist.stc"},
                  std::nullopt},
        FaultCase{"EstimateWithAGarbageHeader",
                  true,
                  [](const ScratchDirectory& dir) {
                      // The text has 16 characters, so a length of 17 also writes the literal's
                      // closing zero byte. The file thus mixes control bytes, a byte above 127 and
                      // a zero, and offers no Prefix, which is why the expected message shows a
                      // data file named just ".stc".
                      writeFile(dir / "garbage.fmr", std::string("\x7f\x01 binary \xff junk", 17));
                  },
                  {"estimate", "@/garbage.fmr", "@/pa.fmr", "--fast"},
                  1,
                  "pendra estimate: Failed opening STC for reading: @/.stc (the header "
                  "@/garbage.fmr has no usable Prefix)\n",
                  {},
                  {"garbage.fmr", "pa.fmr", "pa.stc"},
                  {},
                  {"garbage_vdm.map", "pa_vdm.map"},
                  std::nullopt},
        FaultCase{"ApplyToADmrOfAnotherStorageFormat",
                  false,
                  [](const ScratchDirectory& dir) {
                      // The case sets phantom to false and makes its own pair here, because the
                      // test body does not ask for the DMR format. A failed ASSERT leaves only
                      // this function, which has to return void for it to compile.
                      ASSERT_EQ(runPendra(withPhantomSize(
                                              {"phantom", dir.path().string(), "--format", "dmr"}))
                                    .status,
                                0);
                      std::string header = readFile(dir / "ap.dmr");
                      // The spaces must match the header exactly, as the line is searched for as
                      // plain text.
                      const std::string line = "DataStorageFormat:     3";
                      // Old and new text have the same length and differ in one digit, so the rest
                      // of the header keeps its layout and the storage format is the only fault to
                      // find.
                      header.replace(header.find(line), line.size(), "DataStorageFormat:     2");
                      writeFile(dir / "ap.dmr", header);
                  },
                  {"apply", "@/ap_true_vdm.map", "@/ap.dmr"},
                  1,
                  "pendra apply: @/ap.dmr: has DataStorageFormat 2; only 3 can be read\n",
                  {},
                  {"ap.dmr", "ap.dwi", "ap_true_vdm.map"},
                  {},
                  {"ap_undist.dmr", "ap_undist.dwi"},
                  std::nullopt},
        FaultCase{"ApplyWithAMapOfAnotherSize",
                  true,
                  [](const ScratchDirectory& dir) {
                      // Written with the map library's own function, so the file is well formed
                      // and only its dimensions are out of place.
                      talvern::saveMapFile(dir / "small_vdm.map", smallMap());
                  },
                  {"apply", "@/small_vdm.map", "@/ap.fmr"},
                  1,
                  "pendra apply: @/ap.fmr is 32 x 32 x 8, the map @/small_vdm.map 16 x 16 x 8 "
                  "(ResolutionX x ResolutionY x NrOfSlices)\n",
                  {},
                  {"ap.fmr", "ap.stc", "small_vdm.map"},
                  {},
                  {"ap_undist.fmr", "ap_undist.stc"},
                  std::nullopt},
        // 7. One file as AP and PA, however it is spelled.
        FaultCase{"EstimateRefusesTheSameFileAsApAndPa",
                  true,
                  {},
                  {"estimate", "@/ap.fmr", "@/./ap.fmr"},
                  2,
                  "pendra estimate: AP and PA are the same file (@/ap.fmr, @/./ap.fmr): give the "
                  "two projects of opposite phase encoding (see 'pendra estimate --help')\n",
                  {},
                  kPair,
                  {},
                  {"ap_vdm.map"},
                  std::nullopt},
        FaultCase{"EstimateRefusesALinkToTheSameFile",
                  true,
                  [](const ScratchDirectory& dir) {
                      // The link has a different name, so comparing the two paths as text would
                      // not show that they lead to one file. Its name also decides the second
                      // output to look for: link_vdm.map must not appear.
                      fs::create_symlink(dir / "ap.fmr", dir / "link.fmr");
                  },
                  {"estimate", "@/ap.fmr", "@/link.fmr", "--fast"},
                  2,
                  "pendra estimate: AP and PA are the same file (@/ap.fmr, @/link.fmr): give the "
                  "two projects of opposite phase encoding (see 'pendra estimate --help')\n",
                  {},
                  kPair,
                  {},
                  {"ap_vdm.map", "link_vdm.map"},
                  std::nullopt}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace

namespace {

// 8. Which map corrects which series, where a user looks first.
TEST(PendraApplyHelp, SaysWhichMapCorrectsWhichSeries) {
    // Help that was asked for is a success, so the status is 0 and the text is looked for on
    // standard output.
    const RunResult result = runPendra({"apply", "--help"});
    EXPECT_EQ(result.status, 0);
    // The line breaks of the help text are part of the match, so wrapping that paragraph
    // differently fails the test even when the words stay the same.
    EXPECT_THAT(result.out, testing::HasSubstr("the map saved for a project corrects every series\n"
                                               "acquired with that project's phase-encoding "
                                               "direction."));
    // The second half of the advice is pinned too: what happens when a map is applied to the
    // series of the opposite direction.
    EXPECT_THAT(result.out, testing::HasSubstr("a PA map\napplied to an AP series doubles the "
                                               "distortion"));
}

}  // namespace
