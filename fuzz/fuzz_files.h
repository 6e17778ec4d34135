// Scratch files for the fuzz targets: the readers under test take paths, so
// every input is written to a file in a directory of this process's own,
// which is removed when the process ends normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Path of name in the scratch directory (made on first use under TMPDIR).
std::string scratchPath(const std::string& name);

// Writes size bytes to the scratch file name (replacing it) and returns its
// path. Aborts when the file cannot be written: a harness fault, not a find.
std::string writeScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size);

// The whole content of a file; aborts when it cannot be read.
std::string readScratchFile(const std::string& path);

// Input split at its first NUL byte: the text before it and the bytes after
// it (empty when there is no NUL).
struct SplitInput {
    const std::uint8_t* text;
    std::size_t textSize;
    const std::uint8_t* rest;
    std::size_t restSize;
};
SplitInput splitAtFirstNul(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
