// Text and file-name helpers: every edge case as a row of a table.
#include "stringmanipulation.h"

#include <climits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Checks the text and file-name helpers through tables of rows, one parameterised suite per table.
// Each row holds the input and the exact expected result, and its stream operator turns it into a
// readable call for failure messages. This function serves those operators: it puts the text in
// quotes and spells out line feeds, carriage returns and tabs, which would otherwise be invisible
// or break the output. Functions with different signatures share one table by being called by name
// through apply().
std::string visible(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else {
            shown += c;
        }
    }
    return "\"" + shown + "\"";
}

struct SplitCase {
    std::string text;
    std::vector<std::string> pieces;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
    return out << "split_string(" << visible(c.text) << ")";
}

class SplitString : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitString, YieldsTheNonEmptyPiecesBetweenLineFeeds) {
    EXPECT_EQ(split_string(GetParam().text), GetParam().pieces);
}

// Runs of line feeds, also at either end, give no empty pieces, so "\n\n\n" yields nothing. Only
// the line feed separates: "a\r\nb" keeps its carriage return in the first piece, and pieces made
// of a blank or a tab count as non-empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitString,
    testing::Values(SplitCase{"a\n\nb\n", {"a", "b"}}, SplitCase{"", {}}, SplitCase{"\n", {}},
                    SplitCase{"\n\n\n", {}}, SplitCase{"a\r\nb", {"a\r", "b"}},
                    SplitCase{"\nrun1.fmr\nrun 2.dmr", {"run1.fmr", "run 2.dmr"}},
                    SplitCase{"single", {"single"}}, SplitCase{" \n\t", {" ", "\t"}}));

struct NumberCase {
    // Wide enough for both ends of the long long range that the table tests.
    long long value;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) {
    return out << "to_string(" << c.value << ")";
}

class ToString : public testing::TestWithParam<NumberCase> {};

TEST_P(ToString, WritesTheDecimalForm) {
    EXPECT_EQ(to_string(GetParam().value), GetParam().text);
}

// 4294967296 is 2 to the power 32 and would come out as 0 if the value were cut to 32 bits.
// LLONG_MIN has no positive counterpart, so a conversion that simply negates the number would
// overflow on it.
INSTANTIATE_TEST_SUITE_P(Cases, ToString,
                         testing::Values(NumberCase{0, "0"}, NumberCase{7, "7"},
                                         NumberCase{-12, "-12"},
                                         NumberCase{LLONG_MIN, "-9223372036854775808"},
                                         NumberCase{LLONG_MAX, "9223372036854775807"},
                                         NumberCase{4294967296LL, "4294967296"}));

TEST(ToString, AcceptsPlainIntsWithoutClashingWithTheStandardOne) {
    const int volumes = 42;
    // The leading colons select the project's global function, and the next line selects the
    // standard one. Both must be callable with an int in the same file.
    EXPECT_EQ(::to_string(volumes), "42");
    EXPECT_EQ(std::to_string(volumes), "42");
}

// One row per call: the function's name, its text argument, its second
// argument where it has one, and the expected result.
struct PathCase {
    std::string function;
    std::string text;
    // Left empty for functions that take one argument; for getLastCharacters it holds the count in
    // decimal.
    std::string argument;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) {
    out << c.function << "(" << visible(c.text);
    // An empty second argument is not printed, so the replaceExtension row with an empty extension
    // shows only its path.
    if (!c.argument.empty()) {
        out << ", " << visible(c.argument);
    }
    return out << ") == " << visible(c.expected);
}

// Turns the function name of a row into the real call. A new function needs a branch here before
// rows can use it.
std::string apply(const PathCase& c) {
    if (c.function == "getPath") {
        return getPath(c.text);
    }
    if (c.function == "getFileName") {
        return getFileName(c.text);
    }
    if (c.function == "removeExtension") {
        return removeExtension(c.text);
    }
    if (c.function == "addToFileName") {
        return addToFileName(c.text, c.argument);
    }
    if (c.function == "addToFileNameNewExtension") {
        return addToFileNameNewExtension(c.text, c.argument);
    }
    if (c.function == "replacePath") {
        return replacePath(c.text, c.argument);
    }
    if (c.function == "replaceExtension") {
        return replaceExtension(c.text, c.argument);
    }
    if (c.function == "extractPartBetweenQuotes") {
        return extractPartBetweenQuotes(c.text);
    }
    if (c.function == "getLastCharacters") {
        // The count travels as text and is parsed here. The largest one in the table, 4294967295,
        // still fits 32 unsigned bits, so the cast loses nothing.
        return getLastCharacters(c.text, static_cast<std::uint32_t>(std::stoul(c.argument)));
    }
    if (c.function == "removeEnclosingWhiteSpaces") {
        return removeEnclosingWhiteSpaces(c.text);
    }
    // A misspelt name in a row fails its test with a clear message rather than comparing some
    // default text.
    throw std::invalid_argument("no such function in the table: " + c.function);
}

class PathFunctions : public testing::TestWithParam<PathCase> {};

TEST_P(PathFunctions, GiveTheExpectedText) {
    EXPECT_EQ(apply(GetParam()), GetParam().expected);
}

// Both slash kinds end a path, and the last one counts. The extension functions look for the last
// dot in the whole text, folders included: "/d.x/run1" with "map" becomes "/d.map". replacePath
// joins without adding a separator, so "/new" gives "/newrun.fmr". getLastCharacters returns the
// whole text when the count exceeds its length. removeEnclosingWhiteSpaces strips blanks and tabs
// at the ends but not line breaks, and returns a text made only of blanks or tabs unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathFunctions,
    testing::Values(PathCase{"getPath", "run.fmr", "", ""},
                    PathCase{"getPath", "/data/run.fmr", "", "/data/"},
                    PathCase{"getPath", "\\data\\run.fmr", "", "\\data\\"},
                    PathCase{"getPath", "c:\\data/sub\\run.fmr", "", "c:\\data/sub\\"},
                    PathCase{"getPath", "/data/", "", "/data/"},
                    PathCase{"getFileName", "/data/run.fmr", "", "run.fmr"},
                    PathCase{"getFileName", "\\data\\run.fmr", "", "run.fmr"},
                    PathCase{"getFileName", "/data/", "", ""},
                    PathCase{"getFileName", "run.fmr", "", "run.fmr"},
                    PathCase{"removeExtension", "/data/run.fmr", "", "/data/run"},
                    PathCase{"removeExtension", "run.tar.gz", "", "run.tar"},
                    PathCase{"removeExtension", "/d.x/run1", "", "/d"},
                    PathCase{"removeExtension", "run1", "", "run1"},
                    PathCase{"removeExtension", ".stc", "", ""},
                    PathCase{"addToFileName", "x/run.fmr", "_undist", "x/run_undist.fmr"},
                    PathCase{"addToFileName", "a.b/run", "_x", "a_x.b/run"},
                    PathCase{"addToFileName", "run.", "_x", "run_x."},
                    PathCase{"addToFileNameNewExtension", "/d/run.fmr", "_vdm.map",
                             "/d/run_vdm.map"},
                    PathCase{"addToFileNameNewExtension", "/d/run", "_vdm.map", "/d/run_vdm.map"},
                    PathCase{"replacePath", "/old/run.fmr", "/new/", "/new/run.fmr"},
                    PathCase{"replacePath", "/old/run.fmr", "/new", "/newrun.fmr"},
                    PathCase{"replacePath", "run.fmr", "d\\", "d\\run.fmr"},
                    PathCase{"replaceExtension", "run1", "map", "run1.map"},
                    PathCase{"replaceExtension", "/d.x/run1", "map", "/d.map"},
                    PathCase{"replaceExtension", "/d/run1.fmr", "map", "/d/run1.map"},
                    PathCase{"replaceExtension", "/d/run1.fmr", "", "/d/run1."},
                    PathCase{"extractPartBetweenQuotes", "x \"abc\" y", "", "abc"},
                    PathCase{"extractPartBetweenQuotes", "no quotes", "", ""},
                    PathCase{"extractPartBetweenQuotes", "x \"abc", "", "abc"},
                    PathCase{"extractPartBetweenQuotes", "\"\"", "", ""},
                    PathCase{"extractPartBetweenQuotes", "\"a\" \"b\"", "", "a"},
                    PathCase{"getLastCharacters", "run.fmr", "3", "fmr"},
                    PathCase{"getLastCharacters", "run.fmr", "0", ""},
                    PathCase{"getLastCharacters", "run.fmr", "7", "run.fmr"},
                    PathCase{"getLastCharacters", "run.fmr", "4294967295", "run.fmr"},
                    PathCase{"removeEnclosingWhiteSpaces", " \t a b \t", "", "a b"},
                    PathCase{"removeEnclosingWhiteSpaces", "   ", "", "   "},
                    PathCase{"removeEnclosingWhiteSpaces", "", "", ""},
                    PathCase{"removeEnclosingWhiteSpaces", "\t\t", "", "\t\t"},
                    PathCase{"removeEnclosingWhiteSpaces", "a\tb", "", "a\tb"},
                    PathCase{"removeEnclosingWhiteSpaces", "\na\r", "", "\na\r"}));

// The suffix goes in front of the last dot, so a name without one has no place for it and the
// caller gets an exception. addToFileNameNewExtension accepts such names and appends.
TEST(AddToFileName, RaisesOutOfRangeWhenTheNameHasNoDot) {
    EXPECT_THROW(addToFileName("/data/run", "_undist"), std::out_of_range);
}

struct ExtensionCase {
    std::string path;
    // Given without its dot; the function requires the dot in the path.
    std::string extension;
    bool expected;
};

std::ostream& operator<<(std::ostream& out, const ExtensionCase& c) {
    // Without boolalpha the expected value would print as 1 or 0.
    return out << "hasExtension(" << visible(c.path) << ", " << visible(c.extension)
               << ") == " << std::boolalpha << c.expected;
}

class HasExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(HasExtension, ComparesTheEndByteForByte) {
    EXPECT_EQ(hasExtension(GetParam().path, GetParam().extension), GetParam().expected);
}

// The path must end in a dot plus the extension, with case respected. "fmr" alone fails for want
// of the dot while ".fmr" passes. An empty extension asks for a final dot, so "scan." matches and
// an empty path does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, HasExtension,
    testing::Values(ExtensionCase{"scan.fmr", "fmr", true}, ExtensionCase{"scan.FMR", "fmr", false},
                    ExtensionCase{"fmr", "fmr", false}, ExtensionCase{".fmr", "fmr", true},
                    ExtensionCase{"scanfmr", "fmr", false},
                    ExtensionCase{"a.fmr/scan.dmr", "fmr", false},
                    ExtensionCase{"scan.fmr.bak", "fmr", false}, ExtensionCase{"scan.", "", true},
                    ExtensionCase{"", "", false}));

}  // namespace
