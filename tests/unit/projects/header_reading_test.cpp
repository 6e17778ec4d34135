// How FMR and DMR headers are read, one rule per case, for both kinds in one
// suite: the text a header is written back as shows what was read.
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mydmr.h"
#include "myfmr.h"
#include "project_test_files.h"

namespace {

// Chooses the class that reads a case and the extension its header is saved under. Both kinds
// share one table, which keeps rules that differ between them side by side.
enum class Kind { FMR, DMR };

// A header of a kind and the text it is written back as.
struct ReadingCase {
    Kind kind;
    // States the rule in words and is printed when the case fails; it plays no part in the check
    // itself.
    std::string rule;
    // Headers are matched word by word, not line by line. In "Comment: see TR: 7" the word TR: is
    // found in the middle of the line and sets 7, whereas "TR:5" is a single word that equals no
    // key and is passed over.
    std::string header;
    // Starts with the newline that is written even for an empty header. Keys follow the fixed
    // order of the layout, not that of the input, and a key that was never read does not appear.
    // TE, NrOfVolumes, FileVersion therefore come back as FileVersion, NrOfVolumes, TE.
    std::string written;
};

// GoogleTest finds this through the parameter's own namespace and uses it to describe a failing
// case. Without it the struct would be shown as raw bytes. The kind is put in front because the
// rule text alone may not say which class was used.
std::ostream& operator<<(std::ostream& out, const ReadingCase& c) {
    return out << (c.kind == Kind::FMR ? "FMR: " : "DMR: ") << c.rule;
}

class HeaderReading : public testing::TestWithParam<ReadingCase> {};

// Reading has no direct check here: a value counts as read if it shows up in the printed text. A
// failure can therefore come from the reader or from the writer, and a change to the written
// layout touches every case of that kind.
TEST_P(HeaderReading, FollowsTheRule) {
    const ReadingCase& c = GetParam();
    ScratchDirectory dir;
    std::ostringstream out;
    if (c.kind == Kind::FMR) {
        writeFile(dir / "run.fmr", c.header);
        // The false keeps loading to the header, so cases may announce volumes without any data
        // file existing. The temporary project lives until the end of the statement, long enough
        // for PrintTo to finish.
        FMR(dir / "run.fmr", false).PrintTo(out);
    } else {
        writeFile(dir / "dwi.dmr", c.header);
        // Same steps for the other class. For a gradient table with NrOfVolumes 3 and the rows "1
        // 2 3 4" and "5 6", the text ends with "5 6 0 0": the cut row is padded, and the third row
        // is not made up.
        DMR(dir / "dwi.dmr", false).PrintTo(out);
    }
    // Exact comparison also pins the spacing after a key, which is kept from the input: "TR:  6"
    // returns with both blanks.
    EXPECT_EQ(out.str(), c.written);
}

// Several cases follow from one mechanism: a failed number read stores 0 and stops the reader. In
// the first, NrOfVolumes: expects a number but meets the word NrOfSlices:, so 0 is kept, without a
// blank since a newline followed the key, and neither NrOfSlices nor TR is read. Other cases
// depend on one token being thrown away after a table. With size 1 and the number 5, the next word
// NrOfVolumes: is lost, its 3 matches no key, and reading resumes at NrOfSlices:. Headers meant to
// keep that key need a filler word, like the x and y used here.
const std::vector<ReadingCase> kCases = {
    ReadingCase{Kind::FMR, "a numeric key at the line end swallows the next key and ends reading",
                "NrOfVolumes:\nNrOfSlices: 4\nTR: 5\n", "\nNrOfVolumes:0\n"},
    ReadingCase{Kind::FMR, "an unparsable value ends reading", "TR: abc\nTE: 5\n", "\nTR: 0\n"},
    ReadingCase{Kind::FMR, "the token after the slice timing table is discarded even when a key",
                "SliceTimingTableSize: 1\n5\nNrOfVolumes: 3\nNrOfSlices: 2\n",
                "\nNrOfSlices: 2\nSliceTimingTableSize: 1\n5\n"},
    ReadingCase{Kind::FMR, "a slice timing table of size 0 reads no number but discards a token",
                "SliceTimingTableSize: 0\nNrOfVolumes: 3\nTR: 5\n",
                "\nTR: 5\nSliceTimingTableSize: 0\n"},
    ReadingCase{Kind::FMR, "a short slice timing table is filled with zeros",
                "SliceTimingTableSize: 3\n5\n", "\nSliceTimingTableSize: 3\n5\n0\n0\n"},
    ReadingCase{Kind::FMR, "a second slice timing table is appended to the first",
                "SliceTimingTableSize: 1\n5\nx\nSliceTimingTableSize: 2\n6\n7\ny\n",
                "\nSliceTimingTableSize: 2\n5\n6\n7\n"},
    ReadingCase{Kind::FMR, "a block without GapThickness takes in the rest of the file",
                "PositionInformationFromImageHeaders\nPosInfosVerified: 1\nNRows: 3\n"
                "LeftRightConvention: 1\nFirstDataSourceFile: x\nTR: 5\n",
                "\n\nPositionInformationFromImageHeaders\n\nPosInfosVerified: 1\nNRows: 3\n"},
    ReadingCase{Kind::FMR, "a block read without PosInfosVerified is written without its title",
                "PositionInformationFromImageHeaders\nNRows: 3\nGapThickness: 1\n"
                "NrOfPastSpatialTransformations: 0\n",
                "\nNRows: 3\nGapThickness: 1\n\n\nNrOfPastSpatialTransformations: 0\n\n\n"},
    ReadingCase{Kind::FMR, "position keys outside the block are not recognised",
                "NRows: 3\nGapThickness: 1\nTR: 5\n", "\nTR: 5\n"},
    ReadingCase{Kind::FMR, "the block's SliceThickness is apart from the top-level one",
                "SliceThickness: 2\nPositionInformationFromImageHeaders\nSliceThickness: "
                "3\nGapThickness: 0\n",
                "\nSliceThickness: 2\nSliceThickness: 3\nGapThickness: 0\n\n\n"},
    ReadingCase{Kind::FMR, "a second ProtocolFile replaces the first",
                "NrOfLinkedProtocols: 2\nProtocolFile: a.prt\nProtocolFile: b.prt\n",
                "\nNrOfLinkedProtocols: 2\nProtocolFile: b.prt\n"},
    ReadingCase{Kind::FMR, "a line that occurs twice ends with its second value", "TR: 5\nTR:  6\n",
                "\nTR:  6\n"},
    ReadingCase{Kind::FMR, "a word inside an unknown line that equals a key is taken as that key",
                "Comment: see TR: 7\n", "\nTR: 7\n"},
    ReadingCase{Kind::FMR, "the order of lines in the file does not matter",
                "TE: 30\nNrOfVolumes: 2\nFileVersion: 6\n",
                "\nFileVersion: 6\nNrOfVolumes: 2\nTE: 30\n"},
    ReadingCase{Kind::FMR, "a final text line keeps its value",
                "TR: 5\nFirstDataSourceFile: /d/x.dcm\n",
                "\nTR: 5\nFirstDataSourceFile: /d/x.dcm\n\n"},
    ReadingCase{Kind::FMR, "a text line without a final newline keeps its value", "Prefix: run",
                "\nPrefix: run\n"},
    ReadingCase{Kind::FMR, "an empty header writes only the leading newline", "", "\n"},
    ReadingCase{Kind::FMR, "a key glued to its value is not recognised", "TR:5\nTE: 3\n",
                "\nTE: 3\n"},
    ReadingCase{Kind::FMR, "DMR keys are not recognised in an FMR header",
                "DisplayVolume: 3\nGradientInformationAvailable: YES\nTR: 5\n", "\nTR: 5\n"},
    ReadingCase{Kind::DMR,
                "the token after GradientInformationAvailable NO is discarded, even a key",
                "NrOfVolumes: 2\nGradientInformationAvailable: NO\nTR: 5\nTE: 6\n",
                "\nNrOfVolumes: 2\nTE: 6\nGradientInformationAvailable: NO\n"},
    ReadingCase{Kind::DMR, "a table that ends early gets one row of zeros and ends reading",
                "NrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4\n",
                "\nNrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4\n0 0 0 0\n"},
    ReadingCase{Kind::DMR, "a row cut short keeps its numbers and zeros for the rest",
                "NrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4\n5 6\n",
                "\nNrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4\n5 6 0 0\n"},
    ReadingCase{Kind::DMR, "a table without a final newline has only its complete rows",
                "NrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4",
                "\nNrOfVolumes: 3\nGradientInformationAvailable: YES\n1 2 3 4\n"},
    ReadingCase{Kind::DMR, "a table before NrOfVolumes is not read",
                "GradientInformationAvailable: YES\n1 2 3 4\nNrOfVolumes: 1\n",
                "\nNrOfVolumes: 1\nGradientInformationAvailable: YES\n"},
    ReadingCase{Kind::DMR, "FMR-only keys are skipped and not written",
                "NrOfLinkedProtocols: 1\nDisplayVolume: 4\nMultibandSequence: 2\n"
                "SliceTimingTableSize: 1\n7\n",
                "\nDisplayVolume: 4\n"},
    ReadingCase{Kind::DMR, "a yes/no value starting with N reads as NO, anything else as YES",
                "GradientDirectionsVerified: No thanks\nGradientInformationAvailable: 0\nx\n"
                "TR: 5\n",
                "\nTR: 5\nGradientDirectionsVerified: NO\nGradientInformationAvailable: YES\n"},
    ReadingCase{Kind::DMR, "the position block reads as in an FMR header",
                "PositionInformationFromImageHeaders\nPosInfosVerified: 0\nNRows: 3\n"
                "GapThickness: 0\nGradientXDirInterpretation: 2\n",
                "\n\nPositionInformationFromImageHeaders\n\nPosInfosVerified: 0\nNRows: 3\n"
                "GapThickness: 0\n\n\nGradientXDirInterpretation: 2\n"}};

// Makes one test per element, numbered by its position from 0 since no name generator is given.
// Inserting a case in the middle renumbers those after it, which matters when a test filter
// selects by number; the first DMR case is 19.
INSTANTIATE_TEST_SUITE_P(Rules, HeaderReading, testing::ValuesIn(kCases));

}  // namespace
