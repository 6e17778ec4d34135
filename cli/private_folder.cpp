// Private temporary folders; see private_folder.h.
#include "private_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace pendra {

// Makes a uniquely named folder in the system's temporary directory and removes it with its
// contents on destruction, so paths from file() are of use only while the object lives.
PrivateFolder::PrivateFolder() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        throw std::runtime_error("Cannot find the temporary folder: " + error.message());
    }
    std::string pattern = (base / "pendra-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) {
        // Saved at once, since building the message may change errno.
        const int reason = errno;
        throw std::runtime_error("Cannot make a temporary folder in " + base.string() + ": " +
                                 std::strerror(reason));
    }
    path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    // A destructor must not throw, so errors are dropped.
    std::filesystem::remove_all(path_, ignored);
}

std::string PrivateFolder::file(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
}

}  // namespace pendra
