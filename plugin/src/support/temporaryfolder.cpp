// Temporary folders; see temporaryfolder.h.
#include "temporaryfolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "unfinishedfiles.h"

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        throw std::runtime_error("Cannot find the temporary folder: " + error.message());
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // Held from before the folder exists until it is listed, so a removeAll on another thread
    // cannot run in between and miss it; add relocks the same recursive mutex.
    const auto held = unfinished::hold();
    if (mkdtemp(pattern.data()) == nullptr) {
        // Saved first, since building the message may change errno.
        const int reason = errno;
        throw std::runtime_error("Cannot make a temporary folder in " + base.string() + ": " +
                                 std::strerror(reason));
    }
    path_ = pattern;
    listing_ = unfinished::add(pattern, unfinished::PathKind::Tree);
}

TemporaryFolder::~TemporaryFolder() {
    // Keeps removeAll out until the folder is both removed and unlisted.
    const auto held = unfinished::hold();
    if (!kept_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    unfinished::drop(listing_);
}

const std::filesystem::path& TemporaryFolder::keep() {
    const auto held = unfinished::hold();
    kept_ = true;
    unfinished::drop(listing_);
    // Listing numbers start at 1, so 0 makes the drop in the destructor, or in a second keep, do
    // nothing.
    listing_ = 0;
    return path_;
}
