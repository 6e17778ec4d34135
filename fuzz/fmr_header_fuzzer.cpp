// The FMR header reader on any text: no crash, no hang, no allocation out of
// proportion to the file, and what was read can be printed. A damaged header
// may be refused with a runtime error; any other exception is a find.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "fuzz_files.h"
#include "myfmr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::writeScratchFile("header.fmr", data, size);
    try {
        FMR project(path, false);
        std::ostringstream printed;
        project.PrintTo(printed);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
