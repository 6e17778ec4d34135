// The stand-in host's map file loader on any bytes: no crash, no hang, no
// allocation out of proportion to the file. A file that loads is saved again
// and must come out byte for byte as it went in (the format has one encoding
// per map). Rejected files throw a runtime error; any other exception is a
// find.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_files.h"
#include "standin_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::writeScratchFile("input.map", data, size);
    talvern::Map map;
    try {
        map = talvern::loadMapFile(path);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::string copy = fuzz::scratchPath("copy.map");
    talvern::saveMapFile(copy, map);
    if (fuzz::readScratchFile(copy) != std::string(reinterpret_cast<const char*>(data), size)) {
        std::fprintf(stderr, "a loaded map was saved with other bytes\n");
        std::abort();
    }
    return 0;
}
