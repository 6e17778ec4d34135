/*
 * Holds the one table that drives both reading and writing of the header lines common to the two
 * projects. Each row ties a file token to a member of ProjectHeaderLines and to the number of line
 * breaks written after it. header_table copies the rows into a project's table and adds that
 * project's own lines; read_known_line then looks rows up by token, and print_lines walks them in
 * sequence. Row order therefore fixes the order of the written file.
 */
#include "projectheader.h"

namespace project_header {

// Built on the first call and kept until the program ends, so the reference stays valid.
const SharedHeaderKeys& shared_header_keys() {
    using P = ProjectHeaderLines;
    // The groups stay separate because "SliceThickness:" occurs in two of them with different
    // members, and a lookup stops at its first match. "GapThickness:" must stay last in its block,
    // since reading leaves the block at that token. A count above 1 leaves blank lines: 3 gives
    // two.
    static const SharedHeaderKeys keys{
        {
            {"FileVersion:", &P::FileVersion, 1},
            {"NrOfVolumes:", &P::NrOfVolumes, 1},
            {"NrOfSlices:", &P::NrOfSlices, 1},
            {"NrOfSkippedVolumes:", &P::NrOfSkippedVolumes, 1},
            {"Prefix:", &P::Prefix, 1},
            {"DataStorageFormat:", &P::DataStorageFormat, 1},
            {"DataType:", &P::DataType, 1},
            {"TR:", &P::TR, 1},
            {"InterSliceTime:", &P::InterSliceTime, 1},
            {"TimeResolutionVerified:", &P::TimeResolutionVerified, 1},
            {"TE:", &P::TE, 1},
            {"SliceAcquisitionOrder:", &P::SliceAcquisitionOrder, 1},
            {"SliceAcquisitionOrderVerified:", &P::SliceAcquisitionOrderVerified, 1},
            {"ResolutionX:", &P::ResolutionX, 1},
            {"ResolutionY:", &P::ResolutionY, 1},
            {"LoadAMRFile:", &P::LoadAMRFile, 1},
            {"ShowAMRFile:", &P::ShowAMRFile, 1},
            {"ImageIndex:", &P::ImageIndex, 1},
            {"LayoutNColumns:", &P::LayoutNColumns, 1},
            {"LayoutNRows:", &P::LayoutNRows, 1},
            {"LayoutZoomLevel:", &P::LayoutZoomLevel, 1},
            {"SegmentSize:", &P::SegmentSize, 1},
            {"SegmentOffset:", &P::SegmentOffset, 1},
        },
        {
            {"ProtocolFile:", &P::ProtocolFile, 1},
            {"InplaneResolutionX:", &P::InplaneResolutionX, 1},
            {"InplaneResolutionY:", &P::InplaneResolutionY, 1},
            {"SliceThickness:", &P::SliceThickness, 1},
            {"SliceGap:", &P::SliceGap, 1},
            {"VoxelResolutionVerified:", &P::VoxelResolutionVerified, 2},
        },
        {
            {"PosInfosVerified:", &P::PosInfosVerified, 1},
            {"CoordinateSystem:", &P::CoordinateSystem, 1},
            {"Slice1CenterX:", &P::Slice1CenterX, 1},
            {"Slice1CenterY:", &P::Slice1CenterY, 1},
            {"Slice1CenterZ:", &P::Slice1CenterZ, 1},
            {"SliceNCenterX:", &P::SliceNCenterX, 1},
            {"SliceNCenterY:", &P::SliceNCenterY, 1},
            {"SliceNCenterZ:", &P::SliceNCenterZ, 1},
            {"RowDirX:", &P::RowDirX, 1},
            {"RowDirY:", &P::RowDirY, 1},
            {"RowDirZ:", &P::RowDirZ, 1},
            {"ColDirX:", &P::ColDirX, 1},
            {"ColDirY:", &P::ColDirY, 1},
            {"ColDirZ:", &P::ColDirZ, 1},
            {"NRows:", &P::NRows, 1},
            {"NCols:", &P::NCols, 1},
            {"FoVRows:", &P::FoVRows, 1},
            {"FoVCols:", &P::FoVCols, 1},
            {"SliceThickness:", &P::PosInfoSliceThickness, 1},
            {"GapThickness:", &P::GapThickness, 3},
        },
        {
            {"NrOfPastSpatialTransformations:", &P::NrOfPastSpatialTransformations, 3},
            {"LeftRightConvention:", &P::LeftRightConvention, 3},
            {"FirstDataSourceFile:", &P::FirstDataSourceFile, 2},
        },
    };
    return keys;
}

}  // namespace project_header
