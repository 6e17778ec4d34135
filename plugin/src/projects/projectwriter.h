// New FMR and DMR projects, for the programs that make projects from scratch
// (the phantom, the tests): an empty project from the projects layer whose
// header lines the caller sets, saved as the plug-in saves a project.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "line.h"
#include "mydmr.h"
#include "myfmr.h"
#include "volume.h"

namespace project_writer {

// The column at which new header values start; a longer key is followed by
// one blank, as in the host's own project files.
constexpr int kKeyColumn = 23;

// A project named path with no header line and no volume. Nothing is
// written until it is saved.
FMR emptyFmr(const std::string& path);
DMR emptyDmr(const std::string& path);

// The width a line gives its key, colon included.
inline int keyWidth(const std::string& key) {
    return std::max(kKeyColumn, static_cast<int>(key.size()) + 1);
}

// key ends in ':'; the value starts at the key column.
template <typename T>
void setLine(Line<T>& line, const std::string& key, T value) {
    line.set(key.substr(0, key.size() - 1), value, keyWidth(key));
}
void setLine(Line<std::string>& line, const std::string& key, const std::string& value);
// Written between double quotes.
void setQuoted(Line<std::string>& line, const std::string& key, const std::string& value);

// A volume of nx * ny * nz values, x fastest.
Volume<float> volumeOf(const std::vector<float>& values, int nx, int ny, int nz);

// Saves the header and the volumes' data file (named after the header's
// "Prefix:"), then appends trailingLines, lines the projects layer does not
// keep, to the header. Throws std::runtime_error naming the file on failure.
void save(FMR& project, const std::string& trailingLines = std::string());
void save(DMR& project);

}  // namespace project_writer
