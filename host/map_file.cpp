// The host's .map file format (docs/map-format.md): a 48-byte little-endian
// header (magic, version, extents, record fields 4 to 8, value count) followed
// by the float values, slice after slice, x fastest. The reader trusts
// nothing it reads; the writer replaces the file only once all of it is out,
// its temporary listed among the program's unfinished files meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "standin_host.h"
#include "unfinishedfiles.h"

namespace talvern {
namespace {

// The saving and loading halves agree through these constants and the byte helpers below. The
// loader tests the magic, then the version, before it interprets anything else, because the
// meaning of the other header fields depends on both.
constexpr std::array<unsigned char, 4> kMagic = {'T', 'K', 'M', 'P'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 48;

// Shifting takes the low byte first whatever the machine's own byte order: 0x01020304 is appended
// as 04 03 02 01. The other put functions all end up here, so this is the one place that fixes the
// order.
void put_u32(std::vector<unsigned char>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

void put_i32(std::vector<unsigned char>& bytes, std::int32_t value) {
    put_u32(bytes, static_cast<std::uint32_t>(value));
}

// Copies the bit pattern instead of converting the number, so the value survives exactly: 1.0f has
// the bits 0x3F800000 and is appended as 00 00 80 3F.
void put_f32(std::vector<unsigned char>& bytes, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(bytes, bits);
}

void put_u64(std::vector<unsigned char>& bytes, std::uint64_t value) {
    put_u32(bytes, static_cast<std::uint32_t>(value));
    put_u32(bytes, static_cast<std::uint32_t>(value >> 32));
}

// Each byte is widened to an unsigned 32-bit value before shifting; a plain byte would become a
// signed int, and 0x80 or more shifted by 24 would reach its sign bit. The caller must have four
// readable bytes at the pointer.
std::uint32_t get_u32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::int32_t get_i32(const unsigned char* bytes) {
    return static_cast<std::int32_t>(get_u32(bytes));
}

float get_f32(const unsigned char* bytes) {
    const std::uint32_t bits = get_u32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t get_u64(const unsigned char* bytes) {
    return std::uint64_t{get_u32(bytes)} | std::uint64_t{get_u32(bytes + 4)} << 32;
}

[[noreturn]] void load_failure(const std::string& path, const std::string& problem) {
    throw std::runtime_error("cannot load map file \"" + path + "\": " + problem);
}

[[noreturn]] void save_failure(const std::string& path, const std::string& problem) {
    throw std::runtime_error("cannot save map file \"" + path + "\": " + problem);
}

std::string extents_text(std::int64_t x, std::int64_t y, std::int64_t z) {
    return std::to_string(x) + " x " + std::to_string(y) + " x " + std::to_string(z);
}

// DimX * DimY * DimZ when every extent is positive and the product fits 64
// bits; otherwise -1.
std::int64_t voxel_count(std::int32_t x, std::int32_t y, std::int32_t z) {
    if (x <= 0 || y <= 0 || z <= 0) {
        return -1;
    }
    // Two positive 32-bit extents multiply to less than 2^62, so this product cannot overflow.
    // Only the multiplication by z can, as with three extents of 2^31 - 1, and it is therefore the
    // checked one.
    std::int64_t count = std::int64_t{x} * y;
    if (__builtin_mul_overflow(count, std::int64_t{z}, &count)) {
        return -1;
    }
    return count;
}

// The order of these calls is the file layout: version at byte 4, extents at 8, 12 and 16, fields
// 4 to 8 at 20 to 36, value count at 40. loadMapFile reads the same offsets, so any change must be
// made in both. A 2 x 3 x 4 map gives 48 + 24 * 4 = 144 bytes.
std::vector<unsigned char> encode(const Map& map) {
    std::vector<unsigned char> bytes;
    bytes.reserve(kHeaderSize + 4 * map.values.size());
    bytes.insert(bytes.end(), kMagic.begin(), kMagic.end());
    put_u32(bytes, kFormatVersion);
    put_i32(bytes, map.dimX);
    put_i32(bytes, map.dimY);
    put_i32(bytes, map.dimZ);
    put_i32(bytes, map.field4);
    put_f32(bytes, map.lowerValue);
    put_f32(bytes, map.upperValue);
    put_u32(bytes, map.field7);
    put_i32(bytes, map.field8);
    put_u64(bytes, map.values.size());
    for (const float value : map.values) {
        put_f32(bytes, value);
    }
    return bytes;
}

// Owns the temporary file until it has been renamed into place.
class TemporaryFile {
  public:
    // mkstemp needs the six trailing X characters and overwrites them inside name_, which from
    // then on holds the real name for the rename or unlink. Appending to the final path keeps the
    // file in the same directory, so the later rename stays within one file system.
    explicit TemporaryFile(const std::string& finalPath) : name_(finalPath + ".tmp-XXXXXX") {
        // The hold lasts to the end of the constructor, so creating the file and listing it happen
        // under a single hold.
        const auto held = unfinished::hold();
        descriptor_ = mkstemp(name_.data());
        if (descriptor_ >= 0) {
            listing_ = unfinished::add(name_, unfinished::PathKind::File);
        } else {
            // Throwing here means the destructor does not run, which is right because there is no
            // file to close or unlink.
            save_failure(finalPath, std::string("cannot create a temporary file beside it (") +
                                        std::strerror(errno) + ")");
        }
    }
    ~TemporaryFile() {
        // Still open only if write_all did not reach its close; otherwise descriptor_ is -1 and
        // the number, which may already belong to another file, is left alone.
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
        const auto held = unfinished::hold();
        // Every path that ends without a successful rename, including an exception, removes the
        // temporary here. The unlink comes before the listing is dropped, so the file stays listed
        // for as long as it exists.
        if (!renamed_) {
            unlink(name_.c_str());
        }
        unfinished::drop(listing_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Returns 0 or the errno of the failed step.
    int write_all(const std::vector<unsigned char>& bytes) {
        std::size_t done = 0;
        // write may accept only part of the data, so the loop continues from the count reached so
        // far; a call interrupted by a signal before writing anything is simply repeated.
        while (done < bytes.size()) {
            const ssize_t written = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += static_cast<std::size_t>(written);
        }
        // mkstemp creates the file readable by its owner alone, so the mode is widened to 0644
        // before it takes the final name. fsync comes before the rename so that the new name does
        // not come to stand for data that has not reached the disk.
        if (fchmod(descriptor_, 0644) != 0 || fsync(descriptor_) != 0) {
            return errno;
        }
        // close can still report a write error, so its result counts. The descriptor is forgotten
        // even on failure, which keeps the destructor from closing it a second time.
        const int result = close(descriptor_);
        descriptor_ = -1;
        return result == 0 ? 0 : errno;
    }

    int rename_to(const std::string& finalPath) {
        const auto held = unfinished::hold();
        // rename replaces an existing file in one step: a reader opening the final path finds
        // either the old contents or the complete new ones.
        if (std::rename(name_.c_str(), finalPath.c_str()) != 0) {
            return errno;
        }
        // After the rename the temporary name no longer exists, so the destructor must not unlink
        // it; clearing listing_ keeps it from dropping the same listing again.
        renamed_ = true;
        unfinished::drop(listing_);
        listing_ = 0;
        return 0;
    }

  private:
    std::string name_;
    int descriptor_ = -1;
    bool renamed_ = false;
    std::uint64_t listing_ = 0;  // its place among the unfinished files
};

}  // namespace

void saveMapFile(const std::string& path, const Map& map) {
    const std::int64_t voxels = voxel_count(map.dimX, map.dimY, map.dimZ);
    // Checked before any file is created. voxel_count gives -1 for a zero extent too, so an empty
    // map is refused even though its zero values would match its extents.
    if (voxels < 0 || voxels != static_cast<std::int64_t>(map.values.size())) {
        save_failure(path, "the map's values do not fill its extents " +
                               extents_text(map.dimX, map.dimY, map.dimZ));
    }
    if (path.empty()) {
        save_failure(path, "no file name given");
    }
    // From here on, any exception, whether from encode or save_failure, unwinds through this
    // object's destructor and leaves the previous file at path untouched.
    TemporaryFile temporary(path);
    if (const int error = temporary.write_all(encode(map)); error != 0) {
        save_failure(path, std::string("writing failed (") + std::strerror(error) + ")");
    }
    if (const int error = temporary.rename_to(path); error != 0) {
        save_failure(path, std::string("cannot replace the file (") + std::strerror(error) + ")");
    }
}

Map loadMapFile(const std::string& path) {
    struct stat status {};
    // Rejects directories, pipes and devices before opening, since opening a pipe could block. If
    // stat itself fails, for example on a missing file, the open below reports the reason.
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        load_failure(path, "not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        load_failure(path, std::string("cannot open the file (") + std::strerror(errno) + ")");
    }
    std::array<unsigned char, kHeaderSize> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    const auto headerBytes = static_cast<std::size_t>(in.gcount());
    const std::string truncatedHeader = "truncated header (" + std::to_string(headerBytes) +
                                        " of " + std::to_string(kHeaderSize) + " bytes)";
    // The length is checked in stages so that the message names the most useful problem: 3 bytes
    // are a truncated header, 10 bytes of ordinary text are a wrong magic number, and a file with
    // another version is reported as such even if it is shorter than 48 bytes.
    if (headerBytes < kMagic.size()) {
        load_failure(path, truncatedHeader);
    }
    if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
        load_failure(path, "wrong magic number (not a Talvern KT map file)");
    }
    if (headerBytes < 8) {
        load_failure(path, truncatedHeader);
    }
    const std::uint32_t formatVersion = get_u32(&header[4]);
    if (formatVersion != kFormatVersion) {
        load_failure(path, "unknown format version " + std::to_string(formatVersion) +
                               " (this host reads version " + std::to_string(kFormatVersion) + ")");
    }
    if (headerBytes < kHeaderSize) {
        load_failure(path, truncatedHeader);
    }
    in.clear();

    Map map;
    map.dimX = get_i32(&header[8]);
    map.dimY = get_i32(&header[12]);
    map.dimZ = get_i32(&header[16]);
    map.field4 = get_i32(&header[20]);
    map.lowerValue = get_f32(&header[24]);
    map.upperValue = get_f32(&header[28]);
    map.field7 = get_u32(&header[32]);
    map.field8 = get_i32(&header[36]);
    const std::uint64_t valueCount = get_u64(&header[40]);

    const std::int64_t voxels = voxel_count(map.dimX, map.dimY, map.dimZ);
    // The limit of 2^28 voxels also bounds the later allocation to 1 GiB of data: 1024 x 1024 x
    // 256 is just accepted, 1024 x 1024 x 257 is not.
    if (voxels < 0 || voxels > kMaxMapVoxels) {
        load_failure(path, "absurd dimensions " + extents_text(map.dimX, map.dimY, map.dimZ) +
                               " (each must be positive, at most " + std::to_string(kMaxMapVoxels) +
                               " voxels in all)");
    }
    // Compared as unsigned, which is sound because voxels is positive by now; a huge announced
    // count cannot turn negative and slip through.
    if (valueCount != static_cast<std::uint64_t>(voxels)) {
        load_failure(path, "dimensions " + extents_text(map.dimX, map.dimY, map.dimZ) + " need " +
                               std::to_string(voxels) + " values but the file announces " +
                               std::to_string(valueCount));
    }

    // Measure before allocating, so that a short file claiming a large map
    // costs nothing.
    const std::streampos dataStart = in.tellg();
    // The size is the distance from the end of the header to the end of the file, and the position
    // must then be restored for the read. For 2 x 3 x 4, 96 bytes are expected: a 140-byte file
    // has 92 and is truncated, a 150-byte file has 6 too many.
    in.seekg(0, std::ios::end);
    const std::streamoff dataBytes = in.tellg() - dataStart;
    in.seekg(dataStart);
    const std::int64_t expectedBytes = voxels * 4;
    if (dataBytes < expectedBytes) {
        load_failure(path, "truncated data (" + std::to_string(dataBytes) + " of " +
                               std::to_string(expectedBytes) + " bytes)");
    }
    if (dataBytes > expectedBytes) {
        load_failure(
            path, std::to_string(dataBytes - expectedBytes) + " unexpected bytes after the data");
    }

    std::vector<unsigned char> data(static_cast<std::size_t>(expectedBytes));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The file can still shrink or fail after it was measured, so the count actually read is
    // checked before any value is decoded.
    if (static_cast<std::size_t>(in.gcount()) != data.size()) {
        load_failure(path, "reading the data failed");
    }
    map.values.resize(static_cast<std::size_t>(voxels));
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        map.values[i] = get_f32(&data[4 * i]);
    }
    return map;
}

}  // namespace talvern
