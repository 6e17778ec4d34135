// FMR headers: the exact text written back, the values read, and the file
// errors of the header (the reading rules, with the DMR ones: header_reading_test.cpp).
#include "myfmr.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "project_test_files.h"

namespace {

// Key column of 23 characters, with the normalisations a round trip makes:
// tabs after a key, numbers in other forms, trailing blanks after a quoted
// text, an unknown key, and the token after the slice timing table.
const char* const kHeader =
    "\n"
    "FileVersion:           7\n"
    "NrOfVolumes:           3\n"
    "NrOfSlices:            2\n"
    "NrOfSkippedVolumes:    0\n"
    "Prefix:                \"run1\"\n"
    "DataStorageFormat:     1\n"
    "DataType:              2\n"
    "TR:                    2000\n"
    "InterSliceTime:        0100\n"
    "TimeResolutionVerified:\t1\n"
    "TE:                    30\n"
    "SliceAcquisitionOrder: 1\n"
    "SliceAcquisitionOrderVerified: 0\n"
    "ResolutionX:           4\n"
    "ResolutionY:           3\n"
    "LoadAMRFile:           \"/d/anat 1.vmr\"   \n"
    "ShowAMRFile:           1\n"
    "ImageIndex:            0\n"
    "LayoutNColumns:        2\n"
    "LayoutNRows:           1\n"
    "LayoutZoomLevel:       1\n"
    "SegmentSize:           10\n"
    "SegmentOffset:         0\n"
    "NrOfLinkedProtocols:   1\n"
    "ProtocolFile:\t\tproto 1.prt\n"
    "InplaneResolutionX:    3.50\n"
    "InplaneResolutionY:    0.333333343\n"
    "SliceThickness:        3\n"
    "SliceGap:              0.5\n"
    "VoxelResolutionVerified: 1\n"
    "\n"
    "UnknownKey:            some words here\n"
    "\n"
    "PositionInformationFromImageHeaders\n"
    "\n"
    "PosInfosVerified:      1\n"
    "CoordinateSystem:      1\n"
    "Slice1CenterX:         -1.25\n"
    "Slice1CenterY:         2\n"
    "Slice1CenterZ:         -10\n"
    "SliceNCenterX:         -1.25\n"
    "SliceNCenterY:         2\n"
    "SliceNCenterZ:         10\n"
    "RowDirX:               1\n"
    "RowDirY:               0\n"
    "RowDirZ:               0\n"
    "ColDirX:               0\n"
    "ColDirY:               1\n"
    "ColDirZ:               0\n"
    "NRows:                 3\n"
    "NCols:                 4\n"
    "FoVRows:               10.5\n"
    "FoVCols:               1234567\n"
    "SliceThickness:        3.5\n"
    "GapThickness:          0.5\n"
    "\n"
    "\n"
    "NrOfPastSpatialTransformations: 0\n"
    "\n"
    "\n"
    "LeftRightConvention:   1\n"
    "\n"
    "\n"
    "FirstDataSourceFile:   /d/raw 1.dcm\n"
    "\n"
    "MultibandSequence:     0\n"
    "\n"
    "SliceTimingTableSize:  2\n"
    "0\n"
    "1000.5\n"
    "AcquisitionTime:       12:00\n";

// The text Save and PrintTo must give for kHeader, so it differs from the input where reading or
// writing normalises. Each of the two tabs after ProtocolFile: becomes one blank, 0100 comes back
// as 100 and 3.50 as 3.5. Floats keep six significant digits, so 0.333333343 is written as
// 0.333333 and 1234567 as 1.23457e+06: a saved header can hold less precision than the one loaded.
// UnknownKey and AcquisitionTime: are dropped together with their values, while the blank lines of
// the layout stay.
const char* const kWrittenBack =
    "\n"
    "FileVersion:           7\n"
    "NrOfVolumes:           3\n"
    "NrOfSlices:            2\n"
    "NrOfSkippedVolumes:    0\n"
    "Prefix:                \"run1\"\n"
    "DataStorageFormat:     1\n"
    "DataType:              2\n"
    "TR:                    2000\n"
    "InterSliceTime:        100\n"
    "TimeResolutionVerified: 1\n"
    "TE:                    30\n"
    "SliceAcquisitionOrder: 1\n"
    "SliceAcquisitionOrderVerified: 0\n"
    "ResolutionX:           4\n"
    "ResolutionY:           3\n"
    "LoadAMRFile:           \"/d/anat 1.vmr\"\n"
    "ShowAMRFile:           1\n"
    "ImageIndex:            0\n"
    "LayoutNColumns:        2\n"
    "LayoutNRows:           1\n"
    "LayoutZoomLevel:       1\n"
    "SegmentSize:           10\n"
    "SegmentOffset:         0\n"
    "NrOfLinkedProtocols:   1\n"
    "ProtocolFile:  proto 1.prt\n"
    "InplaneResolutionX:    3.5\n"
    "InplaneResolutionY:    0.333333\n"
    "SliceThickness:        3\n"
    "SliceGap:              0.5\n"
    "VoxelResolutionVerified: 1\n"
    "\n"
    "\n"
    "PositionInformationFromImageHeaders\n"
    "\n"
    "PosInfosVerified:      1\n"
    "CoordinateSystem:      1\n"
    "Slice1CenterX:         -1.25\n"
    "Slice1CenterY:         2\n"
    "Slice1CenterZ:         -10\n"
    "SliceNCenterX:         -1.25\n"
    "SliceNCenterY:         2\n"
    "SliceNCenterZ:         10\n"
    "RowDirX:               1\n"
    "RowDirY:               0\n"
    "RowDirZ:               0\n"
    "ColDirX:               0\n"
    "ColDirY:               1\n"
    "ColDirZ:               0\n"
    "NRows:                 3\n"
    "NCols:                 4\n"
    "FoVRows:               10.5\n"
    "FoVCols:               1.23457e+06\n"
    "SliceThickness:        3.5\n"
    "GapThickness:          0.5\n"
    "\n"
    "\n"
    "NrOfPastSpatialTransformations: 0\n"
    "\n"
    "\n"
    "LeftRightConvention:   1\n"
    "\n"
    "\n"
    "FirstDataSourceFile:   /d/raw 1.dcm\n"
    "\n"
    "MultibandSequence:     0\n"
    "\n"
    "SliceTimingTableSize:  2\n"
    "0\n"
    "1000.5\n";

// Goes through the disk both ways. The file is compared as a whole string, so a changed blank,
// newline or digit count fails the test just as a wrong value does.
TEST(FMRHeader, IsWrittenBackByteForByteInTheKnownLayout) {
    ScratchDirectory dir;
    writeFile(dir / "run1.fmr", kHeader);
    FMR project(dir / "run1.fmr", false);
    // Save writes to whatever fileName holds at the time of the call, so pointing it elsewhere
    // makes a copy and leaves run1.fmr as it was.
    project.fileName = dir / "copy.fmr";
    project.Save();
    EXPECT_EQ(readFile(dir / "copy.fmr"), kWrittenBack);
    // The project was loaded with false and holds no volumes, so saving it must not leave a data
    // file named after the copy.
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.stc"));
}

// Reads the members directly, which catches a value that is parsed wrongly but happens to print
// the same. The exact float comparisons hold because 3.5, 3 and 1000.5 have exact binary
// representations; a value such as 0.1 would need a tolerance.
TEST(FMRHeader, ExposesItsValuesThroughTheLineMembers) {
    ScratchDirectory dir;
    writeFile(dir / "run1.fmr", kHeader);
    FMR project(dir / "run1.fmr", false);
    EXPECT_EQ(project.fileName, dir / "run1.fmr");
    EXPECT_EQ(project.NrOfVolumes.value(), 3);
    // Line members also convert to their number, so callers can use them in arithmetic without
    // value().
    EXPECT_EQ(static_cast<int>(project.ResolutionX), 4);
    EXPECT_EQ(project.Prefix.value(), "run1");
    // The value comes without its quotes, and this flag records that they were there. The written
    // text depends on it to put them back around run1.
    EXPECT_TRUE(project.Prefix.quoted());
    EXPECT_EQ(project.LoadAMRFile.value(), "/d/anat 1.vmr");
    EXPECT_EQ(project.InplaneResolutionX.value(), 3.5f);
    // kHeader has two SliceThickness lines, 3 at the top level and 3.5 inside the position block.
    // They must land in separate members, or the later line would overwrite the earlier one.
    EXPECT_EQ(project.SliceThickness.value(), 3.0f);
    EXPECT_EQ(project.PosInfoSliceThickness.value(), 3.5f);
    EXPECT_EQ(project.sliceTimingTable, (std::vector<float>{0.0f, 1000.5f}));
    // The header announces 3 volumes, but the false passed to the constructor means no data is
    // read, and no run1.stc is needed beside the header.
    EXPECT_TRUE(project.volumes.empty());
}

// Compares against the same constant as the Save test, so file output and stream output cannot
// drift apart without one of the two failing.
TEST(FMRHeader, PrintToWritesTheSameTextAsSave) {
    ScratchDirectory dir;
    writeFile(dir / "run1.fmr", kHeader);
    FMR project(dir / "run1.fmr", false);
    std::ostringstream out;
    project.PrintTo(out);
    EXPECT_EQ(out.str(), kWrittenBack);
}

// A header that lacks a key still gives a readable member. For FileVersion that is -1, so code
// that must tell a missing line from a stored one has to ask isSet() rather than look at the
// number.
TEST(FMRHeader, FileVersionStartsAtMinusOneAndUnset) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", "NrOfVolumes: 1\n");
    FMR project(dir / "run.fmr", false);
    EXPECT_EQ(project.FileVersion.value(), -1);
    EXPECT_FALSE(project.FileVersion.isSet());
    EXPECT_FALSE(project.NrOfSlices.isSet());
}

TEST(FMRHeader, MissingHeaderIsAnOpenFileError) {
    ScratchDirectory dir;
    try {
        // Reading happens in the constructor, so the failure surfaces here and no project object
        // is ever available to the caller.
        FMR project(dir / "absent.fmr", false);
        // Reached when nothing was thrown. An exception of another type passes the catch below and
        // GoogleTest reports it as a failure, so the type is checked as well as the text.
        FAIL() << "no exception";
    } catch (const OpenFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed opening for reading: " + (dir / "absent.fmr"));
    }
}

TEST(FMRHeader, HeaderThatCannotBeCreatedIsAWriteFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", "TR: 5\n");
    FMR project(dir / "run.fmr", false);
    // Loading succeeds first, then the name is moved into a subdirectory that was never made. Save
    // has to report this and not create the directory.
    project.fileName = dir / "missing/run.fmr";
    try {
        project.Save();
        FAIL() << "no exception";
    } catch (const WriteFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot Create file: " + (dir / "missing/run.fmr"));
    }
}

// On Linux /dev/full opens normally and then refuses written data with ENOSPC. Text as short as
// this can sit in a stream buffer until it is flushed, so a check made right after opening, or
// before the flush, would miss the failure.
TEST(FMRHeader, HeaderWriteThatFailsAfterOpeningIsAWriteFileError) {
    ScratchDirectory dir;
    writeFile(dir / "run.fmr", "TR: 5\n");
    FMR project(dir / "run.fmr", false);
    project.fileName = "/dev/full";
    try {
        project.Save();
        FAIL() << "no exception";
    } catch (const WriteFileError& error) {
        // The tail is the system's own text for ENOSPC, so the error number has to survive until
        // the message is built.
        EXPECT_EQ(std::string(error.what()), "Failed writing /dev/full: No space left on device");
    }
}

TEST(IOError, FamilyDerivesFromRuntimeErrorAndKeepsTheMessage) {
    const OpenFileError open("Failed opening for reading: /d/run.fmr");
    const ReadFileError read("Can only read DataStorageFormat 3, Not 2");
    const WriteFileError write("Cannot Create file: /d/run.fmr");
    // These two bindings compile only while the classes derive publicly from IOError and
    // std::runtime_error. Reading what() through them shows that the message survives in the base
    // class, which handlers catching a general type rely on.
    const IOError& base = open;
    const std::runtime_error& runtime = write;
    EXPECT_EQ(std::string(base.what()), "Failed opening for reading: /d/run.fmr");
    EXPECT_EQ(std::string(read.what()), "Can only read DataStorageFormat 3, Not 2");
    EXPECT_EQ(std::string(runtime.what()), "Cannot Create file: /d/run.fmr");
    EXPECT_NE(dynamic_cast<const IOError*>(&read), nullptr);
}

}  // namespace
