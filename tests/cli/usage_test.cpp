// pendra's help, version and usage errors: help comes with an example for
// every command, and every usage error ends with status 2 and one line that
// names the problem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "pendra_process.h"

namespace {

using pendra_test::linesOf;
using pendra_test::runPendra;
using testing::HasSubstr;
using testing::StartsWith;

// Runs the top-level help once and searches its text. The needle for a command is a line break,
// two spaces, the name and a space, so "apply" counts only where it opens an indented line as a
// whole word, not where a sentence mentions it.
TEST(PendraHelp, ListsEveryCommand) {
    const auto result = runPendra({"--help"});
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
    for (const char* command : {"estimate", "apply", "check", "phantom", "demo"}) {
        EXPECT_THAT(result.out, HasSubstr(std::string("\n  ") + command + " ")) << command;
    }
    EXPECT_THAT(result.out, HasSubstr("--plugin PATH"));
    // Help that was asked for is normal output: it goes to standard output, and standard error
    // stays empty.
    EXPECT_EQ(result.err, "");
}

TEST(PendraHelp, OfEachCommandShowsItsOptionsAndAnExample) {
    // Each command is paired with strings its own help must hold. Besides options these include
    // the names of positional arguments, such as MAP and PROJECT for apply. They are looked up as
    // substrings, so their order and the text around them may change freely.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"estimate",
         {"--volume-ap", "--volume-pa", "--pe-x", "--fast", "--ncc", "--intensity-correction",
          "--apply", "--derivative", "--measure", "--no-jacobian", "--full", "--start"}},
        {"apply", {"MAP", "PROJECT", "--pe-x", "--no-jacobian"}},
        {"check", {"FILE"}},
        {"phantom",
         {"--size", "--max-displacement", "--noise", "--seed", "--format", "--data", "--max-slope",
          "--field-width", "--field-peak-slice", "--head-shift", "--ap-dropout"}},
        {"demo", {"DIR", "--size", "--seed"}},
    };
    for (const auto& [command, options] : commands) {
        const auto result = runPendra({command, "--help"});
        // Ends the whole test at the first command whose help fails; the checks below it only
        // record a failure and go on to the next option or command.
        ASSERT_EQ(result.status, 0) << testing::PrintToString(result);
        EXPECT_THAT(result.out, HasSubstr("Usage: pendra " + command)) << command;
        // Pins the layout too: the heading, a line break, and an example indented by two spaces
        // that starts with this very command.
        EXPECT_THAT(result.out, HasSubstr("Example:\n  pendra " + command)) << command;
        for (const std::string& option : options) {
            EXPECT_THAT(result.out, HasSubstr(option)) << command << " " << option;
        }
    }
}

TEST(PendraVersion, PrintsTheVersion) {
    const auto result = runPendra({"--version"});
    EXPECT_EQ(result.status, 0);
    // Compared as a whole, line end included, so a new version number has to be entered here as
    // well.
    EXPECT_EQ(result.out, "pendra 0.5\n");
}

// One command line and the complaint it must cause. An empty argument list is a valid case: pendra
// run with nothing after its name.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string reason;  // part of the one line on standard error
    // GoogleTest prints a failing parameter through this operator. The brackets keep argument
    // borders visible: {"check", "a.fmr"} becomes "pendra [check] [a.fmr]".
    friend std::ostream& operator<<(std::ostream& out, const UsageCase& c) {
        out << "pendra";
        for (const std::string& argument : c.arguments) {
            out << " [" << argument << "]";
        }
        return out;
    }
};

class PendraUsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(PendraUsageError, EndsWithStatusTwoAndOneLineOfReason) {
    const auto result = runPendra(GetParam().arguments);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(result);
    EXPECT_EQ(result.out, "");
    const auto lines = linesOf(result.err);
    // Must stop the test on a mismatch, because lines[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_THAT(lines[0], StartsWith("pendra"));
    EXPECT_THAT(lines[0], HasSubstr(GetParam().reason));
}

// The files named a.fmr, b.fmr and so on are not created here, so the expected complaints must
// come from checking the arguments, before a project is read. Some cases sit beyond a limit: 600
// letters plus ".fmr" make 604 bytes against 511, and size 4 lies below 8. Without a name
// generator GoogleTest numbers the cases by position, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendraUsageError,
    testing::Values(
        UsageCase{{}, "A subcommand is required"}, UsageCase{{"frob"}, "unknown command 'frob'"},
        UsageCase{{"estimate", "a.fmr"}, "PA is required"},
        UsageCase{{"estimate", "a.fmr", "b.txt"}, "b.txt: not an FMR (.fmr) or DMR (.dmr) project"},
        UsageCase{{"estimate", "a.FMR", "b.fmr"}, "a.FMR: not an FMR (.fmr) or DMR (.dmr) project"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--volume-ap", "-1"}, "-1 is not a volume index"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--volume-pa", "two"},
                  "two is not a volume index"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--sharp"}, "--sharp"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "c.fmr"}, "c.fmr"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--measure", "mi"}, "mi not in {ssd,ncc}"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--measure", "ssd", "--ncc"}, "excludes"},
        UsageCase{{"estimate", "a\nb.fmr", "b.fmr"}, "a path with a line break"},
        UsageCase{{"estimate", std::string(600, 'a') + ".fmr", "b.fmr"},
                  "a path longer than 511 bytes"},
        UsageCase{{"apply", "map.txt", "a.fmr"}, "map.txt: not a map file (.map)"},
        UsageCase{{"apply", "a_vdm.map", "a.mgz"}, "a.mgz: not an FMR (.fmr) or DMR (.dmr)"},
        UsageCase{{"apply", "a_vdm.map"}, "PROJECT is required"},
        UsageCase{{"check"}, "FILE is required"}, UsageCase{{"phantom"}, "DIR is required"},
        UsageCase{{"phantom", "out", "--size", "4", "4", "4"}, "not in range 8 to 1024"},
        UsageCase{{"phantom", "out", "--size", "32", "32"}, "--size"},
        UsageCase{{"phantom", "out", "--format", "nii"}, "nii not in {fmr,dmr}"},
        UsageCase{{"phantom", "out", "--data", "double"}, "double not in {float,int16}"},
        UsageCase{{"phantom", "out", "--size", "32", "32", "16", "--max-displacement", "20"},
                  "a displacement of 20 voxels folds a phantom of 32 rows; use at most 4"},
        UsageCase{{"demo", "--noise", "-0.5"}, "--noise"},
        UsageCase{{"phantom", "out", "--ap-dropout", "1"}, "--ap-dropout"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--start", "transport"}, "requires --full"},
        UsageCase{{"estimate", "a.fmr", "b.fmr", "--full", "--fast"}, "excludes"},
        UsageCase{{"check", "a.fmr", "--plugin", "/no/such/libpendra.so"},
                  "plug-in /no/such/libpendra.so does not exist"},
        UsageCase{{"--plugin", PENDRA_EXE, "check", "a.fmr"}, PENDRA_EXE}));

}  // namespace
