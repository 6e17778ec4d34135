// A folder of one's own under the system's temporary directory, for files
// that live as long as an object: made with mkdtemp (readable and writable by
// its owner only) and removed with everything in it when the object goes, or
// when the program is interrupted (it is listed among the unfinished files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class TemporaryFolder {
  public:
    // The folder's name is prefix followed by a dash and six random
    // characters. Throws std::runtime_error, naming the place and the reason,
    // when the folder cannot be made.
    explicit TemporaryFolder(const std::string& prefix = "pendra");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name inside the folder, as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Keeps the folder and what it holds when the object goes, and returns its path.
    const std::filesystem::path& keep();

  private:
    std::filesystem::path path_;
    bool kept_ = false;
    std::uint64_t listing_ = 0;  // its place among the unfinished files
};
