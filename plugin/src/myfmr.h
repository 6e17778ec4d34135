// FMR project: a functional time series kept as a text header (".fmr") and a
// binary STC data file named after the header's "Prefix:" line, in the same
// directory. The header is read into one Line per known key; lines that were
// present are written back in a fixed order at the column they had, unknown
// keys are dropped. Also home of the file-error exceptions that the DMR
// project throws too, and of the data-file helpers both projects share.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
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

}  // namespace project_data
