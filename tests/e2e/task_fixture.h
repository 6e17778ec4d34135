// Test material for the tasks that read and write projects: small FMR and DMR
// projects with float data written by the tests themselves, their corrected
// copies read back, host map files, and the parameters of the GUI script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mydmr.h"
#include "myfmr.h"
#include "plugin_fixture.h"
#include "project_fixture.h"
#include "projectwriter.h"
#include "standin_host.h"

namespace pendra_test {

struct Extents {
    int nx = 0;
    int ny = 0;
    int nz = 0;
    int count() const { return nx * ny * nz; }
    int index(int x, int y, int z) const { return (z * ny + y) * nx + x; }
};

// A project as the tests write it: one header line per value below, keys
// padded to one column, in the order in which the plug-in writes them back,
// so that a copy's header differs from its original only where the plug-in
// changed a value.
struct ProjectContent {
    Extents extents{4, 6, 2};
    std::vector<Voxels> volumes;
    // Written as the header's "NrOfVolumes:"; -1 means volumes.size().
    int headerVolumeCount = -1;
    float inplaneResolutionX = 2.0f;
    float inplaneResolutionY = 2.0f;
    float sliceThickness = 2.0f;
    float sliceGap = 0.0f;
    bool amrLink = true;    // "LoadAMRFile:" and "ShowAMRFile:" present
    int displayVolume = 0;  // DMR only
};

// FMR or DMR, as the projects layer names them.
using ProjectKind = ::ProjectKind;

inline std::string keyColumn(const std::string& key) {
    std::string padded = key;
    padded.resize(23, ' ');
    return padded;
}

inline std::string numberText(float value) {
    std::ostringstream out;
    out << static_cast<double>(value);
    return out.str();
}

// The header text that the plug-in writes for content under the name prefix
// (it writes the same text for a header it read, when nothing changed).
inline std::string headerText(ProjectKind kind, const ProjectContent& content,
                              const std::string& prefix, const std::string& amrFile, bool showAmr) {
    const int volumeCount = content.headerVolumeCount >= 0
                                ? content.headerVolumeCount
                                : static_cast<int>(content.volumes.size());
    std::string text = "\n";
    auto line = [&text](const std::string& key, const std::string& value) {
        text += keyColumn(key) + value + "\n";
    };
    line("FileVersion:", kind == ProjectKind::Fmr ? "7" : "3");
    line("NrOfVolumes:", std::to_string(volumeCount));
    line("NrOfSlices:", std::to_string(content.extents.nz));
    line("Prefix:", "\"" + prefix + "\"");
    line("DataStorageFormat:", kind == ProjectKind::Fmr ? "2" : "3");
    line("DataType:", "2");
    line("TR:", "2000");
    line("ResolutionX:", std::to_string(content.extents.nx));
    line("ResolutionY:", std::to_string(content.extents.ny));
    if (content.amrLink) {
        line("LoadAMRFile:", "\"" + amrFile + "\"");
        line("ShowAMRFile:", showAmr ? "1" : "0");
    }
    if (kind == ProjectKind::Dmr) {
        line("DisplayVolume:", std::to_string(content.displayVolume));
    }
    line("InplaneResolutionX:", numberText(content.inplaneResolutionX));
    line("InplaneResolutionY:", numberText(content.inplaneResolutionY));
    line("SliceThickness:", numberText(content.sliceThickness));
    line("SliceGap:", numberText(content.sliceGap));
    return text;
}

inline std::string dataExtension(ProjectKind kind) {
    return kind == ProjectKind::Fmr ? ".stc" : ".dwi";
}

// The lines of headerText on a new project, and its volumes.
template <typename Project>
void setContent(Project& project, ProjectKind kind, const ProjectContent& content,
                const std::string& prefix, const std::string& amrFile, bool showAmr) {
    using project_writer::setLine;
    const bool fmr = kind == ProjectKind::Fmr;
    setLine(project.FileVersion, "FileVersion:", fmr ? 7 : 3);
    setLine(project.NrOfVolumes, "NrOfVolumes:", static_cast<int>(content.volumes.size()));
    setLine(project.NrOfSlices, "NrOfSlices:", content.extents.nz);
    project_writer::setQuoted(project.Prefix, "Prefix:", prefix);
    setLine(project.DataStorageFormat, "DataStorageFormat:", fmr ? 2 : 3);
    setLine(project.DataType, "DataType:", 2);
    setLine(project.TR, "TR:", 2000);
    setLine(project.ResolutionX, "ResolutionX:", content.extents.nx);
    setLine(project.ResolutionY, "ResolutionY:", content.extents.ny);
    if (content.amrLink) {
        project_writer::setQuoted(project.LoadAMRFile, "LoadAMRFile:", amrFile);
        setLine(project.ShowAMRFile, "ShowAMRFile:", showAmr);
    }
    setLine(project.InplaneResolutionX, "InplaneResolutionX:", content.inplaneResolutionX);
    setLine(project.InplaneResolutionY, "InplaneResolutionY:", content.inplaneResolutionY);
    setLine(project.SliceThickness, "SliceThickness:", content.sliceThickness);
    setLine(project.SliceGap, "SliceGap:", content.sliceGap);
    const Extents& e = content.extents;
    for (const Voxels& volume : content.volumes) {
        project.volumes.push_back(project_writer::volumeOf(volume, e.nx, e.ny, e.nz));
    }
}

// Saves the project with its volumes; a header that claims another number of
// volumes than it has is written over the saved one.
template <typename Project>
void saveContent(Project& project, const ProjectContent& content) {
    project_writer::save(project);
    if (content.headerVolumeCount >= 0 &&
        content.headerVolumeCount != static_cast<int>(content.volumes.size())) {
        project.volumes.clear();
        project.NrOfVolumes.value() = content.headerVolumeCount;
        project_writer::save(project);
    }
}

// Writes base + ".fmr" or ".dmr" (or the given header name) and its data
// file base + ".stc" or ".dwi" (empty without volumes) into directory, with
// the text of headerText; returns the header's path.
inline std::string writeProject(const std::filesystem::path& directory, ProjectKind kind,
                                const std::string& base, const ProjectContent& content,
                                std::string headerName = "") {
    if (headerName.empty()) {
        headerName = base + (kind == ProjectKind::Fmr ? ".fmr" : ".dmr");
    }
    for (const Voxels& volume : content.volumes) {
        if (static_cast<int>(volume.size()) != content.extents.count()) {
            throw std::logic_error("a test volume does not match its project's extents");
        }
    }
    const std::string header = (directory / headerName).string();
    const std::string amrFile = base + "_anatomy.vmr";
    if (kind == ProjectKind::Fmr) {
        FMR project = project_writer::emptyFmr(header);
        setContent(project, kind, content, base, amrFile, true);
        saveContent(project, content);
    } else {
        DMR project = project_writer::emptyDmr(header);
        setContent(project, kind, content, base, amrFile, true);
        project_writer::setLine(project.DisplayVolume, "DisplayVolume:", content.displayVolume);
        saveContent(project, content);
    }
    if (content.volumes.empty()) {
        writeFile(directory / (base + dataExtension(kind)), "");
    }
    return header;
}

inline std::string writeProject(const ScratchDirectory& dir, ProjectKind kind,
                                const std::string& base, const ProjectContent& content,
                                std::string headerName = "") {
    return writeProject(dir.path(), kind, base, content, std::move(headerName));
}

// The volumes of a data file written by the plug-in, back in voxel order.
inline std::vector<Voxels> readVolumes(ProjectKind kind, const std::string& dataPath,
                                       const Extents& e, int volumeCount) {
    const std::string bytes = readFile(dataPath);
    const std::size_t expected = static_cast<std::size_t>(e.count()) * volumeCount * sizeof(float);
    if (bytes.size() != expected) {
        throw std::runtime_error(dataPath + " holds " + std::to_string(bytes.size()) +
                                 " bytes instead of " + std::to_string(expected));
    }
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    std::vector<Voxels> volumes(volumeCount, Voxels(e.count()));
    const int sliceSize = e.nx * e.ny;
    std::size_t next = 0;
    if (kind == ProjectKind::Fmr) {
        for (int z = 0; z < e.nz; ++z) {
            for (int t = 0; t < volumeCount; ++t) {
                for (int i = 0; i < sliceSize; ++i) {
                    volumes[t][z * sliceSize + i] = values[next++];
                }
            }
        }
    } else {
        for (int t = 0; t < volumeCount; ++t) {
            for (int i = 0; i < e.count(); ++i) {
                volumes[t][i] = values[next++];
            }
        }
    }
    return volumes;
}

// A volume whose voxels are f(x, y, z).
inline Voxels makeVoxels(const Extents& e, const std::function<float(int, int, int)>& f) {
    Voxels voxels(e.count());
    for (int z = 0; z < e.nz; ++z) {
        for (int y = 0; y < e.ny; ++y) {
            for (int x = 0; x < e.nx; ++x) {
                voxels[e.index(x, y, z)] = f(x, y, z);
            }
        }
    }
    return voxels;
}

inline talvern::Map makeMap(const Extents& e, const std::function<float(int, int, int)>& f) {
    talvern::Map map;
    map.dimX = e.nx;
    map.dimY = e.ny;
    map.dimZ = e.nz;
    map.values = makeVoxels(e, f);
    return map;
}

// The names of the files in the directory.
inline std::set<std::string> fileNames(const ScratchDirectory& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The host log's texts and the message boxes, in order.
inline std::vector<std::string> logTexts() {
    return talvern::texts(talvern::EventKind::Log);
}
inline std::vector<std::string> boxTexts() {
    return talvern::texts(talvern::EventKind::MessageBox);
}

}  // namespace pendra_test
