// Scratch files and data-file bytes for the project-file tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "scratch_directory.h"

using pendra_test::readFile;
using pendra_test::ScratchDirectory;
using pendra_test::writeFile;

// The cast keeps the low eight bits, so values from 128 to 255 may be written as they are; 200 and
// -56 give the same byte.
inline std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// Little-endian bytes of 32-bit floats.
inline std::string floatBytes(const std::vector<float>& values) {
    std::string text(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) {
            // Shifting picks the lowest byte first whatever the byte order of the host: 1.0f has
            // the bits 0x3F800000 and gives 00 00 80 3F.
            text[i * 4 + b] = static_cast<char>(bits >> (8 * b));
        }
    }
    return text;
}

// Little-endian bytes of 16-bit patterns.
inline std::string int16Bytes(const std::vector<int>& patterns) {
    std::string text;
    for (int pattern : patterns) {
        // Masking lets signed and unsigned patterns share one list: -2 and 0xFFFE both give FE FF.
        text += static_cast<char>(pattern & 0xFF);
        text += static_cast<char>((pattern >> 8) & 0xFF);
    }
    return text;
}
