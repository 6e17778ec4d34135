// NIfTI images volume by volume; see nifti_stream.h.
#include "nifti_stream.h"

#include <nifti2_io.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "assertion.h"
#include "nifti_elements.h"

namespace pendra {
namespace {

// zlib's own buffer: large reads keep the decompression in long runs.
constexpr unsigned kReadBufferBytes = 1u << 18;

bool endsWithGz(const std::string& path) {
    // The size test keeps the subtraction from wrapping below zero and turns down a path that is
    // nothing but ".gz". For "a.nii.gz", 8 characters long, the comparison starts at position 5.
    // Capitals do not match.
    const std::string gz = ".gz";
    return path.size() > gz.size() && path.compare(path.size() - gz.size(), gz.size(), gz) == 0;
}

std::string reasonOf(int error) {
    // An error of 0 means that no cause was recorded; strerror would describe it as a success.
    return error != 0 ? std::strerror(error) : "unknown error";
}

}  // namespace

void NiftiVolumeReader::Close::operator()(gzFile file) const {
    gzclose(file);
}

NiftiVolumeReader::NiftiVolumeReader(const std::string& path)
    : header_(NiftiImage::readHeader(path)) {
    const nifti_image& header = header_.header();
    // gzread reads a file that is not compressed as it is.
    file_.reset(gzopen(path.c_str(), "rb"));
    if (!file_) {
        throw std::runtime_error(path + ": cannot be opened: " + reasonOf(errno));
    }
    // zlib takes a buffer size only before the first read from the file, so this has to stay ahead
    // of the seek and of readNext().
    gzbuffer(file_.get(), kReadBufferBytes);
    // The offset counts decompressed bytes, for a .nii.gz as well. gzseek returns the position it
    // reached, or -1, so anything but the requested offset is a failure.
    if (header.iname_offset < 0 || gzseek(file_.get(), static_cast<z_off_t>(header.iname_offset),
                                          SEEK_SET) != static_cast<z_off_t>(header.iname_offset)) {
        fail("the image data cannot be read");
    }
    // Holds one volume as stored in the file and is reused by each readNext(): 64 x 64 x 30 voxels
    // of 2 bytes take 245760 bytes.
    elements_.resize(header_.voxelsPerVolume() * static_cast<std::size_t>(header.nbyper));
    swapBytes_ = header.byteorder != nifti_short_order() && header.swapsize > 1;
}

NiftiVolumeReader::~NiftiVolumeReader() = default;

void NiftiVolumeReader::fail(const std::string& reason) const {
    throw std::runtime_error(header_.path() + ": " + reason);
}

// Reads the volume that follows the last one read; there is no way back except a new reader. The
// caller provides volume with the image's extents already set.
void NiftiVolumeReader::readNext(Volume<float>& volume) {
    const nifti_image& header = header_.header();
    PENDRA_ASSERT(volume.dimensions() == extents());
    std::size_t done = 0;
    while (done < elements_.size()) {
        // gzread returns its count as an int, so one call may ask for INT_MAX bytes at most; a
        // larger volume takes several rounds.
        const unsigned chunk =
            static_cast<unsigned>(std::min<std::size_t>(elements_.size() - done, INT_MAX));
        const int read = gzread(file_.get(), elements_.data() + done, chunk);
        // 0 is the end of the file and a negative count an error. Both mean that the volume is
        // incomplete, and without this test the loop would never end at 0.
        if (read <= 0) {
            fail("the image data cannot be read");
        }
        done += static_cast<std::size_t>(read);
    }
    // Swapping comes first: until the bytes are in the machine's order, the test for non-finite
    // values and the decoding would look at the wrong numbers.
    if (swapBytes_) {
        nifti_swap_Nbytes(static_cast<int64_t>(header_.voxelsPerVolume()), header.swapsize,
                          elements_.data());
    }
    zeroNonFinite(header.datatype, elements_.data(), header_.voxelsPerVolume());
    decodeElements(header.datatype, scalingOf(header), elements_.data(), volume.data(),
                   header_.voxelsPerVolume());
}

// The indices must not descend, since the reader cannot go back; repeats are allowed. For {2, 2,
// 5}, volumes 0 to 2 are read and 2 is kept, the second 2 copies the result before it, then 3 to 5
// are read and 5 is kept.
std::vector<Volume<float>> readNiftiVolumes(const std::string& path,
                                            const std::vector<int>& indices) {
    NiftiVolumeReader reader(path);
    std::vector<Volume<float>> volumes;
    Volume<float> volume(reader.extents());
    int next = 0;
    for (const int index : indices) {
        PENDRA_ASSERT(index >= next - 1 && index < reader.volumeCount());
        if (index == next - 1) {
            volumes.push_back(volumes.back());
            continue;
        }
        while (next <= index) {
            reader.readNext(volume);
            ++next;
        }
        volumes.push_back(volume);
    }
    return volumes;
}

NiftiVolumeWriter::NiftiVolumeWriter(NiftiImage image, const std::string& path, GzipEffort effort)
    : image_(std::move(image)),
      path_(path),
      effort_(effort),
      compressed_(endsWithGz(path)),
      file_(path) {
    if (!file_.isOpen()) {
        fail(file_.error());
    }
    // Has to come before headerBytes(), so that the bytes written describe the image as prepared
    // for this path.
    image_.prepareForWriting(path);
    const std::vector<unsigned char> header = image_.headerBytes();
    std::vector<unsigned char> bytes;
    if (compressed_) {
        // The header is compressed apart from the volumes. Gzip members placed one after the other
        // decompress as one stream, so each volume can be compressed independently too.
        appendGzipMembers(header.data(), header.size(), effort_, bytes);
    }
    write(compressed_ ? bytes : header);
}

void NiftiVolumeWriter::fail(int error) const {
    throw std::runtime_error("Cannot write " + path_ + ": " + reasonOf(error));
}

// Leaves the file alone, so encoding can be separated from writing. The bytes are filled even when
// the result is false; the caller decides whether a value that did not fit matters.
bool NiftiVolumeWriter::encode(const Volume<float>& values,
                               std::vector<unsigned char>& bytes) const {
    const nifti_image& header = image_.header();
    const std::size_t count = image_.voxelsPerVolume();
    PENDRA_ASSERT(static_cast<std::size_t>(values.size()) == count);
    const std::size_t size = count * static_cast<std::size_t>(header.nbyper);
    // Uncompressed, the elements go straight into bytes; compressed, they
    // pass through a buffer of the thread's own.
    thread_local std::vector<unsigned char> elements;
    std::vector<unsigned char>& target = compressed_ ? elements : bytes;
    // Uncompressed elements go after what bytes already holds: with 1000 bytes in it, they start
    // at 1000. The thread's buffer is overwritten from 0 at each call.
    const std::size_t start = compressed_ ? 0 : bytes.size();
    target.resize(start + size);
    const bool held = encodeElements(header.datatype, scalingOf(header), values.data(),
                                     target.data() + start, count);
    if (compressed_) {
        appendGzipMembers(elements.data(), size, effort_, bytes);
    }
    return held;
}

// Bytes land in the file in the order of the calls, right after the header that the constructor
// wrote, so volumes must be passed in series order.
void NiftiVolumeWriter::write(const std::vector<unsigned char>& bytes) {
    file_.stream().write(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<std::streamsize>(bytes.size()));
    if (file_.error() != 0) {
        fail(file_.error());
    }
}

// Call it once the last volume is written; a failure at this point is thrown like a failed write.
void NiftiVolumeWriter::commit() {
    if (const int error = file_.commit(); error != 0) {
        fail(error);
    }
}

}  // namespace pendra
