// FMR project: a functional time series kept as a text header (".fmr") and a
// binary STC data file named after the header's "Prefix:" line, in the same
// directory. The header is read into one Line per known key; lines that were
// present are written back in a fixed order at the column they had, unknown
// keys are dropped. Also home of the file-error exceptions that the DMR
// project throws too, and of the data-file helpers both projects share.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "line.h"
#include "volume.h"

class IOError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OpenFileError : public IOError {
  public:
    using IOError::IOError;
};

class ReadFileError : public IOError {
  public:
    using IOError::IOError;
};

class WriteFileError : public IOError {
  public:
    using IOError::IOError;
};

class FMR {
  public:
    // Reads the header; with loadData also the STC file (LoadSTC).
    FMR(std::string fileName, bool loadData);
    ~FMR();

    // Replaces volumes by the content of the STC file of fileName and Prefix.
    void LoadSTC();
    void PrintTo(std::ostream& out);
    // Writes the header and, when volumes are loaded, the STC file.
    void Save();
    // Loads the data if needed, takes the new name and its base name as
    // prefix, and saves: the copy's data file lies beside the new header.
    void SaveAs(std::string newName);

    std::string fileName;

    Line<int> FileVersion;
    Line<int> NrOfVolumes;
    Line<int> NrOfSlices;
    Line<int> NrOfSkippedVolumes;
    Line<std::string> Prefix;
    Line<int> DataStorageFormat;
    Line<int> DataType;
    Line<int> TR;
    Line<int> InterSliceTime;
    Line<bool> TimeResolutionVerified;
    Line<int> TE;
    Line<int> SliceAcquisitionOrder;
    Line<bool> SliceAcquisitionOrderVerified;
    Line<int> ResolutionX;
    Line<int> ResolutionY;
    Line<std::string> LoadAMRFile;
    Line<bool> ShowAMRFile;
    Line<int> ImageIndex;
    Line<int> LayoutNColumns;
    Line<int> LayoutNRows;
    Line<int> LayoutZoomLevel;
    Line<int> SegmentSize;
    Line<int> SegmentOffset;
    Line<int> NrOfLinkedProtocols;
    Line<std::string> ProtocolFile;
    Line<float> InplaneResolutionX;
    Line<float> InplaneResolutionY;
    Line<float> SliceThickness;
    Line<float> SliceGap;
    Line<bool> VoxelResolutionVerified;

    // Position block, recognised only after "PositionInformationFromImageHeaders".
    Line<bool> PosInfosVerified;
    Line<int> CoordinateSystem;
    Line<float> Slice1CenterX;
    Line<float> Slice1CenterY;
    Line<float> Slice1CenterZ;
    Line<float> SliceNCenterX;
    Line<float> SliceNCenterY;
    Line<float> SliceNCenterZ;
    Line<float> RowDirX;
    Line<float> RowDirY;
    Line<float> RowDirZ;
    Line<float> ColDirX;
    Line<float> ColDirY;
    Line<float> ColDirZ;
    Line<int> NRows;
    Line<int> NCols;
    Line<float> FoVRows;
    Line<float> FoVCols;
    Line<float> PosInfoSliceThickness;  // the block's "SliceThickness:"
    Line<float> GapThickness;

    Line<int> NrOfPastSpatialTransformations;
    Line<std::string> LeftRightConvention;
    Line<std::string> FirstDataSourceFile;
    Line<int> MultibandSequence;
    Line<int> SliceTimingTableSize;

    std::vector<float> sliceTimingTable;
    std::vector<Volume<float>> volumes;

  private:
    std::string stcFileName() const;
};

// Data-file machinery shared by the FMR and DMR projects.
namespace project_data {

enum class ElementType { Int16, Float32 };

// Which of the two outer loops runs slowest in the file; rows and columns
// always follow, x fastest.
enum class ElementOrder {
    SliceThenVolume,  // STC: z, t, y, x
    VolumeThenSlice,  // DWI: t, z, y, x
};

struct DataLayout {
    int volumes;
    int slices;
    int rows;
    int columns;
    ElementType type;
    ElementOrder order;
};

// "DataType:" set and 2 means float data; anything else, 16-bit integers.
ElementType element_type(const Line<int>& dataType);

// getPath(headerName) + prefix + extension. A prefix holding a separator
// would name a file outside the header's directory: ReadFileError.
std::string data_file_name(const std::string& headerName, const std::string& prefix,
                           const std::string& extension);

// Volumes (columns, rows, slices), one per volume of the layout, from the
// open stream of dataName. A file shorter than the layout needs, a read
// error, or a negative count (named after headerName) is a ReadFileError;
// bytes beyond the expected end are ignored.
std::vector<Volume<float>> read_volumes(std::istream& in, const std::string& dataName,
                                        const std::string& headerName, const DataLayout& layout);

// Writes the volumes in the layout's order and element type. The volumes
// must have the layout's dimensions.
void write_volumes(std::ostream& out, const std::vector<Volume<float>>& volumes,
                   const DataLayout& layout);

// 16-bit elements are signed two's complement: 0xFFFF is -1.
float int16_to_float(std::uint16_t pattern);
// Truncates toward zero to 32 bits and keeps the low 16; NaN and values
// outside the 32-bit range become 0.
std::uint16_t float_to_int16(float value);

// Hands the stream to line when token is key.
template <typename L>
bool read_if_key(std::istream& in, const std::string& token, const char* key, L& line) {
    if (token != key) {
        return false;
    }
    line.readLine(in, token);
    return true;
}

// The header's token loop: every token goes to topLevel; after the token
// "PositionInformationFromImageHeaders" the tokens up to and including
// "GapThickness:" go to positionBlock only; then the current token goes to
// trailing. Reading ends at the end of the file or at the first value that
// cannot be parsed.
template <typename TopLevel, typename PositionBlock, typename Trailing>
void read_header_tokens(std::istream& in, TopLevel topLevel, PositionBlock positionBlock,
                        Trailing trailing) {
    std::string token;
    while (in >> token) {
        topLevel(token);
        if (token == "PositionInformationFromImageHeaders") {
            while (in.good() && token != "GapThickness:") {
                if (!(in >> token)) {
                    break;
                }
                positionBlock(token);
            }
        }
        trailing(token);
        if (!in.good()) {
            break;
        }
    }
}

// One formatted float; 0 when it cannot be read.
float read_float_or_zero(std::istream& in);

// Opens name with mode; failure is an OpenFileError of failureText + name.
std::ifstream open_for_reading(const std::string& name, const std::string& failureText,
                               std::ios::openmode mode);

// The layout of the project's data file, from its header lines.
template <typename Project>
DataLayout data_layout(const Project& project, ElementOrder order) {
    return DataLayout{project.NrOfVolumes.value(),    project.NrOfSlices.value(),
                      project.ResolutionY.value(),    project.ResolutionX.value(),
                      element_type(project.DataType), order};
}

// The first block of header lines both projects share. ownKey and ownLine
// are the one line of that block the two projects name differently.
template <typename Project>
bool read_first_block_line(std::istream& in, const std::string& token, Project& p,
                           const char* ownKey, Line<int>& ownLine) {
    return read_if_key(in, token, "FileVersion:", p.FileVersion) ||
           read_if_key(in, token, "NrOfVolumes:", p.NrOfVolumes) ||
           read_if_key(in, token, "NrOfSlices:", p.NrOfSlices) ||
           read_if_key(in, token, "NrOfSkippedVolumes:", p.NrOfSkippedVolumes) ||
           read_if_key(in, token, "Prefix:", p.Prefix) ||
           read_if_key(in, token, "DataStorageFormat:", p.DataStorageFormat) ||
           read_if_key(in, token, "DataType:", p.DataType) || read_if_key(in, token, "TR:", p.TR) ||
           read_if_key(in, token, "InterSliceTime:", p.InterSliceTime) ||
           read_if_key(in, token, "TimeResolutionVerified:", p.TimeResolutionVerified) ||
           read_if_key(in, token, "TE:", p.TE) ||
           read_if_key(in, token, "SliceAcquisitionOrder:", p.SliceAcquisitionOrder) ||
           read_if_key(in, token,
                       "SliceAcquisitionOrderVerified:", p.SliceAcquisitionOrderVerified) ||
           read_if_key(in, token, "ResolutionX:", p.ResolutionX) ||
           read_if_key(in, token, "ResolutionY:", p.ResolutionY) ||
           read_if_key(in, token, "LoadAMRFile:", p.LoadAMRFile) ||
           read_if_key(in, token, "ShowAMRFile:", p.ShowAMRFile) ||
           read_if_key(in, token, "ImageIndex:", p.ImageIndex) ||
           read_if_key(in, token, "LayoutNColumns:", p.LayoutNColumns) ||
           read_if_key(in, token, "LayoutNRows:", p.LayoutNRows) ||
           read_if_key(in, token, "LayoutZoomLevel:", p.LayoutZoomLevel) ||
           read_if_key(in, token, "SegmentSize:", p.SegmentSize) ||
           read_if_key(in, token, "SegmentOffset:", p.SegmentOffset) ||
           read_if_key(in, token, ownKey, ownLine) ||
           read_if_key(in, token, "ProtocolFile:", p.ProtocolFile) ||
           read_if_key(in, token, "InplaneResolutionX:", p.InplaneResolutionX) ||
           read_if_key(in, token, "InplaneResolutionY:", p.InplaneResolutionY) ||
           read_if_key(in, token, "SliceThickness:", p.SliceThickness) ||
           read_if_key(in, token, "SliceGap:", p.SliceGap) ||
           read_if_key(in, token, "VoxelResolutionVerified:", p.VoxelResolutionVerified);
}

// The lines of the position block.
template <typename Project>
bool read_position_line(std::istream& in, const std::string& token, Project& p) {
    return read_if_key(in, token, "PosInfosVerified:", p.PosInfosVerified) ||
           read_if_key(in, token, "CoordinateSystem:", p.CoordinateSystem) ||
           read_if_key(in, token, "Slice1CenterX:", p.Slice1CenterX) ||
           read_if_key(in, token, "Slice1CenterY:", p.Slice1CenterY) ||
           read_if_key(in, token, "Slice1CenterZ:", p.Slice1CenterZ) ||
           read_if_key(in, token, "SliceNCenterX:", p.SliceNCenterX) ||
           read_if_key(in, token, "SliceNCenterY:", p.SliceNCenterY) ||
           read_if_key(in, token, "SliceNCenterZ:", p.SliceNCenterZ) ||
           read_if_key(in, token, "RowDirX:", p.RowDirX) ||
           read_if_key(in, token, "RowDirY:", p.RowDirY) ||
           read_if_key(in, token, "RowDirZ:", p.RowDirZ) ||
           read_if_key(in, token, "ColDirX:", p.ColDirX) ||
           read_if_key(in, token, "ColDirY:", p.ColDirY) ||
           read_if_key(in, token, "ColDirZ:", p.ColDirZ) ||
           read_if_key(in, token, "NRows:", p.NRows) || read_if_key(in, token, "NCols:", p.NCols) ||
           read_if_key(in, token, "FoVRows:", p.FoVRows) ||
           read_if_key(in, token, "FoVCols:", p.FoVCols) ||
           read_if_key(in, token, "SliceThickness:", p.PosInfoSliceThickness) ||
           read_if_key(in, token, "GapThickness:", p.GapThickness);
}

// The lines after the position block that both projects share.
template <typename Project>
bool read_shared_trailing_line(std::istream& in, const std::string& token, Project& p) {
    return read_if_key(in, token,
                       "NrOfPastSpatialTransformations:", p.NrOfPastSpatialTransformations) ||
           read_if_key(in, token, "LeftRightConvention:", p.LeftRightConvention) ||
           read_if_key(in, token, "FirstDataSourceFile:", p.FirstDataSourceFile);
}

// Reads the header of p.fileName. FileVersion starts at -1 so that a header
// without it is told apart; trailing(in, token) reads the project's own lines
// after the position block.
template <typename Project, typename Trailing>
void read_header(Project& p, const char* ownKey, Line<int>& ownLine, Trailing trailing) {
    p.FileVersion.value() = -1;
    std::ifstream in = open_for_reading(p.fileName, "Failed opening for reading: ", std::ios::in);
    read_header_tokens(
        in, [&](const std::string& token) { read_first_block_line(in, token, p, ownKey, ownLine); },
        [&](const std::string& token) { read_position_line(in, token, p); },
        [&](const std::string& token) {
            if (!read_shared_trailing_line(in, token, p)) {
                trailing(in, token);
            }
        });
    in.close();
}

// Writes the header lines both projects share, from the leading empty line
// through "FirstDataSourceFile:"; ownLine as in read_first_block_line.
template <typename Project>
void print_shared_lines(std::ostream& out, const Project& p, const Line<int>& ownLine) {
    out << "\n";
    p.FileVersion.printLineIfAllSet(out, 1);
    p.NrOfVolumes.printLineIfAllSet(out, 1);
    p.NrOfSlices.printLineIfAllSet(out, 1);
    p.NrOfSkippedVolumes.printLineIfAllSet(out, 1);
    p.Prefix.printLineIfAllSet(out, 1);
    p.DataStorageFormat.printLineIfAllSet(out, 1);
    p.DataType.printLineIfAllSet(out, 1);
    p.TR.printLineIfAllSet(out, 1);
    p.InterSliceTime.printLineIfAllSet(out, 1);
    p.TimeResolutionVerified.printLineIfAllSet(out, 1);
    p.TE.printLineIfAllSet(out, 1);
    p.SliceAcquisitionOrder.printLineIfAllSet(out, 1);
    p.SliceAcquisitionOrderVerified.printLineIfAllSet(out, 1);
    p.ResolutionX.printLineIfAllSet(out, 1);
    p.ResolutionY.printLineIfAllSet(out, 1);
    p.LoadAMRFile.printLineIfAllSet(out, 1);
    p.ShowAMRFile.printLineIfAllSet(out, 1);
    p.ImageIndex.printLineIfAllSet(out, 1);
    p.LayoutNColumns.printLineIfAllSet(out, 1);
    p.LayoutNRows.printLineIfAllSet(out, 1);
    p.LayoutZoomLevel.printLineIfAllSet(out, 1);
    p.SegmentSize.printLineIfAllSet(out, 1);
    p.SegmentOffset.printLineIfAllSet(out, 1);
    ownLine.printLineIfAllSet(out, 1);
    p.ProtocolFile.printLineIfAllSet(out, 1);
    p.InplaneResolutionX.printLineIfAllSet(out, 1);
    p.InplaneResolutionY.printLineIfAllSet(out, 1);
    p.SliceThickness.printLineIfAllSet(out, 1);
    p.SliceGap.printLineIfAllSet(out, 1);
    p.VoxelResolutionVerified.printLineIfAllSet(out, 2);

    if (p.PosInfosVerified.isSet()) {
        out << "\nPositionInformationFromImageHeaders\n\n";
    }
    p.PosInfosVerified.printLineIfAllSet(out, 1);
    p.CoordinateSystem.printLineIfAllSet(out, 1);
    p.Slice1CenterX.printLineIfAllSet(out, 1);
    p.Slice1CenterY.printLineIfAllSet(out, 1);
    p.Slice1CenterZ.printLineIfAllSet(out, 1);
    p.SliceNCenterX.printLineIfAllSet(out, 1);
    p.SliceNCenterY.printLineIfAllSet(out, 1);
    p.SliceNCenterZ.printLineIfAllSet(out, 1);
    p.RowDirX.printLineIfAllSet(out, 1);
    p.RowDirY.printLineIfAllSet(out, 1);
    p.RowDirZ.printLineIfAllSet(out, 1);
    p.ColDirX.printLineIfAllSet(out, 1);
    p.ColDirY.printLineIfAllSet(out, 1);
    p.ColDirZ.printLineIfAllSet(out, 1);
    p.NRows.printLineIfAllSet(out, 1);
    p.NCols.printLineIfAllSet(out, 1);
    p.FoVRows.printLineIfAllSet(out, 1);
    p.FoVCols.printLineIfAllSet(out, 1);
    p.PosInfoSliceThickness.printLineIfAllSet(out, 1);
    p.GapThickness.printLineIfAllSet(out, 3);

    p.NrOfPastSpatialTransformations.printLineIfAllSet(out, 3);
    p.LeftRightConvention.printLineIfAllSet(out, 3);
    p.FirstDataSourceFile.printLineIfAllSet(out, 2);
}

// Writes the header with printHeader to headerName and, when volumes is not
// empty, the volumes in layout to dataName; a failure to create the data file
// is a WriteFileError of dataFailureText + dataName.
void write_project_files(const std::string& headerName,
                         const std::function<void(std::ostream&)>& printHeader,
                         const std::string& dataName, const std::string& dataFailureText,
                         const std::vector<Volume<float>>& volumes, const DataLayout& layout);

// Save of both projects: the volume count follows the loaded volumes, and
// the data file's name (dataName(), which may throw) is checked before
// anything is written.
template <typename Project, typename DataName>
void save_project(Project& p, DataName dataName, const std::string& dataFailureText,
                  ElementOrder order) {
    if (!p.volumes.empty()) {
        p.NrOfVolumes.updateValue(static_cast<int>(p.volumes.size()));
    }
    const std::string name = p.volumes.empty() ? std::string() : dataName();
    write_project_files(
        p.fileName, [&](std::ostream& out) { p.PrintTo(out); }, name, dataFailureText, p.volumes,
        data_layout(p, order));
}

// The prefix of a project saved as headerName: its base name.
std::string prefix_for(const std::string& headerName);

// SaveAs of both projects: loads the data (load) if needed, takes the new
// name and its base name as prefix, and saves.
template <typename Project>
void save_project_as(Project& p, std::string newName, void (Project::*load)()) {
    if (p.volumes.empty()) {
        (p.*load)();
    }
    p.fileName = std::move(newName);
    p.Prefix.value() = prefix_for(p.fileName);
    p.Save();
}

}  // namespace project_data
