// Scratch files for the tests: a directory of its own that goes with
// everything in it (the plug-in's TemporaryFolder), and whole-file reads and
// writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "temporaryfolder.h"

namespace pendra_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDirectory : public TemporaryFolder {
  public:
    ScratchDirectory() : TemporaryFolder("pendra-test") {}

    std::string operator/(const std::string& name) const { return file(name); }
    // The directory itself with a trailing separator.
    std::string prefix() const { return path().string() + "/"; }
    // Writes content (bytes as given) to name and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
};

// Writes content (bytes as given) to path and returns it; throws when it
// cannot.
inline std::string writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot create " + path.string());
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path.string();
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ScratchDirectory::write(const std::string& name,
                                           const std::string& content) const {
    return writeFile(path() / name, content);
}

}  // namespace pendra_test
