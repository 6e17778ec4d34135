// Project files' data and the writing of a project; see projectdata.h.
#include "projectdata.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "assertion.h"
#include "replacingfile.h"
#include "stringmanipulation.h"

namespace project_data {

namespace {

std::string describe_counts(const DataLayout& layout) {
    return "NrOfVolumes " + ::to_string(layout.volumes) + ", NrOfSlices " +
           ::to_string(layout.slices) + ", ResolutionY " + ::to_string(layout.rows) +
           ", ResolutionX " + ::to_string(layout.columns);
}

// The data file's expected size in bytes; false when it does not fit 64 bits.
bool expected_bytes(const DataLayout& layout, std::uint64_t& bytes) {
    // Multiplies the element size by each count and stops at the first product that overflows.
    // Counts must not be negative, since the cast would turn them into huge factors;
    // check_data_file refuses those first. For Int16 with 2 volumes, 3 slices and 64 x 64 voxels:
    // 2 * 2 * 3 * 64 * 64 = 49152.
    bytes = static_cast<std::uint64_t>(bytes_per_element(layout.type));
    for (int count : {layout.volumes, layout.slices, layout.rows, layout.columns}) {
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(count), &bytes)) {
            return false;
        }
    }
    return true;
}

// Measures by seeking to the end, then rewinds, so that the caller reads from byte 0. A stream
// that cannot seek counts as 0 bytes and has its error state cleared; check_data_file then reports
// it as too short.
std::uint64_t stream_size(std::istream& in) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) {
        in.clear();
        return 0;
    }
    return static_cast<std::uint64_t>(end);
}

// Calls visit(volume, slice) for every block in file order.
template <typename Visit>
void for_each_block(const DataLayout& layout, Visit visit) {
    // The arguments of visit keep their meaning in both orders; only the nesting changes. With 2
    // volumes and 2 slices, SliceThenVolume gives (0,0), (1,0), (0,1), (1,1), and VolumeThenSlice
    // gives (0,0), (0,1), (1,0), (1,1).
    const bool sliceOutermost = layout.order == ElementOrder::SliceThenVolume;
    const int outer = sliceOutermost ? layout.slices : layout.volumes;
    const int inner = sliceOutermost ? layout.volumes : layout.slices;
    for (int o = 0; o < outer; ++o) {
        for (int i = 0; i < inner; ++i) {
            if (sliceOutermost) {
                visit(i, o);
            } else {
                visit(o, i);
            }
        }
    }
}

std::string write_failure(const std::string& name, int error) {
    return "Failed writing " + name + ": " + std::strerror(error);
}

}  // namespace

int bytes_per_element(ElementType type) {
    return type == ElementType::Float32 ? 4 : 2;
}

std::size_t block_elements(const DataLayout& layout) {
    // Widened before multiplying: 50000 x 50000 would overflow an int.
    return static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.columns);
}

void decode_block(const unsigned char* bytes, float* destination, std::size_t count,
                  ElementType type) {
    if (type == ElementType::Float32) {
        for (std::size_t i = 0; i < count; ++i, bytes += 4) {
            // Shifts assemble the value the same way on a host of either byte order; memcpy then
            // takes over the bit pattern without a numeric conversion. Bytes 00 00 80 3F become
            // 0x3F800000, which is 1.0f.
            const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) |
                                       static_cast<std::uint32_t>(bytes[1]) << 8 |
                                       static_cast<std::uint32_t>(bytes[2]) << 16 |
                                       static_cast<std::uint32_t>(bytes[3]) << 24;
            std::memcpy(&destination[i], &bits, sizeof bits);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, bytes += 2) {
            // Low byte first: FE FF becomes 0xFFFE, which int16_to_float turns into -2.
            destination[i] = int16_to_float(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
        }
    }
}

// Inverse of decode_block. Float32 keeps the exact bits, while Int16 loses the fraction: 2.7 is
// stored as 02 00 and reads back as 2.
void encode_block(const float* source, unsigned char* bytes, std::size_t count, ElementType type) {
    if (type == ElementType::Float32) {
        for (std::size_t i = 0; i < count; ++i, bytes += 4) {
            std::uint32_t bits;
            std::memcpy(&bits, &source[i], sizeof bits);
            bytes[0] = static_cast<unsigned char>(bits);
            bytes[1] = static_cast<unsigned char>(bits >> 8);
            bytes[2] = static_cast<unsigned char>(bits >> 16);
            bytes[3] = static_cast<unsigned char>(bits >> 24);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, bytes += 2) {
            const std::uint16_t pattern = float_to_int16(source[i]);
            bytes[0] = static_cast<unsigned char>(pattern);
            bytes[1] = static_cast<unsigned char>(pattern >> 8);
        }
    }
}

ElementType element_type(const Line<int>& dataType) {
    return dataType.isSet() && dataType.value() == 2 ? ElementType::Float32 : ElementType::Int16;
}

std::string data_file_name(const std::string& headerName, const std::string& prefix,
                           const std::string& extension) {
    // Both separators are refused on every platform, and before the name is put together, so no
    // caller gets a path to open.
    if (prefix.find_first_of("/\\") != std::string::npos) {
        throw ReadFileError("Invalid prefix in " + headerName + ": " + prefix +
                            " (a prefix names a file in the header's own directory)");
    }
    return getPath(headerName) + prefix + extension;
}

void check_data_file(std::istream& in, const std::string& dataName, const std::string& headerName,
                     const DataLayout& layout) {
    // Must come before the size check, because expected_bytes casts the counts to unsigned.
    if (layout.volumes < 0 || layout.slices < 0 || layout.rows < 0 || layout.columns < 0) {
        throw ReadFileError("Negative data dimensions in " + headerName + ": " +
                            describe_counts(layout));
    }
    // Volumes without voxels read nothing from the file, yet each costs
    // memory: a damaged header could ask for billions of them.
    if (layout.volumes > 0 && (layout.slices == 0 || layout.rows == 0 || layout.columns == 0)) {
        throw ReadFileError("Volumes without voxels in " + headerName + ": " +
                            describe_counts(layout));
    }
    // No volumes means no data is needed, so the stream is not measured and even an empty file
    // passes.
    if (layout.volumes == 0) {
        return;
    }
    // Checked before anything is allocated, so that a damaged header cannot
    // ask for more memory than its data file could fill.
    const std::uint64_t actual = stream_size(in);
    std::uint64_t expected = 0;
    // The true size cannot be expressed in 64 bits here, so the message gives the largest value
    // that can, and adds the counts that led to it.
    if (!expected_bytes(layout, expected)) {
        throw ReadFileError("Data file is shorter than its header says: " + dataName + " holds " +
                            std::to_string(actual) + " bytes, expected more than " +
                            std::to_string(std::numeric_limits<std::uint64_t>::max()) + " (" +
                            describe_counts(layout) + ")");
    }
    if (actual < expected) {
        throw ReadFileError("Data file is shorter than its header says: " + dataName + " holds " +
                            std::to_string(actual) + " bytes, expected " +
                            std::to_string(expected));
    }
}

std::vector<Volume<float>> read_volumes(std::istream& in, const std::string& dataName,
                                        const std::string& headerName, const DataLayout& layout) {
    // Besides checking, this leaves the stream at its beginning, where the block loop starts
    // reading.
    check_data_file(in, dataName, headerName, layout);
    if (layout.volumes == 0) {
        return {};
    }

    // All volumes are created before reading, because in SliceThenVolume order consecutive blocks
    // belong to different volumes.
    std::vector<Volume<float>> volumes;
    volumes.reserve(static_cast<std::size_t>(layout.volumes));
    for (int t = 0; t < layout.volumes; ++t) {
        volumes.emplace_back(layout.columns, layout.rows, layout.slices);
    }
    const std::size_t count = block_elements(layout);
    // One buffer of a single block serves the whole file, so the raw bytes are not held in memory
    // next to the decoded volumes.
    std::vector<unsigned char> bytes(count * bytes_per_element(layout.type));
    for_each_block(layout, [&](int t, int z) {
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Reading can still fail after the size check has passed, for instance on a device error.
        if (!in) {
            throw ReadFileError("Failed reading data file: " + dataName);
        }
        // Slice z starts z * count elements into its volume: with 64 x 64 blocks, slice 3 starts
        // at element 12288.
        decode_block(bytes.data(), volumes[t].data() + z * count, count, layout.type);
    });
    return volumes;
}

void write_volumes(std::ostream& out, const std::vector<Volume<float>>& volumes,
                   const DataLayout& layout) {
    // The block loop indexes volumes and their voxels by the layout's counts alone, so a mismatch
    // would read outside them. Everything is compared before the first byte is written.
    PENDRA_ASSERT(volumes.size() == static_cast<std::size_t>(layout.volumes));
    for (const Volume<float>& volume : volumes) {
        PENDRA_ASSERT(volume.dimensions() ==
                      glm::ivec3(layout.columns, layout.rows, layout.slices));
    }
    const std::size_t count = block_elements(layout);
    std::vector<unsigned char> bytes(count * bytes_per_element(layout.type));
    for_each_block(layout, [&](int t, int z) {
        encode_block(volumes[t].data() + z * count, bytes.data(), count, layout.type);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    });
}

float int16_to_float(std::uint16_t pattern) {
    // Patterns from 0x8000 up stand for negative numbers: 0x8000 is 32768 - 65536 = -32768, while
    // 0x7FFF stays 32767. A float holds all of these exactly.
    return static_cast<float>(pattern >= 0x8000 ? static_cast<int>(pattern) - 0x10000
                                                : static_cast<int>(pattern));
}

std::uint16_t float_to_int16(float value) {
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // gives 0. The upper bound is exclusive because 2147483648 does not fit an int32 and
    // converting it would be undefined.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return 0;
    }
    // Values beyond 16 bits wrap instead of being clamped: 40000 is stored as 0x9C40 and reads
    // back as -25536. -1.9 truncates to -1, stored as 0xFFFF.
    const std::int32_t truncated = static_cast<std::int32_t>(value);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncated) & 0xFFFFu);
}

float read_float_or_zero(std::istream& in) {
    float value = 0.0f;
    // A failed extraction can leave something other than 0, such as the largest float for a number
    // out of range, hence the reset. The stream keeps its failed state, which the caller can still
    // test.
    if (!(in >> value)) {
        value = 0.0f;
    }
    return value;
}

std::ifstream open_for_reading(const std::string& name, const std::string& failureText,
                               std::ios::openmode mode) {
    // With an error_code, is_directory does not throw; a missing path gives false and fails at the
    // open below, with the usual message.
    std::error_code error;
    if (std::filesystem::is_directory(name, error)) {
        throw OpenFileError(failureText + name + " (a directory)");
    }
    std::ifstream in(name, mode);
    if (!in) {
        throw OpenFileError(failureText + name, name);
    }
    return in;
}

std::ifstream open_data_for_reading(const std::string& dataName, const std::string& headerName,
                                    const Line<std::string>& prefix,
                                    const std::string& failureText) {
    try {
        return open_for_reading(dataName, failureText, std::ios::in | std::ios::binary);
    } catch (const OpenFileError& error) {
        if (prefix.isSet() && !prefix.value().empty()) {
            // With a usable prefix the name needs no explanation, so the original exception goes
            // on unchanged.
            throw;
        }
        throw OpenFileError(std::string(error.what()) + " (the header " + headerName +
                            " has no usable Prefix)");
    }
}

void write_project_files(const std::string& headerName,
                         const std::function<void(std::ostream&)>& printHeader,
                         const std::string& dataName, const std::string& dataFailureText,
                         const std::vector<Volume<float>>& volumes, const DataLayout& layout) {
    // An empty data name tells the other overload to write the header alone.
    write_project_files(headerName, printHeader, volumes.empty() ? std::string() : dataName,
                        dataFailureText, [&](ReplacingFile& data) {
                            if (!volumes.empty()) {
                                write_volumes(data.stream(), volumes, layout);
                            }
                        });
}

void write_project_files(const std::string& headerName,
                         const std::function<void(std::ostream&)>& printHeader,
                         const std::string& dataName, const std::string& dataFailureText,
                         const std::function<void(ReplacingFile&)>& writeData) {
    // Created and filled before the data file is touched, so a header that cannot be created stops
    // the save early. If anything below throws, the header is not committed.
    ReplacingFile header(headerName);
    if (!header.isOpen()) {
        throw WriteFileError("Cannot Create file: " + headerName, headerName);
    }
    printHeader(header.stream());
    // The header is committed last: a project whose data could not be
    // written leaves no header that points to missing or partial data.
    if (!dataName.empty()) {
        ReplacingFile data(dataName);
        if (!data.isOpen()) {
            throw WriteFileError(dataFailureText + dataName, dataName);
        }
        writeData(data);
        // commit returns 0 on success, otherwise an error number that write_failure turns into
        // text.
        if (const int error = data.commit(); error != 0) {
            throw WriteFileError(write_failure(dataName, error));
        }
    }
    if (const int error = header.commit(); error != 0) {
        throw WriteFileError(write_failure(headerName, error));
    }
}

std::string prefix_for(const std::string& headerName) {
    // The directory is dropped because data_file_name adds the header's own and refuses a prefix
    // with a separator: dir/run1_undist.fmr gives run1_undist.
    return removeExtension(getFileName(headerName));
}

}  // namespace project_data
