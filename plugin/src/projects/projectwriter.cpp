// Empty projects filled by the caller and saved through the projects layer.
#include "projectwriter.h"

#include <algorithm>
#include <stdexcept>

#include "replacingfile.h"

namespace project_writer {
namespace {

// Reading an empty header sets no line, so the project starts blank; the
// file of its name is left alone until the project is saved.
template <typename Project>
Project emptyProject(const std::string& path) {
    Project project("/dev/null", false);
    project.fileName = path;
    return project;
}

template <typename Project>
void saveProject(Project& project) {
    try {
        project.Save();
    } catch (const IOError& error) {
        // The projects layer's message names the file and the reason.
        throw std::runtime_error(error.what());
    }
}

}  // namespace

FMR emptyFmr(const std::string& path) {
    return emptyProject<FMR>(path);
}

DMR emptyDmr(const std::string& path) {
    return emptyProject<DMR>(path);
}

void setLine(Line<std::string>& line, const std::string& key, const std::string& value) {
    line.set(key.substr(0, key.size() - 1), value, keyWidth(key));
    line.quoted() = false;
}

void setQuoted(Line<std::string>& line, const std::string& key, const std::string& value) {
    setLine(line, key, value);
    line.quoted() = true;
}

Volume<float> volumeOf(const std::vector<float>& values, int nx, int ny, int nz) {
    Volume<float> volume(nx, ny, nz);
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
    // The header once more, now with the lines the project does not keep,
    // replacing the first one only when complete.
    ReplacingFile header(project.fileName);
    project.PrintTo(header.stream());
    header.stream() << trailingLines;
    if (header.commit() != 0) {
        throw std::runtime_error("cannot write " + project.fileName);
    }
}

void save(DMR& project) {
    saveProject(project);
}

}  // namespace project_writer
