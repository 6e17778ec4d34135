// The synthetic AP/PA pair on disk: two projects, the true maps of both (in
// the host's .map format, each the map that corrects its own project) and the
// object mask.
#pragma once

#include <string>
#include <vector>

#include "openproject.h"
#include "phantom.h"

namespace pendra {

// FMR or DMR, as the projects layer names them.
using ProjectKind = ::ProjectKind;
// Float32 data are stored as they are; Int16 data rounded and clamped to the
// signed 16-bit range.
enum class SampleType { Float32, Int16 };

struct PhantomFiles {
    std::string ap, pa;                // ap.fmr / pa.fmr (or .dmr)
    std::string apData, paData;        // ap.stc / pa.stc (or .dwi)
    std::string apTrueMap, paTrueMap;  // ap_true_vdm.map (d), pa_true_vdm.map (-d)
    std::string mask;                  // object_mask.map: 1 inside the object, 0 outside

    std::vector<std::string> all() const;
};

// The names of the files writePhantom writes into directory.
PhantomFiles phantomFiles(const std::string& directory, ProjectKind kind);

// Writes one project per direction into directory (created when missing),
// volume t of each from volumes[t] (the same anatomy and displacement, its own
// noise), with the header lines a scanner export carries. Throws
// std::runtime_error naming the file on failure.
PhantomFiles writePhantom(const std::string& directory, const std::vector<phantom::Pair>& volumes,
                          ProjectKind kind, SampleType sampleType);

}  // namespace pendra
