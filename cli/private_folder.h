// A folder of one's own under the system's temporary directory: made with
// mkdtemp (readable and writable by its owner only) and removed with
// everything in it when the object goes.
#pragma once

#include <string>

namespace pendra {

class PrivateFolder {
  public:
    // Throws std::runtime_error when the folder cannot be made.
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const;

  private:
    std::string path_;
};

}  // namespace pendra
