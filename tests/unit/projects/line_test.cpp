// Header lines: how a key, the blanks after it and its value are read, and
// the exact text a line writes back.
#include "line.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Extracts the key token the way a project does, then hands the stream over.
template <typename T>
Line<T> readFrom(std::istringstream& in) {
    // Extraction stops at the first white space, so the key keeps its colon and the blanks after
    // it are still in the stream. readLine() needs both, because it counts the colon and those
    // blanks into the width.
    std::string key;
    in >> key;
    Line<T> line;
    line.readLine(in, key);
    return line;
}

template <typename T>
std::string printed(const Line<T>& line, int newlines) {
    std::ostringstream out;
    line.printLineIfAllSet(out, newlines);
    return out.str();
}

// Gives an empty string when the stream is exhausted or has already failed, so an expected ""
// means that nothing more can be read.
std::string nextToken(std::istream& in) {
    std::string token;
    in >> token;
    return token;
}

// Printing relies on the unset state to leave out keys the header did not have, so a fresh line
// must not count as set although value() is already usable.
TEST(Line, StartsUnsetWithZeroValueAndWidth) {
    Line<int> number;
    Line<std::string> text;
    EXPECT_FALSE(number.isSet());
    EXPECT_EQ(number.value(), 0);
    EXPECT_EQ(number.getWidth(), 0);
    EXPECT_EQ(number.getName(), "");
    EXPECT_FALSE(text.isSet());
    EXPECT_FALSE(text.quoted());
    EXPECT_EQ(text.value(), "");
}

// The width is 11 letters, the colon and four characters of white space, 16 together. A tab counts
// as one and not as a jump to a tab stop, so the line comes back with four blanks before 12.
TEST(Line, CountsEveryBlankAndTabAfterTheKeyIntoTheWidth) {
    std::istringstream in("NrOfVolumes: \t  12   \nNext");
    Line<int> line = readFrom<int>(in);
    EXPECT_TRUE(line.isSet());
    EXPECT_EQ(line.getName(), "NrOfVolumes");
    EXPECT_EQ(line.getWidth(), 16);
    EXPECT_EQ(line.value(), 12);
    EXPECT_EQ(printed(line, 1), "NrOfVolumes:    12\n");
    EXPECT_EQ(nextToken(in), "Next");
}

// White space skipped before a number includes line ends, so the extraction runs on into
// NrOfSlices and fails at its first letter. A failed parse stores 0, and the line still counts as
// set. The stream stays failed, so nothing after it can be read until the state is cleared.
TEST(Line, NumericKeyAtLineEndSwallowsTheNextKeyAndFailsTheStream) {
    std::istringstream in("NrOfVolumes:\nNrOfSlices: 4\n");
    Line<int> line = readFrom<int>(in);
    EXPECT_TRUE(line.isSet());
    EXPECT_EQ(line.getWidth(), 12);
    EXPECT_EQ(line.value(), 0);
    EXPECT_TRUE(in.fail());
}

// Unlike a failed parse, which stores 0, hitting the end of the file before any character leaves
// the old 5 in place. Name and width have been taken by then, so the width changes from 4 to 3 and
// the line counts as set.
TEST(Line, NumberAtTheEndOfTheFileLeavesTheValueUnchanged) {
    std::istringstream in("TR:");
    std::string key;
    in >> key;
    Line<int> line("TR", 5, 4);
    line.readLine(in, key);
    EXPECT_TRUE(line.isSet());
    EXPECT_EQ(line.value(), 5);
    EXPECT_EQ(line.getWidth(), 3);
    EXPECT_TRUE(in.fail());
}

// Only the value is stored, not its spelling. Leading zeros do not mean octal, since the stream
// reads decimal by default, and a bool is written as a digit.
TEST(Line, NumbersAreWrittenInTheStreamsNormalForm) {
    std::istringstream in("A: 007\nB: 3.50\nC: 1\nD: 0\n");
    Line<int> a = readFrom<int>(in);
    Line<float> b = readFrom<float>(in);
    Line<bool> c = readFrom<bool>(in);
    Line<bool> d = readFrom<bool>(in);
    EXPECT_EQ(printed(a, 1), "A: 7\n");
    EXPECT_EQ(printed(b, 1), "B: 3.5\n");
    EXPECT_EQ(printed(c, 1), "C: 1\n");
    EXPECT_EQ(printed(d, 1), "D: 0\n");
    EXPECT_TRUE(static_cast<bool>(c));
    EXPECT_FALSE(static_cast<bool>(d));
}

// These are the default stream settings, precision 6 without fixed or scientific. 1234567 has
// seven digits and so switches to an exponent, which means that large or finely resolved values
// lose digits when a header is rewritten.
TEST(Line, FloatsUseSixSignificantDigitsInGeneralNotation) {
    EXPECT_EQ(printed(Line<float>("F", 3.0f, 3), 0), "F: 3");
    EXPECT_EQ(printed(Line<float>("F", 2.0f / 3.0f, 3), 0), "F: 0.666667");
    EXPECT_EQ(printed(Line<float>("F", 1234567.0f, 3), 0), "F: 1.23457e+06");
    EXPECT_EQ(printed(Line<float>("F", -0.5f, 3), 0), "F: -0.5");
}

// Without boolalpha the stream expects a digit. The word makes the extraction fail, which also
// stops the reading of later lines; headers with YES or NO need readYesNo() instead.
TEST(Line, BoolIsReadAsANumberNotAsAWord) {
    std::istringstream in("B: true\n");
    Line<bool> line = readFrom<bool>(in);
    EXPECT_TRUE(line.isSet());
    EXPECT_FALSE(line.value());
    EXPECT_TRUE(in.fail());
}

// The width is seven characters for "Prefix:" plus two tabs. The quotes are stripped from the
// value and restored on printing from quoted(), so a blank inside the text survives.
TEST(Line, TextWithTabsAfterTheKeyIsWrittenBackWithBlanksAndQuotes) {
    std::istringstream in("Prefix:\t\t\"run 1\"\nNext");
    Line<std::string> line = readFrom<std::string>(in);
    EXPECT_EQ(line.getName(), "Prefix");
    EXPECT_EQ(line.getWidth(), 9);
    EXPECT_TRUE(line.quoted());
    EXPECT_EQ(line.value(), "run 1");
    EXPECT_EQ(printed(line, 2), "Prefix:  \"run 1\"\n\n");
    EXPECT_EQ(nextToken(in), "Next");
}

struct TextCase {
    std::string input;  // key and the rest of the file
    std::string value;
    bool quoted;
    // Counts the key, its colon and the blanks behind it: 7 for a bare "Prefix:", 8 with one
    // blank.
    int width;
    std::string next;  // the next token left in the stream
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    std::string shown;
    for (char ch : c.input) {
        // Line ends, carriage returns and tabs are spelled out so that a case stays on one line of
        // the test report and cases that differ only in such characters can be told apart.
        shown += ch == '\n'   ? std::string("\\n")
                 : ch == '\r' ? std::string("\\r")
                 : ch == '\t' ? std::string("\\t")
                              : std::string(1, ch);
    }
    return out << "text line " << shown;
}

class TextLine : public testing::TestWithParam<TextCase> {};

// A text value stops at its line end even when it is empty, where a number would read on into the
// next line. The next token proves that exactly one line was used up.
TEST_P(TextLine, TakesTheRestOfThePhysicalLine) {
    std::istringstream in(GetParam().input);
    Line<std::string> line = readFrom<std::string>(in);
    EXPECT_TRUE(line.isSet());
    EXPECT_EQ(line.value(), GetParam().value);
    EXPECT_EQ(line.quoted(), GetParam().quoted);
    EXPECT_EQ(line.getWidth(), GetParam().width);
    EXPECT_EQ(nextToken(in), GetParam().next);
}

// Quotes are taken off only when they enclose the whole text, so an opening or closing quote alone
// stays in the value. A single quote character is both first and last and therefore reads as
// quoted and empty. Blanks after a closing quote are dropped, but a carriage return is kept
// together with the blank before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLine,
    testing::Values(TextCase{"Prefix:\nNext", "", false, 7, "Next"},
                    TextCase{"Prefix: \"abc\"  \t \nNext", "abc", true, 8, "Next"},
                    TextCase{"Prefix: \"abc\nNext", "\"abc", false, 8, "Next"},
                    TextCase{"Prefix: abc\"\nNext", "abc\"", false, 8, "Next"},
                    TextCase{"Prefix: \"\nNext", "", true, 8, "Next"},
                    TextCase{"Prefix: \"\"\nNext", "", true, 8, "Next"},
                    TextCase{"Prefix: a \"b\" c\nNext", "a \"b\" c", false, 8, "Next"},
                    TextCase{"Prefix: run \r\nNext", "run \r", false, 8, "Next"},
                    TextCase{"Prefix: two words\nNext", "two words", false, 8, "Next"},
                    TextCase{"Prefix: last", "last", false, 8, ""}));

TEST(Line, QuotedEmptyTextIsWrittenAsTwoQuotes) {
    std::istringstream in("ProtocolFile: \"\"\n");
    Line<std::string> line = readFrom<std::string>(in);
    EXPECT_EQ(printed(line, 1), "ProtocolFile: \"\"\n");
}

struct YesNoCase {
    std::string input;
    bool value;
};

std::ostream& operator<<(std::ostream& out, const YesNoCase& c) {
    return out << "yes/no value " << c.input;
}

class YesNoLine : public testing::TestWithParam<YesNoCase> {};

// Anything that does not start with N or n is true, including an empty value. The width is 26
// letters, the colon and one blank, and the rest of the line is used up, so "No thanks" leaves no
// stray word to be taken for a key.
TEST_P(YesNoLine, LooksOnlyAtTheFirstCharacterAndConsumesTheLine) {
    std::istringstream in("GradientDirectionsVerified: " + GetParam().input + "\nNext");
    std::string key;
    in >> key;
    Line<bool> line;
    readYesNo(line, in, key);
    EXPECT_TRUE(line.isSet());
    EXPECT_EQ(line.value(), GetParam().value);
    EXPECT_EQ(line.getName(), "GradientDirectionsVerified");
    EXPECT_EQ(line.getWidth(), 28);
    EXPECT_EQ(nextToken(in), "Next");
}

// The digit 0 reads as true, since it does not start with N; the numeric form of a bool must go
// through readLine().
INSTANTIATE_TEST_SUITE_P(Cases, YesNoLine,
                         testing::Values(YesNoCase{"NO", false}, YesNoCase{"No thanks", false},
                                         YesNoCase{"n", false}, YesNoCase{"YES", true},
                                         YesNoCase{"Y", true}, YesNoCase{"yes", true},
                                         YesNoCase{"0", true}, YesNoCase{"", true}));

TEST(Line, YesNoAtTheEndOfTheFileReadsAsTrue) {
    std::istringstream in("GradientInformationAvailable:");
    std::string key;
    in >> key;
    Line<bool> line;
    readYesNo(line, in, key);
    EXPECT_TRUE(line.isSet());
    EXPECT_TRUE(line.value());
}

// The key has 28 letters and a colon, so width 30 leaves one blank before YES. Width 0 is less
// than "V:" needs, and the word follows the colon directly.
TEST(Line, YesNoLinesAreWrittenAsWords) {
    Line<bool> yes("GradientInformationAvailable", true, 30);
    Line<bool> no("V", false, 0);
    std::ostringstream out;
    printYesNoIfAllSet(yes, out, 1);
    printYesNoIfAllSet(no, out, 2);
    EXPECT_EQ(out.str(), "GradientInformationAvailable: YES\nV:NO\n\n");
}

// A field width pads but does not cut, so a width that is too small still writes the full key and
// colon.
TEST(Line, WidthBelowTheKeyLengthWritesNoPadding) {
    Line<int> line;
    line.set("TR", 5, 0);
    EXPECT_EQ(printed(line, 1), "TR:5\n");
}

TEST(Line, UnsetLineWritesNothingNotEvenItsNewlines) {
    Line<int> number;
    Line<bool> flag;
    Line<std::string> text;
    EXPECT_EQ(printed(number, 3), "");
    EXPECT_EQ(printed(text, 3), "");
    std::ostringstream out;
    printYesNoIfAllSet(flag, out, 3);
    EXPECT_EQ(out.str(), "");
}

// Assignment changes the value only. A line that was not in the header needs set() with a name and
// width before it appears in the output.
TEST(Line, AssigningAValueToAnUnsetLineKeepsItUnwritten) {
    Line<int> line;
    line = 7;
    EXPECT_EQ(line.value(), 7);
    EXPECT_FALSE(line.isSet());
    EXPECT_EQ(printed(line, 1), "");
}

// The width covers the key column, not the value, so a longer number grows to the right and the
// value still starts at column 15.
TEST(Line, AssigningAValueKeepsNameWidthAndSetFlag) {
    std::istringstream in("NrOfVolumes:   3\n");
    Line<int> line = readFrom<int>(in);
    line = 10;
    line.updateValue(12);
    EXPECT_EQ(static_cast<int>(line), 12);
    EXPECT_EQ(printed(line, 1), "NrOfVolumes:   12\n");
}

TEST(Line, NonPositiveNewlineCountsWriteNoNewline) {
    EXPECT_EQ(printed(Line<int>("TR", 5, 4), 0), "TR: 5");
    EXPECT_EQ(printed(Line<int>("TR", 5, 4), -2), "TR: 5");
}

// Left adjustment is sticky on a stream while the field width applies to one output, so whatever
// is padded after a line is filled on the right, here 7 to "7   ".
TEST(Line, PrintingLeavesTheStreamLeftAdjusted) {
    std::ostringstream out;
    Line<int>("TR", 5, 4).printLineIfAllSet(out, 1);
    out.width(4);
    out << 7;
    EXPECT_EQ(out.str(), "TR: 5\n7   ");
}

// Width 6 is the four characters of "Key:" plus a blank and a tab. Leaving the line end unread is
// what lets a text line with no value stay empty instead of taking the next line.
TEST(GetNameAndWidth, StopsAtALineEndAndLeavesItInTheStream) {
    std::istringstream in(" \t\n x");
    std::string name;
    int width = 0;
    getNameAndWidth(in, "Key:", name, width);
    EXPECT_EQ(name, "Key");
    EXPECT_EQ(width, 6);
    EXPECT_EQ(in.peek(), '\n');
}

}  // namespace
