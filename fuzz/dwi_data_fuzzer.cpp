// The DMR project's DWI data loader and writer; see project_data_fuzzer.h.
#include "mydmr.h"
#include "project_data_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::loadAndSaveProject<DMR>(data, size, ".dmr", ".dwi");
    return 0;
}
