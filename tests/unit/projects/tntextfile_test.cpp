// The labelled-value text reader and writer: sequential reading with
// optional labels, and the exact layout the writer produces.
#include "tntextfilereader.h"
#include "tntextfilewriter.h"

#include <string>

#include <gtest/gtest.h>

#include "project_test_files.h"

namespace {

// Feeds small hand-written files to TNTextFileReader and compares the bytes TNTextFileWriter
// produces, ending with a round trip through both. The reader moves forward through the file: a
// load whose label does not match leaves its variable alone and the position unchanged, so values
// must be asked for in file order. Variables therefore start with a value that differs from the
// expected one wherever a skipped load has to be noticed. Writer tests close the file by leaving
// an inner scope before they read it.
TEST(TNTextFileReader, SkipsALabelThatIsAbsentAndMatchesTheNextOne) {
    ScratchDirectory dir;
    writeFile(dir / "values.txt", "First: 1\nThird: 3\n");
    TNTextFileReader reader(dir / "values.txt");
    int first = -1;
    int second = -1;
    int third = -1;
    reader.load(first, "First");
    reader.load(second, "Second");
    reader.load(third, "Third");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(third, 3);
}

TEST(TNTextFileReader, ReadsEveryKindOfValue) {
    ScratchDirectory dir;
    // Three quoting forms are covered: a quoted word, a bare word, and a lone quote inside a word,
    // where only the part after the quote is kept.
    writeFile(dir / "values.txt",
              "Count: 12\nScale: 2.5\nName: run1\nFlag: 3\nOff: 0\nUpper: YES\nLower: yes\n"
              "Quoted: \"abc\"\nPlain: abc\nLone: x\"abc\n");
    TNTextFileReader reader(dir / "values.txt");
    int count = 0;
    float scale = 0;
    std::string name, quoted, plain, lone;
    // Off and lower start as true, so a false result proves that the load assigned them. Flag
    // holds 3, which shows that a nonzero number other than 1 also counts as true.
    bool flag = false, off = true, upper = false, lower = true;
    reader.load(count, "Count");
    reader.load(scale, "Scale");
    reader.load(name, "Name");
    reader.loadAsInt(flag, "Flag");
    reader.loadAsInt(off, "Off");
    reader.loadYesNo(upper, "Upper");
    // The match is case-sensitive: "yes" in lower case loads as false.
    reader.loadYesNo(lower, "Lower");
    reader.loadQuoted(quoted, "Quoted");
    reader.loadQuoted(plain, "Plain");
    reader.loadQuoted(lone, "Lone");
    EXPECT_EQ(count, 12);
    EXPECT_EQ(scale, 2.5f);
    EXPECT_EQ(name, "run1");
    EXPECT_TRUE(flag);
    EXPECT_FALSE(off);
    EXPECT_TRUE(upper);
    EXPECT_FALSE(lower);
    EXPECT_EQ(quoted, "abc");
    EXPECT_EQ(plain, "abc");
    EXPECT_EQ(lone, "abc");
}

TEST(TNTextFileReader, CutsAQuotedTextAtItsFirstBlank) {
    ScratchDirectory dir;
    writeFile(dir / "values.txt", "Title: \"two words\"\nNext: 1\n");
    TNTextFileReader reader(dir / "values.txt");
    std::string title;
    int next = 0;
    // Reading stops at the blank, so title gets "two" and the rest, words", stays next in the
    // file. The load of Next then meets that word instead of its label and changes nothing.
    reader.loadQuoted(title, "Title");
    reader.load(next, "Next");
    EXPECT_EQ(title, "two");
    EXPECT_EQ(next, 0);  // the rest of the title blocks the way
    // Asking for the leftover word itself matches, which proves where the reader stopped.
    EXPECT_TRUE(reader.readSectionHeader("words\""));
}

TEST(TNTextFileReader, StopsAfterAValueThatCannotBeParsed) {
    ScratchDirectory dir;
    writeFile(dir / "values.txt", "Count: many\nScale: 2\n");
    TNTextFileReader reader(dir / "values.txt");
    int count = 5;
    float scale = 1;
    reader.load(count, "Count");
    reader.load(scale, "Scale");
    // The failed number ends reading for good: scale keeps its 1, and a direct request for the
    // label that follows in the file fails too.
    EXPECT_EQ(scale, 1.0f);
    EXPECT_FALSE(reader.readLabel("Scale"));
}

TEST(TNTextFileReader, AMissingFileMatchesNothing) {
    ScratchDirectory dir;
    TNTextFileReader reader(dir / "absent.txt");
    int count = 7;
    reader.load(count, "Count");
    EXPECT_EQ(count, 7);
    EXPECT_FALSE(reader.readLabel("Count"));
    EXPECT_FALSE(reader.readSectionHeader("Title"));
}

TEST(TNTextFileWriter, PadsEveryLabelToTheLongestLabelPlusTwo) {
    ScratchDirectory dir;
    {
        TNTextFileWriter writer(dir / "out.txt");
        // The longest label has 18 letters, so values start after 20 columns: "NrOfSlices:" takes
        // 11 and is followed by 9 blanks.
        writer.setLabelWidth("InplaneResolutionX");
        writer.save(3, "NrOfSlices");
        writer.save(2.5f, "InplaneResolutionX");
        // Floats are written with six significant digits, so two thirds becomes 0.666667.
        writer.save(2.0f / 3.0f, "Third");
        writer.saveAsInt(true, "On");
        writer.saveAsInt(false, "Off");
        writer.saveYesNo(true, "Yes");
        writer.saveYesNo(false, "No");
        // A plain save writes the text as it is, blank included; only saveQuoted puts quotes
        // around it.
        writer.save(std::string("run 1"), "Name");
        writer.saveQuoted("run 1", "Quoted");
    }
    EXPECT_EQ(readFile(dir / "out.txt"),
              "NrOfSlices:         3\n"
              "InplaneResolutionX: 2.5\n"
              "Third:              0.666667\n"
              "On:                 1\n"
              "Off:                0\n"
              "Yes:                YES\n"
              "No:                 NO\n"
              "Name:               run 1\n"
              "Quoted:             \"run 1\"\n");
}

TEST(TNTextFileWriter, WithoutALabelWidthWritesOneBlankAfterTheColon) {
    ScratchDirectory dir;
    {
        TNTextFileWriter writer(dir / "out.txt");
        writer.save(3, "NrOfSlices");
        // Seven digits exceed the six that are kept, so the number switches to exponent form,
        // 1.23457e+06.
        writer.save(1234567.0f, "Big");
        // A label alone ends with its colon and blank, without a line break, so the expected file
        // stops there.
        writer.writeLabel("Bare");
    }
    EXPECT_EQ(readFile(dir / "out.txt"), "NrOfSlices: 3\nBig: 1.23457e+06\nBare: ");
}

TEST(TNTextFileWriter, SectionsWrittenAreReadBack) {
    ScratchDirectory dir;
    {
        TNTextFileWriter writer(dir / "out.txt");
        // Six letters plus two give 8 columns, so "First:" is followed by two blanks and "Second:"
        // by one.
        writer.setLabelWidth("Second");
        writer.writeSectionHeader("Geometry");
        writer.save(1, "First");
        writer.save(2, "Second");
        writer.writeBlankLine();
        writer.writeSectionHeader("Names");
        writer.saveQuoted("abc", "Name");
    }
    EXPECT_EQ(readFile(dir / "out.txt"),
              "Geometry\nFirst:  1\nSecond: 2\n\nNames\nName:   \"abc\"\n");

    TNTextFileReader reader(dir / "out.txt");
    int first = 0;
    int second = 0;
    std::string name;
    // Names comes later in the file. The failed match must not consume Geometry, or the next line
    // would fail.
    EXPECT_FALSE(reader.readSectionHeader("Names"));
    EXPECT_TRUE(reader.readSectionHeader("Geometry"));
    reader.load(first, "First");
    reader.load(second, "Second");
    // The blank line between the sections is skipped on the way to the header.
    EXPECT_TRUE(reader.readSectionHeader("Names"));
    reader.loadQuoted(name, "Name");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(name, "abc");
}

TEST(TNTextFileWriter, AFileThatCannotBeCreatedIsSilentlyNotWritten) {
    ScratchDirectory dir;
    TNTextFileWriter writer(dir / "missing/out.txt");
    // Saving to a file that did not open neither throws nor creates the missing folder.
    writer.save(1, "First");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing/out.txt"));
}

}  // namespace
