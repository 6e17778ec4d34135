// One body for the STC and DWI data fuzz targets. The input is a header text,
// a NUL byte and the data file's bytes; the header is written as run.<ext>,
// the data as run.<data ext> (the seeds' headers say "Prefix: run"). A
// project that loads is saved under a new name, and its data file must then
// hold exactly the first bytes of the data that were read: the loader and
// the writer agree on order, element type and conversions. A damaged pair may
// be refused with a runtime error; any other exception is a find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fuzz_files.h"

namespace fuzz {

template <typename Project>
void loadAndSaveProject(const std::uint8_t* data, std::size_t size, const std::string& extension,
                        const std::string& dataExtension) {
    const SplitInput input = splitAtFirstNul(data, size);
    const std::string header = writeScratchFile("run" + extension, input.text, input.textSize);
    writeScratchFile("run" + dataExtension, input.rest, input.restSize);
    const std::string copiedData = scratchPath("copy" + dataExtension);
    std::filesystem::remove(copiedData);
    try {
        Project project(header, true);
        project.SaveAs(scratchPath("copy" + extension));
        // Without volumes only the header is written.
        if (project.volumes.empty()) {
            return;
        }
    } catch (const std::runtime_error&) {
        return;
    }
    const std::string copied = readScratchFile(copiedData);
    const std::string read(reinterpret_cast<const char*>(input.rest), input.restSize);
    if (copied.size() > read.size() || read.compare(0, copied.size(), copied) != 0) {
        std::fprintf(stderr, "the saved data file differs from the data that was read\n");
        std::abort();
    }
}

}  // namespace fuzz
