// The FMR project's STC data loader and writer; see project_data_fuzzer.h.
#include "myfmr.h"
#include "project_data_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::loadAndSaveProject<FMR>(data, size, ".fmr", ".stc");
    return 0;
}
