// Reading the few header values and volumes the pendra command needs, and
// writing the phantom's FMR and DMR projects with the header lines a scanner
// export carries.
#include "project_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pendra {
namespace {

// A carriage return counts as a blank, so a header with Windows line ends gives the same values as
// one without. Text made up of blanks gives an empty string.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes off one pair of quotes, and only when both ends have one. The size test keeps a lone quote
// character from being taken as both ends of a pair.
std::string unquoted(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// Keeps the final separator so that a file name can be appended as is. A bare file name gives an
// empty string, which leaves the joined path relative to the working folder.
std::string directoryOf(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

// Drops the folder and only the last extension: "data/run.1.fmr" gives "run.1". The dot is looked
// for after the folder is cut off, so a dot in a folder name does no harm.
std::string baseNameOf(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Both readProjectVolume and writeProject build the data file's name with this, so a written
// project can be read back.
const char* dataExtension(ProjectKind kind) {
    return kind == ProjectKind::Fmr ? ".stc" : ".dwi";
}

// The column at which values start, as in the host's own project files; a
// longer key is followed by one blank.
constexpr int kKeyColumn = 23;

// Collects header lines in the order of the calls; each call returns the object so that the lines
// can be chained.
class HeaderText {
  public:
    template <typename Value>
    HeaderText& line(const std::string& key, const Value& value, int newlines = 1) {
        // The width applies to the key alone, because setw lasts for one output. "NrOfVolumes:" is
        // padded to 23 characters, while "VoxelResolutionVerified:" already has 24 and gets width
        // 25, which leaves the one blank that ProjectHeader::read needs to split key from value.
        const int width = std::max(kKeyColumn, static_cast<int>(key.size()) + 1);
        text_ << std::left << std::setw(width) << key << value << std::string(newlines, '\n');
        return *this;
    }
    HeaderText& quoted(const std::string& key, const std::string& value, int newlines = 1) {
        return line(key, '"' + value + '"', newlines);
    }
    HeaderText& raw(const std::string& text) {
        text_ << text;
        return *this;
    }
    std::string str() const { return text_.str(); }

  private:
    std::ostringstream text_;
};

// The order of the calls is the order of the lines in the file. The prefix must be the base name
// of the data file, since readers find the data through it, and there must be at least one slice
// because the repetition time is divided by the slice count.
std::string headerText(const ProjectDescription& description, const std::string& prefix,
                       int volumeCount) {
    const bool fmr = description.kind == ProjectKind::Fmr;
    const Extents& e = description.extents;
    const float* voxel = description.voxelSize;
    const int repetitionTime = 2000;
    HeaderText header;
    header.raw("\n");
    // DataType must match what putSample writes: 2 for floats, 1 for 16-bit integers.
    // InterSliceTime is an integer division, so 30 slices give 2000 / 30 = 66. LayoutNRows rounds
    // up: 20 slices in 8 columns need (20 + 7) / 8 = 3 rows.
    header.line("FileVersion:", fmr ? 7 : 3)
        .line("NrOfVolumes:", volumeCount)
        .line("NrOfSlices:", e.nz)
        .line("NrOfSkippedVolumes:", 0)
        .quoted("Prefix:", prefix)
        .line("DataStorageFormat:", fmr ? 1 : 3)
        .line("DataType:", description.sampleType == SampleType::Float32 ? 2 : 1)
        .line("TR:", repetitionTime)
        .line("InterSliceTime:", repetitionTime / e.nz)
        .line("TimeResolutionVerified:", 1)
        .line("TE:", 30)
        .line("SliceAcquisitionOrder:", 0)
        .line("SliceAcquisitionOrderVerified:", 1)
        .line("ResolutionX:", e.nx)
        .line("ResolutionY:", e.ny)
        .quoted("LoadAMRFile:", "")
        .line("ShowAMRFile:", 0)
        .line("ImageIndex:", 0)
        .line("LayoutNColumns:", 8)
        .line("LayoutNRows:", (e.nz + 7) / 8)
        .line("LayoutZoomLevel:", 1)
        .line("SegmentSize:", 10)
        .line("SegmentOffset:", 0);
    if (fmr) {
        header.line("NrOfLinkedProtocols:", 0);
    } else {
        header.line("DisplayVolume:", 0);
    }
    header.quoted("ProtocolFile:", "")
        .line("InplaneResolutionX:", voxel[0])
        .line("InplaneResolutionY:", voxel[1])
        .line("SliceThickness:", voxel[2])
        .line("SliceGap:", 0)
        .line("VoxelResolutionVerified:", 1, 2);
    // Slices centred on the origin, rows along x, columns along y.
    const float firstSlice = -0.5f * (e.nz - 1) * voxel[2];
    // N slices have N - 1 steps between their centres, so 16 slices of thickness 2.5 run from -0.5
    // * 15 * 2.5 = -18.75 to 18.75. The fields of view count whole voxels instead: 40 rows of 2.5
    // give 100.
    header.raw("\nPositionInformationFromImageHeaders\n\n")
        .line("PosInfosVerified:", 1)
        .line("CoordinateSystem:", 1)
        .line("Slice1CenterX:", 0)
        .line("Slice1CenterY:", 0)
        .line("Slice1CenterZ:", firstSlice)
        .line("SliceNCenterX:", 0)
        .line("SliceNCenterY:", 0)
        .line("SliceNCenterZ:", -firstSlice)
        .line("RowDirX:", 1)
        .line("RowDirY:", 0)
        .line("RowDirZ:", 0)
        .line("ColDirX:", 0)
        .line("ColDirY:", 1)
        .line("ColDirZ:", 0)
        .line("NRows:", e.ny)
        .line("NCols:", e.nx)
        .line("FoVRows:", e.ny * voxel[1])
        .line("FoVCols:", e.nx * voxel[0])
        .line("SliceThickness:", voxel[2])
        .line("GapThickness:", 0, 3)
        .line("NrOfPastSpatialTransformations:", 0, 3)
        .line("LeftRightConvention:", 1, 3)
        .quoted("FirstDataSourceFile:", "", 2);
    if (fmr) {
        // Interleaved acquisition: even slices first, then odd ones.
        header.line("MultibandSequence:", 0, 2).line("SliceTimingTableSize:", e.nz);
        // Rounds up because slice 0 counts as even: 5 slices have three even ones (0, 2, 4) and
        // two odd ones.
        const int evenSlices = (e.nz + 1) / 2;
        for (int z = 0; z < e.nz; ++z) {
            // The place of slice z in the acquisition, which times the slice interval gives its
            // start time. With 5 slices the places are 0, 3, 1, 4, 2, and at 400 per slice the
            // table reads 0, 1200, 400, 1600, 800.
            const int order = z % 2 == 0 ? z / 2 : evenSlices + z / 2;
            header.raw(std::to_string(order * (repetitionTime / e.nz)) + "\n");
        }
        header.line("AcqTime:", "12:00:00.000000");
    } else {
        // A b = 0 series: every row of the gradient table is zero.
        header.line("GradientDirectionsVerified:", "NO")
            .line("GradientXDirInterpretation:", 2)
            .line("GradientYDirInterpretation:", 3)
            .line("GradientZDirInterpretation:", 4)
            .line("GradientInformationAvailable:", "YES");
        // One row for each volume, so the table is as long as NrOfVolumes says; the header has no
        // separate count for it.
        for (int t = 0; t < volumeCount; ++t) {
            header.raw("0 0 0 0\n");
        }
    }
    return header.str();
}

// Appends one sample with its lowest byte first, whatever the byte order of the machine.
// readProjectVolume puts the bytes together in the same order, so the two must change together.
void putSample(std::string& bytes, float value, SampleType type) {
    if (type == SampleType::Float32) {
        std::uint32_t bits;
        // Copying the bytes gives the bit pattern without breaking the aliasing rules. 1.0f is
        // 0x3F800000 and goes out as 00 00 80 3F.
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>(bits >> shift));
        }
        return;
    }
    // NaN and both infinities become 0, so infinity does not end up at the clamp limit. Halves
    // round away from zero: 2.5 gives 3 and -2.5 gives -3.
    const float rounded = std::isfinite(value) ? std::round(value) : 0.0f;
    // The clamp has to come before the cast, because converting a float outside the 16-bit range
    // is undefined. 40000 is stored as 32767.
    const auto sample = static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
    // The unsigned copy makes the shift below plain: -2 becomes 0xFFFE and is written as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(bits & 0xff));
    bytes.push_back(static_cast<char>(bits >> 8));
}

// Replaces a file that is already there. Sample data needs binary mode, or a platform that
// translates line ends would alter bytes that look like a newline.
void writeFile(const std::string& path, const std::string& bytes, std::ios::openmode mode) {
    std::ofstream out(path, mode | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot create " + path);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state tested next. Left to
    // the destructor, that error would be lost.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

std::optional<ProjectKind> projectKindOf(const std::string& path) {
    auto endsWith = [&path](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        // The path must be longer than the suffix, so ".fmr" alone is no project. The test also
        // keeps the subtraction from wrapping round on short paths.
        return path.size() > length && path.compare(path.size() - length, length, suffix) == 0;
    };
    if (endsWith(".fmr")) {
        return ProjectKind::Fmr;
    }
    if (endsWith(".dmr")) {
        return ProjectKind::Dmr;
    }
    return std::nullopt;
}

// Keeps the lines whose first word ends in a colon and passes over the rest, such as section
// titles and rows of numbers. The colon must be followed by a blank: "TR:2000" is one word that
// does not end in a colon, so it is skipped.
ProjectHeader ProjectHeader::read(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    ProjectHeader header;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (words >> key && key.size() > 1 && key.back() == ':') {
            // The rest of the line is taken whole, so a quoted value may hold blanks. The quotes
            // stay in it; callers take them off with unquoted.
            std::string rest;
            std::getline(words, rest);
            // emplace leaves an existing entry alone. This matters for SliceThickness, which
            // headerText writes twice.
            header.values_.emplace(key, trimBlanks(rest));
        }
    }
    return header;
}

// A key with nothing after it gives an empty string, which differs from the empty optional for a
// missing key.
std::optional<std::string> ProjectHeader::text(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Reads the number at the start of the value and ignores what follows, so "2.5" gives 2. A missing
// key, a value that starts with no number and one too large for long long all give none.
std::optional<long long> ProjectHeader::integer(const std::string& key) const {
    const auto value = text(key);
    if (!value) {
        return std::nullopt;
    }
    std::istringstream in(*value);
    long long number = 0;
    if (!(in >> number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<Extents> ProjectHeader::extents() const {
    const auto nx = integer("ResolutionX:");
    const auto ny = integer("ResolutionY:");
    const auto nz = integer("NrOfSlices:");
    // The upper bound makes the casts to int below exact; a larger value is refused, not cut down.
    constexpr long long kLargest = std::numeric_limits<int>::max();
    if (!nx || !ny || !nz || *nx <= 0 || *ny <= 0 || *nz <= 0 || *nx > kLargest || *ny > kLargest ||
        *nz > kLargest) {
        return std::nullopt;
    }
    return Extents{static_cast<int>(*nx), static_cast<int>(*ny), static_cast<int>(*nz)};
}

// Takes the sizes and sample type from the header, then seeks to each slice of the wanted volume,
// so other volumes are never loaded. The extents argument is set once the header has passed,
// before the data file is opened, so a later throw leaves it changed.
std::vector<float> readProjectVolume(const std::string& path, int volume, Extents& extents) {
    const auto kind = projectKindOf(path);
    if (!kind) {
        throw std::runtime_error(path + ": not an FMR or DMR project");
    }
    const ProjectHeader header = ProjectHeader::read(path);
    const auto found = header.extents();
    // A missing count is taken as 0, and the range check below then refuses every volume.
    const long long volumes = header.integer("NrOfVolumes:").value_or(0);
    if (!found) {
        throw std::runtime_error(path + ": no valid ResolutionX, ResolutionY and NrOfSlices");
    }
    if (volume < 0 || volume >= volumes) {
        throw std::runtime_error(path + ": has no volume " + std::to_string(volume));
    }
    extents = *found;
    const bool isFloat = header.integer("DataType:").value_or(0) == 2;
    const std::size_t sampleSize = isFloat ? 4 : 2;
    // The data file is looked for in the header's folder under the name in Prefix, not the
    // header's own name, so a renamed header still finds its data.
    const std::string dataPath = directoryOf(path) +
                                 unquoted(header.text("Prefix:").value_or(std::string())) +
                                 dataExtension(*kind);
    std::ifstream in(dataPath, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + dataPath);
    }
    // Widened before multiplying, so that large extents do not overflow an int.
    const std::size_t rowCount = static_cast<std::size_t>(extents.ny);
    const std::size_t sliceSize = rowCount * static_cast<std::size_t>(extents.nx);
    std::vector<float> values(sliceSize * static_cast<std::size_t>(extents.nz));
    std::string bytes(sliceSize * sampleSize, '\0');
    for (int z = 0; z < extents.nz; ++z) {
        // STC: slice outermost, then volume; DWI: volume outermost, then slice.
        const std::uint64_t sliceIndex =
            *kind == ProjectKind::Fmr
                ? static_cast<std::uint64_t>(z) * static_cast<std::uint64_t>(volumes) +
                      static_cast<std::uint64_t>(volume)
                : static_cast<std::uint64_t>(volume) * static_cast<std::uint64_t>(extents.nz) +
                      static_cast<std::uint64_t>(z);
        // For volume 1 of 3 and slice 2, an FMR has 2 * 3 + 1 = 7 slices ahead of it; a DMR with
        // 16 slices has 1 * 16 + 2 = 18. With 32 x 40 samples of 2 bytes, a slice is 2560 bytes
        // and the FMR offset 17920.
        in.seekg(static_cast<std::streamoff>(sliceIndex * sliceSize * sampleSize));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // One test covers both the seek and the read, because a read that ends early also sets the
        // fail state.
        if (!in) {
            throw std::runtime_error(dataPath + ": shorter than its header says");
        }
        float* slice = values.data() + static_cast<std::size_t>(z) * sliceSize;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t i = 0; i < sliceSize; ++i) {
            if (isFloat) {
                // Each byte is widened to 32 unsigned bits before its shift; as an int, the top
                // byte shifted by 24 could run into the sign bit.
                const std::uint32_t bits =
                    std::uint32_t{data[4 * i]} | std::uint32_t{data[4 * i + 1]} << 8 |
                    std::uint32_t{data[4 * i + 2]} << 16 | std::uint32_t{data[4 * i + 3]} << 24;
                std::memcpy(&slice[i], &bits, sizeof bits);
            } else {
                // The cast through int16_t brings the sign back: FE FF is 0xFFFE, which becomes -2
                // and not 65534.
                const auto bits = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
                slice[i] = static_cast<float>(static_cast<std::int16_t>(bits));
            }
        }
    }
    return values;
}

// The volumes are borrowed pointers and must not be null. All the data is built in memory before
// the first file is opened.
void writeProject(const std::string& path, const ProjectDescription& description,
                  const std::vector<const std::vector<float>*>& volumes) {
    const Extents& e = description.extents;
    const std::size_t sliceSize = static_cast<std::size_t>(e.nx) * static_cast<std::size_t>(e.ny);
    const std::size_t volumeSize = sliceSize * static_cast<std::size_t>(e.nz);
    // Checked up front, so a volume of the wrong size throws std::invalid_argument before any file
    // is created or replaced.
    for (const std::vector<float>* volume : volumes) {
        if (volume->size() != volumeSize) {
            throw std::invalid_argument("a volume of " + path + " does not fit its extents");
        }
    }
    const std::string prefix = baseNameOf(path);
    const int volumeCount = static_cast<int>(volumes.size());
    std::string data;
    data.reserve(volumeSize * volumes.size() *
                 (description.sampleType == SampleType::Float32 ? 4 : 2));
    auto putSlice = [&](const std::vector<float>& volume, int z) {
        const float* slice = volume.data() + static_cast<std::size_t>(z) * sliceSize;
        for (std::size_t i = 0; i < sliceSize; ++i) {
            putSample(data, slice[i], description.sampleType);
        }
    };
    // The nesting must mirror the slice index in readProjectVolume. With two volumes, an FMR
    // starts with slice 0 of volume 0, then slice 0 of volume 1; a DMR goes through all slices of
    // volume 0 first.
    if (description.kind == ProjectKind::Fmr) {
        for (int z = 0; z < e.nz; ++z) {
            for (const std::vector<float>* volume : volumes) {
                putSlice(*volume, z);
            }
        }
    } else {
        for (const std::vector<float>* volume : volumes) {
            for (int z = 0; z < e.nz; ++z) {
                putSlice(*volume, z);
            }
        }
    }
    // The data goes first, so a failure here leaves no new header that points to incomplete data.
    writeFile(directoryOf(path) + prefix + dataExtension(description.kind), data, std::ios::binary);
    writeFile(path, headerText(description, prefix, volumeCount), std::ios::out);
}

}  // namespace pendra
