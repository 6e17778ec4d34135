// Empty projects filled by the caller and saved through the projects layer.
#include "project_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace project_writer {
namespace {

// Reading an empty header sets no line, so the project starts blank.
void createEmpty(const std::string& path) {
    // Opening with trunc also empties a file left from an earlier run, so none of its old lines
    // can reach the reader.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot create " + path);
    }
}

template <typename Project>
void saveProject(Project& project) {
    try {
        project.Save();
    } catch (const IOError&) {
        // Callers get the same exception type as when the file cannot be created, with the path in
        // its text.
        throw std::runtime_error("cannot write " + project.fileName);
    }
}

}  // namespace

FMR emptyFmr(const std::string& path) {
    createEmpty(path);
    return FMR(path, false);
}

DMR emptyDmr(const std::string& path) {
    createEmpty(path);
    return DMR(path, false);
}

void setLine(Line<std::string>& line, const std::string& key, const std::string& value) {
    // The last character of key is cut from the stored name, so "Name:" is stored as "Name", while
    // keyWidth still receives the whole key.
    line.set(key.substr(0, key.size() - 1), value, keyWidth(key));
    line.quoted() = false;
}

void setQuoted(Line<std::string>& line, const std::string& key, const std::string& value) {
    setLine(line, key, value);
    // Must follow setLine, which clears the flag.
    line.quoted() = true;
}

Volume<float> volumeOf(const std::vector<float>& values, int nx, int ny, int nz) {
    Volume<float> volume(nx, ny, nz);
    // The cast comes first so that the whole product is computed in std::size_t and not in int.
    if (values.size() != static_cast<std::size_t>(nx) * ny * nz) {
        throw std::invalid_argument("a volume does not fit its extents");
    }
    std::copy(values.begin(), values.end(), volume.data());
    return volume;
}

void save(FMR& project, const std::string& trailingLines) {
    saveProject(project);
    if (trailingLines.empty()) {
        return;
    }
    // Appends, so it has to run after saveProject has written the file.
    std::ofstream out(project.fileName, std::ios::out | std::ios::app);
    out << trailingLines;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + project.fileName);
    }
}

void save(DMR& project) {
    saveProject(project);
}

}  // namespace project_writer
