// Scratch files for the project-file tests: a temporary directory that is
// removed with everything in it, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pendra-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Path of name inside the directory.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The directory itself with a trailing separator.
    std::string prefix() const { return path_.string() + "/"; }

  private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
            text[i * 4 + b] = static_cast<char>(bits >> (8 * b));
        }
    }
    return text;
}

// Little-endian bytes of 16-bit patterns.
inline std::string int16Bytes(const std::vector<int>& patterns) {
    std::string text;
    for (int pattern : patterns) {
        text += static_cast<char>(pattern & 0xFF);
        text += static_cast<char>((pattern >> 8) & 0xFF);
    }
    return text;
}
