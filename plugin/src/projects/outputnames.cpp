/*
 * Derives output names purely from a project's path, by swapping the extension, adding a suffix,
 * or both.
 */
#include "outputnames.h"

#include "stringmanipulation.h"

std::string vdm_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdm");
}

std::string vdmderiv_filename(const std::string& path) {
    return addToFileName(replaceExtension(path, "map"), "_vdmderiv");
}

std::string undist_filename(const std::string& path) {
    return addToFileName(path, "_undist");
}

std::string dataFileName(const std::string& headerPath) {
    // Needs a base name before the extension: ".dmr" alone gets "stc".
    const bool dmr = headerPath.size() > 4 && hasExtension(headerPath, "dmr");
    return replaceExtension(headerPath, dmr ? "dwi" : "stc");
}
