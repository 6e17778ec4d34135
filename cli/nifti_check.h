// What makes a NIfTI image unusable as an input of pendra, for check: an
// image that cannot be read, a BIDS sidecar that cannot be used, or a
// sidecar whose phase-encoding axis the image's header (dim_info)
// contradicts.
#pragma once

#include <string>

namespace pendra {

// The first problem with the image at path, as a phrase that follows
// "path: ", or empty when it can be used.
std::string niftiFileProblem(const std::string& path);

}  // namespace pendra
