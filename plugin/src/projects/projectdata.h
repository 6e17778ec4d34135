// What the FMR and DMR projects share beyond their header lines: the
// exceptions of project files, and the reading and writing of their binary
// data files and of a project as a whole.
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
#include "replacingfile.h"
#include "volume.h"

// A file of a project that could not be opened, read or written; path()
// names it when the thrower knows it (the message names it too).
class IOError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    IOError(const std::string& message, std::string path)
        : std::runtime_error(message), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

  private:
    std::string path_;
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
// error, a negative count, or volumes whose slices, rows or columns count 0
// (both named after headerName) is a ReadFileError; bytes beyond the
// expected end are ignored.
std::vector<Volume<float>> read_volumes(std::istream& in, const std::string& dataName,
                                        const std::string& headerName, const DataLayout& layout);

// The checks of read_volumes before anything is read: the counts, and the
// size of the open stream of dataName against the layout's (the same
// ReadFileErrors).
void check_data_file(std::istream& in, const std::string& dataName, const std::string& headerName,
                     const DataLayout& layout);

// Elements of one (volume, slice) block: a contiguous run in both orders.
std::size_t block_elements(const DataLayout& layout);
int bytes_per_element(ElementType type);
// Converts count elements of the file (little-endian) to floats and back.
void decode_block(const unsigned char* bytes, float* destination, std::size_t count,
                  ElementType type);
void encode_block(const float* source, unsigned char* bytes, std::size_t count, ElementType type);

// Writes the volumes in the layout's order and element type. The volumes
// must have the layout's dimensions.
void write_volumes(std::ostream& out, const std::vector<Volume<float>>& volumes,
                   const DataLayout& layout);

// 16-bit elements are signed two's complement: 0xFFFF is -1.
float int16_to_float(std::uint16_t pattern);
// Truncates toward zero to 32 bits and keeps the low 16; NaN and values
// outside the 32-bit range become 0.
std::uint16_t float_to_int16(float value);

// One formatted float; 0 when it cannot be read.
float read_float_or_zero(std::istream& in);

// Opens name with mode; failure is an OpenFileError of failureText + name.
// A directory opens as an empty stream on this platform, so it is refused
// the same way, with "(a directory)" added.
std::ifstream open_for_reading(const std::string& name, const std::string& failureText,
                               std::ios::openmode mode);

// Opens a project's data file dataName for binary reading, as
// open_for_reading. When it cannot be opened and the header headerName gave
// no usable "Prefix:" (none, or an empty one), the derived name (".stc")
// names neither file the user knows: the message then adds that the header
// has no usable Prefix, and names the header.
std::ifstream open_data_for_reading(const std::string& dataName, const std::string& headerName,
                                    const Line<std::string>& prefix,
                                    const std::string& failureText);

// The layout of the project's data file, from its header lines.
template <typename Project>
DataLayout data_layout(const Project& project, ElementOrder order) {
    return DataLayout{project.NrOfVolumes.value(),    project.NrOfSlices.value(),
                      project.ResolutionY.value(),    project.ResolutionX.value(),
                      element_type(project.DataType), order};
}

// Writes the header with printHeader to headerName and, when volumes is not
// empty, the volumes in layout to dataName. Each file appears under its name
// only when complete (ReplacingFile); the header stays when the data file
// fails. A header that cannot be created is a WriteFileError "Cannot Create
// file: " + headerName, a data file dataFailureText + dataName, and a file
// that cannot be written to its end "Failed writing " + its name + ": " and
// the reason.
void write_project_files(const std::string& headerName,
                         const std::function<void(std::ostream&)>& printHeader,
                         const std::string& dataName, const std::string& dataFailureText,
                         const std::vector<Volume<float>>& volumes, const DataLayout& layout);
// The same with the data file's content written by writeData, into the file
// that becomes dataName once writeData returns.
void write_project_files(const std::string& headerName,
                         const std::function<void(std::ostream&)>& printHeader,
                         const std::string& dataName, const std::string& dataFailureText,
                         const std::function<void(ReplacingFile&)>& writeData);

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
