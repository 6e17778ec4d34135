// NIfTI images read and written one volume at a time, in constant memory
// however many volumes they hold. The reader decompresses a .nii.gz as it
// goes (any standard gzip file, one member or many); the writer puts out
// what NiftiImage::write would, byte for byte for a .nii and, for a
// .nii.gz, a gzip file of independent members (gzip_members.h) that
// decompresses to those bytes, compressed on all threads.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "gzip_members.h"
#include "nifti_image.h"
#include "replacingfile.h"
#include "volume.h"

namespace pendra {

class NiftiVolumeReader {
  public:
    // Reads and checks the header (as NiftiImage::readHeader) and opens the
    // data. Throws std::runtime_error with a message that starts with the
    // path.
    explicit NiftiVolumeReader(const std::string& path);
    ~NiftiVolumeReader();
    NiftiVolumeReader(const NiftiVolumeReader&) = delete;
    NiftiVolumeReader& operator=(const NiftiVolumeReader&) = delete;

    const NiftiImage& image() const { return header_; }
    int volumeCount() const { return header_.volumeCount(); }
    glm::ivec3 extents() const { return header_.extents(); }

    // The next volume, from the first on, into volume (of the image's
    // extents), with the header's scaling applied as NiftiImage::volume
    // does. A file that ends early is a std::runtime_error
    // "PATH: the image data cannot be read".
    void readNext(Volume<float>& volume);

  private:
    struct Close {
        void operator()(gzFile file) const;
    };
    void fail(const std::string& reason) const;

    NiftiImage header_;
    std::unique_ptr<gzFile_s, Close> file_;
    std::vector<unsigned char> elements_;
    bool swapBytes_ = false;
};

class NiftiVolumeWriter {
  public:
    // A new file at path (.nii or .nii.gz) with image's header (an image
    // without data, NiftiImage::headerLike), complete only after commit():
    // until then a file of that name stays as it was. Throws
    // std::runtime_error "Cannot write PATH: reason" when it cannot be
    // created.
    NiftiVolumeWriter(NiftiImage image, const std::string& path,
                      GzipEffort effort = GzipEffort::Standard);

    const NiftiImage& image() const { return image_; }
    bool compressed() const { return compressed_; }

    // The bytes of one volume as they stand in the file (compressed for a
    // .nii.gz), appended to bytes. May be called on several threads at once.
    // Returns whether the image's data type held every value (see
    // encodeElements); values it does not hold are stored clamped.
    bool encode(const Volume<float>& values, std::vector<unsigned char>& bytes) const;
    // Writes encoded bytes after those written so far (volumes in order).
    void write(const std::vector<unsigned char>& bytes);
    // Puts the file in place once every volume is written; throws
    // std::runtime_error "Cannot write PATH: reason".
    void commit();

  private:
    void fail(int error) const;

    NiftiImage image_;
    std::string path_;
    GzipEffort effort_;
    bool compressed_;
    ReplacingFile file_;
};

// The volumes at indices (ascending, each below the image's volume count)
// of the image at path, read one at a time, so that only those are ever in
// memory; as NiftiImage::read(path).volume(index) gives them.
std::vector<Volume<float>> readNiftiVolumes(const std::string& path,
                                            const std::vector<int>& indices);

}  // namespace pendra
