// libpng's simplified interface: whole pictures to and from memory, with the
// format conversions (palette, 16 bits, grey to RGB) done by the library.
#include "png_codec.h"

#include <png.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace report {
namespace {

// png_image is a plain struct on the caller's stack, so this deleter releases just what libpng
// attached to it, not the struct itself. It must therefore be destroyed before the image it points
// to.
struct ImageReleaser {
    void operator()(png_image* image) const { png_image_free(image); }
};

// The library derives its row length from this format, so it has to agree with the channel count
// of the sample buffer. Two channels, for instance, throw here.
png_uint_32 formatOf(int channels) {
    switch (channels) {
        case 1:
            return PNG_FORMAT_GRAY;
        case 3:
            return PNG_FORMAT_RGB;
        case 4:
            return PNG_FORMAT_RGBA;
        default:
            throw std::runtime_error("cannot encode a picture of " + std::to_string(channels) +
                                     " channels as PNG");
    }
}

}  // namespace

Picture::Picture(int width, int height, int channels)
    : width(width),
      height(height),
      channels(channels),
      samples(static_cast<std::size_t>(width) * height * channels, 0) {}

std::string encodePng(const Picture& picture) {
    // libpng gets a bare pointer without a length, so the sample count is checked against width ×
    // height × channels first: 4 × 2 RGB needs exactly 24 samples.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.samples.size() !=
            static_cast<std::size_t>(picture.width) * picture.height * picture.channels) {
        throw std::runtime_error("cannot encode an empty or inconsistent picture as PNG");
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = formatOf(picture.channels);
    std::unique_ptr<png_image, ImageReleaser> release(&image);
    // One pass into a buffer of the largest size the picture can take.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::string bytes(size, '\0');
    // A row stride of 0 means tightly packed rows, top to bottom. On success size holds the number
    // of bytes written, which the resize below relies on.
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.samples.data(), 0,
                                   nullptr)) {
        throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    }
    bytes.resize(size);
    return bytes;
}

Picture decodePng(const std::string& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::unique_ptr<png_image, ImageReleaser> release(&image);
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        throw std::runtime_error(std::string("not a PNG file: ") + image.message);
    }
    // Set after the header is read, because that step fills in the file's own format. The
    // finishing call converts to this one, whose four bytes per pixel match the four channels
    // allocated below.
    image.format = PNG_FORMAT_RGBA;
    Picture picture(static_cast<int>(image.width), static_cast<int>(image.height), 4);
    if (!png_image_finish_read(&image, nullptr, picture.samples.data(), 0, nullptr)) {
        throw std::runtime_error(std::string("PNG decoding failed: ") + image.message);
    }
    return picture;
}

}  // namespace report
