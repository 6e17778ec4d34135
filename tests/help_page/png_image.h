// A small PNG reader for the help page's screenshot: 8-bit grey, grey with
// alpha, RGB and RGBA images without interlacing (what headless Chromium
// writes), with its own inflate so that the test needs no image library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace help_page {

struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;                  // 1, 2, 3 or 4
    std::vector<std::uint8_t> pixels;  // row after row, channels interleaved
};

// Throws std::runtime_error with the reason when the bytes are not such a
// PNG image.
Image decodePng(const std::string& bytes);

// The raw deflate stream inside a zlib stream, decompressed (RFC 1950/1951).
std::vector<std::uint8_t> inflateZlib(const std::vector<std::uint8_t>& stream);

}  // namespace help_page
