// FMR project files and the data-file helpers shared with DMR; see myfmr.h.
#include "myfmr.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "assertion.h"
#include "stringmanipulation.h"

namespace project_data {

namespace {

// Loads and saves a volume series held as a text header plus a binary data file, and supplies the
// binary reading and writing that works from a DataLayout. The constructor sorts header tokens
// into Line members through three key groups, and LoadSTC then turns those members into a layout
// for read_volumes. Saving runs the other way: PrintTo writes the header, then write_volumes
// encodes the same layout. Both directions share for_each_block and one-block buffers, so file
// order is decided in a single place. The header has to be parsed before data can be located,
// since its prefix, counts and data type determine the name and size.
int bytes_per_element(ElementType type) {
    return type == ElementType::Float32 ? 4 : 2;
}

// Elements of one (volume, slice) block: a contiguous run in both orders.
std::size_t block_elements(const DataLayout& layout) {
    // Each factor is widened before the multiplication. 50000 rows by 50000 columns is 2.5 billion
    // elements, which would overflow a 32-bit int product.
    return static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.columns);
}

// Labels the counts with the header's own keys, so an error message can be matched to header
// lines. Rows are ResolutionY and columns are ResolutionX.
std::string describe_counts(const DataLayout& layout) {
    return "NrOfVolumes " + ::to_string(layout.volumes) + ", NrOfSlices " +
           ::to_string(layout.slices) + ", ResolutionY " + ::to_string(layout.rows) +
           ", ResolutionX " + ::to_string(layout.columns);
}

// The data file's expected size in bytes; false when it does not fit 64 bits.
bool expected_bytes(const DataLayout& layout, std::uint64_t& bytes) {
    // Starts from the element size and multiplies in one count at a time: 2 volumes, 3 slices, 4
    // rows and 5 columns of 16-bit data go 2, 4, 12, 48, 240. Counts must not be negative, because
    // the cast to unsigned would turn them into huge values; read_volumes rejects those first.
    bytes = static_cast<std::uint64_t>(bytes_per_element(layout.type));
    for (int count : {layout.volumes, layout.slices, layout.rows, layout.columns}) {
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(count), &bytes)) {
            return false;
        }
    }
    return true;
}

// Measures by seeking to the end and leaves the stream at the start, where the block reads begin.
// A stream that cannot be measured counts as 0 bytes with its error state cleared, so read_volumes
// reports it as too short unless the layout needs no bytes.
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

void decode_block(const unsigned char* bytes, float* destination, std::size_t count,
                  ElementType type) {
    if (type == ElementType::Float32) {
        for (std::size_t i = 0; i < count; ++i, bytes += 4) {
            // The value is assembled least significant byte first, which gives the same result on
            // any host byte order. The bytes 00 00 80 3F become 0x3F800000, which is 1.0f.
            const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) |
                                       static_cast<std::uint32_t>(bytes[1]) << 8 |
                                       static_cast<std::uint32_t>(bytes[2]) << 16 |
                                       static_cast<std::uint32_t>(bytes[3]) << 24;
            // Copies the bit pattern instead of converting the number; a cast would turn
            // 0x3F800000 into about 1.07 billion.
            std::memcpy(&destination[i], &bits, sizeof bits);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, bytes += 2) {
            destination[i] = int16_to_float(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
        }
    }
}

// Inverse of decode_block, with the same low-byte-first order. Float data keeps its exact bits,
// while 16-bit data loses fractions and wraps through float_to_int16. The buffer must hold count
// elements of the given type.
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

// Calls visit(volume, slice) for every block in file order.
template <typename Visit>
void for_each_block(const DataLayout& layout, Visit visit) {
    // With 2 volumes and 3 slices, the slice-outermost order visits (0,0), (1,0), (0,1), (1,1),
    // (0,2), (1,2) as (volume, slice). The other order runs through the 3 slices of volume 0
    // before touching volume 1.
    const bool sliceOutermost = layout.order == ElementOrder::SliceThenVolume;
    const int outer = sliceOutermost ? layout.slices : layout.volumes;
    const int inner = sliceOutermost ? layout.volumes : layout.slices;
    for (int o = 0; o < outer; ++o) {
        for (int i = 0; i < inner; ++i) {
            // The arguments are swapped back here so that a visitor receives volume first and
            // slice second whichever loop is outermost.
            if (sliceOutermost) {
                visit(i, o);
            } else {
                visit(o, i);
            }
        }
    }
}

}  // namespace

ElementType element_type(const Line<int>& dataType) {
    // isSet is tested first, so a header without the line falls back to 16-bit integers whatever
    // its value member holds.
    return dataType.isSet() && dataType.value() == 2 ? ElementType::Float32 : ElementType::Int16;
}

std::string data_file_name(const std::string& headerName, const std::string& prefix,
                           const std::string& extension) {
    // Both separator styles are refused on every platform. An accepted prefix is joined as it
    // stands, with nothing inserted between path, prefix and extension.
    if (prefix.find_first_of("/\\") != std::string::npos) {
        throw ReadFileError("Invalid prefix in " + headerName + ": " + prefix +
                            " (a prefix names a file in the header's own directory)");
    }
    return getPath(headerName) + prefix + extension;
}

std::vector<Volume<float>> read_volumes(std::istream& in, const std::string& dataName,
                                        const std::string& headerName, const DataLayout& layout) {
    // Must come before the size calculation, which converts the counts to unsigned.
    if (layout.volumes < 0 || layout.slices < 0 || layout.rows < 0 || layout.columns < 0) {
        throw ReadFileError("Negative data dimensions in " + headerName + ": " +
                            describe_counts(layout));
    }
    // Checked before anything is allocated, so that a damaged header cannot
    // ask for more memory than its data file could fill.
    const std::uint64_t actual = stream_size(in);
    std::uint64_t expected = 0;
    // On overflow there is no exact expected size to report, so the message gives the 64-bit
    // maximum as a lower bound and adds the counts that led to it.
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

    std::vector<Volume<float>> volumes;
    volumes.reserve(static_cast<std::size_t>(layout.volumes));
    for (int t = 0; t < layout.volumes; ++t) {
        // The volume takes x, y, z extents, so columns come before rows, the reverse of their
        // order in DataLayout.
        volumes.emplace_back(layout.columns, layout.rows, layout.slices);
    }
    const std::size_t count = block_elements(layout);
    // One block-sized buffer is reused for each visit, so the raw file is never held in memory as
    // a whole.
    std::vector<unsigned char> bytes(count * bytes_per_element(layout.type));
    for_each_block(layout, [&](int t, int z) {
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The size check does not replace this test: a read can still fail or come up short
        // afterwards, and the buffer would then hold stale or partial data.
        if (!in) {
            throw ReadFileError("Failed reading data file: " + dataName);
        }
        // Slices lie one after another inside a volume, so slice z starts z * count elements in.
        // With 4 rows and 5 columns, slice 2 starts at element 40.
        decode_block(bytes.data(), volumes[t].data() + z * count, count, layout.type);
    });
    return volumes;
}

void write_volumes(std::ostream& out, const std::vector<Volume<float>>& volumes,
                   const DataLayout& layout) {
    // The copying below takes its offsets from the layout alone, so a volume of another size would
    // be read at the wrong places or past its end.
    PENDRA_ASSERT(volumes.size() == static_cast<std::size_t>(layout.volumes));
    for (const Volume<float>& volume : volumes) {
        PENDRA_ASSERT(volume.dimensions() ==
                      glm::ivec3(layout.columns, layout.rows, layout.slices));
    }
    const std::size_t count = block_elements(layout);
    std::vector<unsigned char> bytes(count * bytes_per_element(layout.type));
    // Write errors are not raised here. They remain in the stream's state, which Save examines
    // after closing the file.
    for_each_block(layout, [&](int t, int z) {
        encode_block(volumes[t].data() + z * count, bytes.data(), count, layout.type);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    });
}

float int16_to_float(std::uint16_t pattern) {
    // Patterns from 0x8000 upward stand for negative numbers and are shifted down by 65536: 0x8000
    // gives -32768 and 0xFFFE gives -2, while 0x7FFF stays 32767.
    return static_cast<float>(pattern >= 0x8000 ? static_cast<int>(pattern) - 0x10000
                                                : static_cast<int>(pattern));
}

std::uint16_t float_to_int16(float value) {
    // Written as a negated range test so that NaN, which fails every comparison, also lands here.
    // The upper bound is exclusive because 2147483648 does not fit in 32 signed bits, and
    // converting such a float would be undefined behaviour.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        return 0;
    }
    const std::int32_t truncated = static_cast<std::int32_t>(value);
    // Values beyond 16 bits wrap instead of saturating: 40000.7 truncates to 40000, is stored as
    // 0x9C40 and reads back as -25536. -1.5 truncates to -1 and is stored as 0xFFFF.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncated) & 0xFFFFu);
}

float read_float_or_zero(std::istream& in) {
    float value = 0.0f;
    if (!(in >> value)) {
        // A failed extraction does not always leave zero: a number too large for float, such as
        // 1e99, yields the largest float. The stream stays failed, so later calls on it also
        // return 0.
        value = 0.0f;
    }
    return value;
}

}  // namespace project_data

using project_data::read_if_key;

FMR::FMR(std::string name, bool loadData) : fileName(std::move(name)) {
    // Remains the value when the header has no FileVersion line.
    FileVersion.value() = -1;
    std::ifstream in(fileName);
    if (!in) {
        throw OpenFileError("Failed opening for reading: " + fileName);
    }

    // The chain stops at the first matching key, whose Line then consumes its value from the
    // stream. An unknown token matches nothing and is passed over. These keys must stay distinct
    // from those in trailing, which is offered the same token afterwards and would read a second
    // value for it.
    auto topLevel = [&](const std::string& token) {
        read_if_key(in, token, "FileVersion:", FileVersion) ||
            read_if_key(in, token, "NrOfVolumes:", NrOfVolumes) ||
            read_if_key(in, token, "NrOfSlices:", NrOfSlices) ||
            read_if_key(in, token, "NrOfSkippedVolumes:", NrOfSkippedVolumes) ||
            read_if_key(in, token, "Prefix:", Prefix) ||
            read_if_key(in, token, "DataStorageFormat:", DataStorageFormat) ||
            read_if_key(in, token, "DataType:", DataType) || read_if_key(in, token, "TR:", TR) ||
            read_if_key(in, token, "InterSliceTime:", InterSliceTime) ||
            read_if_key(in, token, "TimeResolutionVerified:", TimeResolutionVerified) ||
            read_if_key(in, token, "TE:", TE) ||
            read_if_key(in, token, "SliceAcquisitionOrder:", SliceAcquisitionOrder) ||
            read_if_key(in, token,
                        "SliceAcquisitionOrderVerified:", SliceAcquisitionOrderVerified) ||
            read_if_key(in, token, "ResolutionX:", ResolutionX) ||
            read_if_key(in, token, "ResolutionY:", ResolutionY) ||
            read_if_key(in, token, "LoadAMRFile:", LoadAMRFile) ||
            read_if_key(in, token, "ShowAMRFile:", ShowAMRFile) ||
            read_if_key(in, token, "ImageIndex:", ImageIndex) ||
            read_if_key(in, token, "LayoutNColumns:", LayoutNColumns) ||
            read_if_key(in, token, "LayoutNRows:", LayoutNRows) ||
            read_if_key(in, token, "LayoutZoomLevel:", LayoutZoomLevel) ||
            read_if_key(in, token, "SegmentSize:", SegmentSize) ||
            read_if_key(in, token, "SegmentOffset:", SegmentOffset) ||
            read_if_key(in, token, "NrOfLinkedProtocols:", NrOfLinkedProtocols) ||
            read_if_key(in, token, "ProtocolFile:", ProtocolFile) ||
            read_if_key(in, token, "InplaneResolutionX:", InplaneResolutionX) ||
            read_if_key(in, token, "InplaneResolutionY:", InplaneResolutionY) ||
            read_if_key(in, token, "SliceThickness:", SliceThickness) ||
            read_if_key(in, token, "SliceGap:", SliceGap) ||
            read_if_key(in, token, "VoxelResolutionVerified:", VoxelResolutionVerified);
    };
    // Separate from topLevel because "SliceThickness:" occurs in both places; inside the block it
    // fills PosInfoSliceThickness and leaves the top-level SliceThickness alone.
    auto positionBlock = [&](const std::string& token) {
        read_if_key(in, token, "PosInfosVerified:", PosInfosVerified) ||
            read_if_key(in, token, "CoordinateSystem:", CoordinateSystem) ||
            read_if_key(in, token, "Slice1CenterX:", Slice1CenterX) ||
            read_if_key(in, token, "Slice1CenterY:", Slice1CenterY) ||
            read_if_key(in, token, "Slice1CenterZ:", Slice1CenterZ) ||
            read_if_key(in, token, "SliceNCenterX:", SliceNCenterX) ||
            read_if_key(in, token, "SliceNCenterY:", SliceNCenterY) ||
            read_if_key(in, token, "SliceNCenterZ:", SliceNCenterZ) ||
            read_if_key(in, token, "RowDirX:", RowDirX) ||
            read_if_key(in, token, "RowDirY:", RowDirY) ||
            read_if_key(in, token, "RowDirZ:", RowDirZ) ||
            read_if_key(in, token, "ColDirX:", ColDirX) ||
            read_if_key(in, token, "ColDirY:", ColDirY) ||
            read_if_key(in, token, "ColDirZ:", ColDirZ) ||
            read_if_key(in, token, "NRows:", NRows) || read_if_key(in, token, "NCols:", NCols) ||
            read_if_key(in, token, "FoVRows:", FoVRows) ||
            read_if_key(in, token, "FoVCols:", FoVCols) ||
            read_if_key(in, token, "SliceThickness:", PosInfoSliceThickness) ||
            read_if_key(in, token, "GapThickness:", GapThickness);
    };
    auto trailing = [&](const std::string& token) {
        read_if_key(in, token, "NrOfPastSpatialTransformations:", NrOfPastSpatialTransformations) ||
            read_if_key(in, token, "LeftRightConvention:", LeftRightConvention) ||
            read_if_key(in, token, "FirstDataSourceFile:", FirstDataSourceFile) ||
            read_if_key(in, token, "MultibandSequence:", MultibandSequence);
        if (read_if_key(in, token, "SliceTimingTableSize:", SliceTimingTableSize)) {
            // The table is read only when a positive count was parsed, since that count alone says
            // how many of the following words are numbers.
            if (SliceTimingTableSize.isSet() && SliceTimingTableSize.value() > 0) {
                for (int i = 0; i < SliceTimingTableSize.value(); ++i) {
                    // Exactly as many entries as announced are stored; if the numbers run out, the
                    // remaining ones are 0.
                    sliceTimingTable.push_back(project_data::read_float_or_zero(in));
                }
            }
            // The word after the table is not a key of its own.
            std::string discarded;
            in >> discarded;
        }
    };
    project_data::read_header_tokens(in, topLevel, positionBlock, trailing);
    in.close();

    // Loading waits until the whole header is parsed, because the layout and the data file's name
    // come from its lines. Without loadData, volumes stays empty and a later Save writes the
    // header only.
    if (loadData) {
        LoadSTC();
    }
}

FMR::~FMR() = default;

std::string FMR::stcFileName() const {
    // Computed afresh from fileName and Prefix on each call, so changing either one redirects the
    // next load or save.
    return project_data::data_file_name(fileName, Prefix.value(), ".stc");
}

void FMR::LoadSTC() {
    const std::string stcName = stcFileName();
    std::ifstream in(stcName, std::ios::in | std::ios::binary);
    if (!in) {
        throw OpenFileError("Failed opening STC for reading: " + stcName);
    }
    const project_data::DataLayout layout{NrOfVolumes.value(),
                                          NrOfSlices.value(),
                                          ResolutionY.value(),
                                          ResolutionX.value(),
                                          project_data::element_type(DataType),
                                          project_data::ElementOrder::SliceThenVolume};
    // Assigned only after the complete file has been decoded; if reading throws, the volumes held
    // before are kept.
    volumes = project_data::read_volumes(in, stcName, fileName, layout);
}

void FMR::PrintTo(std::ostream& out) {
    out << "\n";
    FileVersion.printLineIfAllSet(out, 1);
    NrOfVolumes.printLineIfAllSet(out, 1);
    NrOfSlices.printLineIfAllSet(out, 1);
    NrOfSkippedVolumes.printLineIfAllSet(out, 1);
    Prefix.printLineIfAllSet(out, 1);
    DataStorageFormat.printLineIfAllSet(out, 1);
    DataType.printLineIfAllSet(out, 1);
    TR.printLineIfAllSet(out, 1);
    InterSliceTime.printLineIfAllSet(out, 1);
    TimeResolutionVerified.printLineIfAllSet(out, 1);
    TE.printLineIfAllSet(out, 1);
    SliceAcquisitionOrder.printLineIfAllSet(out, 1);
    SliceAcquisitionOrderVerified.printLineIfAllSet(out, 1);
    ResolutionX.printLineIfAllSet(out, 1);
    ResolutionY.printLineIfAllSet(out, 1);
    LoadAMRFile.printLineIfAllSet(out, 1);
    ShowAMRFile.printLineIfAllSet(out, 1);
    ImageIndex.printLineIfAllSet(out, 1);
    LayoutNColumns.printLineIfAllSet(out, 1);
    LayoutNRows.printLineIfAllSet(out, 1);
    LayoutZoomLevel.printLineIfAllSet(out, 1);
    SegmentSize.printLineIfAllSet(out, 1);
    SegmentOffset.printLineIfAllSet(out, 1);
    NrOfLinkedProtocols.printLineIfAllSet(out, 1);
    ProtocolFile.printLineIfAllSet(out, 1);
    InplaneResolutionX.printLineIfAllSet(out, 1);
    InplaneResolutionY.printLineIfAllSet(out, 1);
    SliceThickness.printLineIfAllSet(out, 1);
    SliceGap.printLineIfAllSet(out, 1);
    VoxelResolutionVerified.printLineIfAllSet(out, 2);

    // This title is what switches the reader to the position keys, so it has to precede them.
    // Without it, the block's SliceThickness line would be read back as the top-level one.
    if (PosInfosVerified.isSet()) {
        out << "\nPositionInformationFromImageHeaders\n\n";
    }
    PosInfosVerified.printLineIfAllSet(out, 1);
    CoordinateSystem.printLineIfAllSet(out, 1);
    Slice1CenterX.printLineIfAllSet(out, 1);
    Slice1CenterY.printLineIfAllSet(out, 1);
    Slice1CenterZ.printLineIfAllSet(out, 1);
    SliceNCenterX.printLineIfAllSet(out, 1);
    SliceNCenterY.printLineIfAllSet(out, 1);
    SliceNCenterZ.printLineIfAllSet(out, 1);
    RowDirX.printLineIfAllSet(out, 1);
    RowDirY.printLineIfAllSet(out, 1);
    RowDirZ.printLineIfAllSet(out, 1);
    ColDirX.printLineIfAllSet(out, 1);
    ColDirY.printLineIfAllSet(out, 1);
    ColDirZ.printLineIfAllSet(out, 1);
    NRows.printLineIfAllSet(out, 1);
    NCols.printLineIfAllSet(out, 1);
    FoVRows.printLineIfAllSet(out, 1);
    FoVCols.printLineIfAllSet(out, 1);
    PosInfoSliceThickness.printLineIfAllSet(out, 1);
    // Has to stay last in the block, because the reader leaves the position keys at this token.
    GapThickness.printLineIfAllSet(out, 3);

    NrOfPastSpatialTransformations.printLineIfAllSet(out, 3);
    LeftRightConvention.printLineIfAllSet(out, 3);
    FirstDataSourceFile.printLineIfAllSet(out, 2);
    MultibandSequence.printLineIfAllSet(out, 2);
    SliceTimingTableSize.printLineIfAllSet(out, 1);
    if (SliceTimingTableSize.isSet() && SliceTimingTableSize.value() >= 1) {
        // Entries come from the vector while the announced count comes from SliceTimingTableSize.
        // Code that edits the table must keep the two equal, or the file will be read back with
        // the wrong number of entries.
        for (float entry : sliceTimingTable) {
            out << static_cast<double>(entry) << "\n";
        }
    }
}

void FMR::Save() {
    if (!volumes.empty()) {
        // The loaded data decides the count, so the header matches the file written below and the
        // size assertion in write_volumes holds. Slices and resolution are not refreshed and must
        // already fit the volumes.
        NrOfVolumes.updateValue(static_cast<int>(volumes.size()));
    }
    // The data file's name is checked before anything is written.
    const std::string stcName = volumes.empty() ? std::string() : stcFileName();

    std::ofstream header(fileName, std::ios::out | std::ios::trunc);
    if (!header) {
        throw WriteFileError("Cannot Create file: " + fileName);
    }
    PrintTo(header);
    // Closing flushes buffered text, so a full disk may show up only now. The stream is therefore
    // tested again after the close.
    header.close();
    if (!header) {
        throw WriteFileError("Cannot Create file: " + fileName);
    }
    // With no volumes in memory, an existing data file is left as it is.
    if (volumes.empty()) {
        return;
    }

    std::ofstream data(stcName, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!data) {
        throw WriteFileError("Failed opening STC for writing: " + stcName);
    }
    // Must describe the same order and element type as the layout in LoadSTC, otherwise saved data
    // would not read back into the same positions.
    const project_data::DataLayout layout{NrOfVolumes.value(),
                                          NrOfSlices.value(),
                                          ResolutionY.value(),
                                          ResolutionX.value(),
                                          project_data::element_type(DataType),
                                          project_data::ElementOrder::SliceThenVolume};
    project_data::write_volumes(data, volumes, layout);
    data.close();
    // Covers the block writes as well as the final flush, since a stream error persists until it
    // is cleared.
    if (!data) {
        throw WriteFileError("Failed opening STC for writing: " + stcName);
    }
}

void FMR::SaveAs(std::string newName) {
    // Must run before the name and prefix change, because LoadSTC finds the source data through
    // them. If loading throws, the object still refers to its original files.
    if (volumes.empty()) {
        LoadSTC();
    }
    fileName = std::move(newName);
    // Derived from the name just assigned, so the order of these two statements matters. The
    // object stays attached to the new files afterwards, and later saves go there.
    Prefix.value() = removeExtension(getFileName(fileName));
    Save();
}
