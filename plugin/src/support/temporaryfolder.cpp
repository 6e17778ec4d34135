// Temporary folders; see temporaryfolder.h.
#include "temporaryfolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        throw std::runtime_error("Cannot find the temporary folder: " + error.message());
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        const int reason = errno;
        throw std::runtime_error("Cannot make a temporary folder in " + base.string() + ": " +
                                 std::strerror(reason));
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    if (!kept_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}
