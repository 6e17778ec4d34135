// PNG pictures in memory, encoded and decoded with libpng: the report embeds
// what it encodes, and the tests read back what a browser rendered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace report {

// Eight bits per sample, rows top to bottom, samples of a pixel interleaved.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
    std::vector<std::uint8_t> samples;

    Picture() = default;
    Picture(int width, int height, int channels);

    std::uint8_t* pixel(int x, int y) {
        return &samples[(static_cast<std::size_t>(y) * width + x) * channels];
    }
    const std::uint8_t* pixel(int x, int y) const {
        return &samples[(static_cast<std::size_t>(y) * width + x) * channels];
    }
};

// The PNG file of a grey, RGB or RGBA picture. Throws std::runtime_error
// with libpng's reason when it cannot be encoded.
std::string encodePng(const Picture& picture);

// Any PNG file, as an RGBA picture of eight bits per sample. Throws
// std::runtime_error with libpng's reason when the bytes are not a PNG file.
Picture decodePng(const std::string& bytes);

}  // namespace report
