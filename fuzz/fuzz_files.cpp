// Scratch files of the fuzz targets; see fuzz_files.h.
#include "fuzz_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "temporaryfolder.h"

namespace fuzz {
namespace {

// Aborts instead of throwing, since the targets catch std::runtime_error as a refused input and
// would hide a harness fault.
[[noreturn]] void harnessFailure(const std::string& what) {
    std::fprintf(stderr, "fuzz harness: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// One folder for the whole run; the harness stops when it cannot be made.
const TemporaryFolder& scratchFolder() {
    try {
        // Made on the first call and destroyed at normal exit; an abort skips its destructor.
        static const TemporaryFolder folder("pendra-fuzz");
        return folder;
    } catch (const std::runtime_error& error) {
        harnessFailure(error.what());
    }
}

}  // namespace

std::string scratchPath(const std::string& name) {
    return scratchFolder().file(name);
}

std::string writeScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratchPath(name);
    // O_TRUNC drops the earlier input of that name, whose tail would otherwise survive under a
    // shorter one.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        harnessFailure("cannot create " + path);
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked: if it takes 4 of 10, the next call offers the 6 from
    // data + 4. With size 0 the file stays empty.
    while (done < size) {
        const ssize_t written = write(descriptor, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as failure too, or the loop could spin without progress.
        if (written <= 0) {
            harnessFailure("cannot write " + path);
        }
        done += static_cast<std::size_t>(written);
    }
    if (close(descriptor) != 0) {
        harnessFailure("cannot close " + path);
    }
    return path;
}

std::string readScratchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        harnessFailure("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SplitInput splitAtFirstNul(const std::uint8_t* data, std::size_t size) {
    const void* nul = size == 0 ? nullptr : std::memchr(data, 0, size);
    if (nul == nullptr) {
        return {data, size, data + size, 0};
    }
    const std::size_t textSize =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data);
    // For the bytes a, b, NUL, c, textSize is 2 and rest starts at data + 3 with restSize 1. Both
    // parts point into data and own nothing.
    return {data, textSize, data + textSize + 1, size - textSize - 1};
}

}  // namespace fuzz
