#include "report_files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "commands.h"
#include "mydmr.h"
#include "myfmr.h"
#include "outputnames.h"
#include "plugin_session.h"
#include "standin_host.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

report::Volume3 toReportVolume(const Volume<float>& volume, const std::array<double, 3>& voxelMm) {
    report::Volume3 out;
    out.nx = volume.nx();
    out.ny = volume.ny();
    out.nz = volume.nz();
    out.voxelMm = voxelMm;
    out.values.assign(volume.data(), volume.data() + volume.size());
    return out;
}

// A project with its data, as FMR or DMR by its extension, and what the
// report says of it.
struct LoadedProject {
    std::string kind;
    std::array<double, 3> voxelMm = {1.0, 1.0, 1.0};
    std::vector<Volume<float>> volumes;
};

template <typename Project>
LoadedProject describe(Project& project, const char* kind) {
    LoadedProject loaded;
    loaded.kind = kind;
    loaded.voxelMm = {
        project.InplaneResolutionX.value(), project.InplaneResolutionY.value(),
        static_cast<double>(project.SliceThickness.value() + project.SliceGap.value())};
    for (double& size : loaded.voxelMm) {
        if (!(size > 0.0)) {
            size = 1.0;  // the report draws; the estimate itself refuses such sizes
        }
    }
    loaded.volumes = std::move(project.volumes);
    return loaded;
}

LoadedProject loadProject(const std::string& path) {
    if (isProjectPath(path, "fmr")) {
        FMR project(path, true);
        return describe(project, "FMR");
    }
    DMR project(path, true);
    return describe(project, "DMR");
}

const Volume<float>& volumeOf(const LoadedProject& project, int index, const std::string& path) {
    if (index < 0 || static_cast<std::size_t>(index) >= project.volumes.size()) {
        throw std::runtime_error(path + " has no volume " + std::to_string(index));
    }
    return project.volumes[index];
}

report::InputFile inputOf(const std::string& role, const std::string& path,
                          const LoadedProject& project, std::optional<int> used) {
    report::InputFile input;
    input.role = role;
    input.path = path;
    input.kind = project.kind;
    if (!project.volumes.empty()) {
        input.nx = project.volumes.front().nx();
        input.ny = project.volumes.front().ny();
        input.nz = project.volumes.front().nz();
    }
    input.voxelMm = project.voxelMm;
    input.volumes = static_cast<int>(project.volumes.size());
    input.volumeUsed = used;
    return input;
}

report::Volume3 loadMap(const std::string& path, const std::array<double, 3>& voxelMm) {
    const talvern::Map map = talvern::loadMapFile(path);
    report::Volume3 volume;
    volume.nx = map.dimX;
    volume.ny = map.dimY;
    volume.nz = map.dimZ;
    volume.voxelMm = voxelMm;
    volume.values = map.values;
    return volume;
}

class ScratchFolder {
  public:
    ScratchFolder() {
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error) {
            base = "/tmp";
        }
        std::string pattern = (base / "pendra-report-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder in " + base.string());
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A volume of the project corrected with the map by the plug-in's apply task,
// run on a copy of the project's header holding only that volume.
template <typename Project>
Volume<float> correctCopy(const std::string& plugin, const std::string& path,
                          const Volume<float>& volume, int index, const std::string& map,
                          bool peAlongX, bool useJacobian, const fs::path& copy) {
    Project project(path, false);
    project.volumes.clear();
    project.volumes.push_back(volume);
    if constexpr (std::is_same_v<Project, DMR>) {
        if (static_cast<std::size_t>(index) < project.gradientDirections.size() &&
            project.gradientDirections.size() == project.gradientValues.size()) {
            project.gradientDirections = {project.gradientDirections[index]};
            project.gradientValues = {project.gradientValues[index]};
        }
    }
    project.SaveAs(copy.string());

    std::ostream quiet(nullptr);
    PluginSession session(plugin, quiet, std::cerr);
    const glm::ivec3 dims = volume.dimensions();
    if (session
            .run("apply", applyParameters(map, copy.string(), peAlongX, useJacobian),
                 Extents{dims.x, dims.y, dims.z})
            .failed) {
        throw std::runtime_error("the plug-in could not correct volume " + std::to_string(index) +
                                 " of " + path + " for the report");
    }
    Project corrected(undist_filename(copy.string()), true);
    if (corrected.volumes.empty()) {
        throw std::runtime_error("the corrected copy of " + path + " holds no volume");
    }
    return std::move(corrected.volumes.front());
}

Volume<float> correctedVolume(const std::string& plugin, const std::string& path,
                              const Volume<float>& volume, int index, const std::string& map,
                              bool peAlongX, bool useJacobian, const fs::path& folder,
                              const std::string& name) {
    if (isProjectPath(path, "fmr")) {
        return correctCopy<FMR>(plugin, path, volume, index, map, peAlongX, useJacobian,
                                folder / (name + ".fmr"));
    }
    return correctCopy<DMR>(plugin, path, volume, index, map, peAlongX, useJacobian,
                            folder / (name + ".dmr"));
}

void writePage(const std::string& html, const std::string& path) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << html;
    out.close();
    if (!out) {
        const int error = errno;
        throw std::runtime_error("cannot write the report " + path +
                                 (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
}

std::vector<int> firstMiddleLast(int count) {
    std::vector<int> indices;
    for (int index : {0, (count - 1) / 2, count - 1}) {
        if (index >= 0 && (indices.empty() || indices.back() != index)) {
            indices.push_back(index);
        }
    }
    return indices;
}

}  // namespace

const char* onOff(bool value) {
    return value ? "on" : "off";
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

void writeEstimateReport(const EstimateReportRequest& request, const std::string& path) {
    const LoadedProject ap = loadProject(request.ap);
    const LoadedProject pa = loadProject(request.pa);
    const Volume<float>& apVolume = volumeOf(ap, request.volumeAp, request.ap);
    const Volume<float>& paVolume = volumeOf(pa, request.volumePa, request.pa);
    report::EstimateReport page;
    page.command = request.command;
    page.ap = toReportVolume(apVolume, ap.voxelMm);
    page.pa = toReportVolume(paVolume, ap.voxelMm);
    {
        const ScratchFolder scratch;
        page.correctedAp =
            toReportVolume(correctedVolume(request.plugin, request.ap, apVolume, request.volumeAp,
                                           vdm_filename(request.ap), request.peAlongX,
                                           request.useJacobian, scratch.path(), "ap"),
                           ap.voxelMm);
        page.correctedPa =
            toReportVolume(correctedVolume(request.plugin, request.pa, paVolume, request.volumePa,
                                           vdm_filename(request.pa), request.peAlongX,
                                           request.useJacobian, scratch.path(), "pa"),
                           ap.voxelMm);
    }
    page.map.map = loadMap(vdm_filename(request.ap), ap.voxelMm);
    page.map.peAlongX = request.peAlongX;
    page.map.readoutSeconds = request.readoutSeconds;
    page.log = request.log;
    page.inputs = {inputOf("AP", request.ap, ap, request.volumeAp),
                   inputOf("PA", request.pa, pa, request.volumePa)};
    page.parameters = request.parameters;
    page.timing = request.timing;
    page.truth = request.truth;
    writePage(report::renderEstimateReport(page), path);
}

void writeApplyReport(const ApplyReportRequest& request, const std::string& path) {
    report::ApplyReport page;
    page.command = request.command;
    page.map.peAlongX = request.peAlongX;
    page.map.readoutSeconds = request.readoutSeconds;
    std::array<double, 3> mapVoxel = {1.0, 1.0, 1.0};
    for (const std::string& project : request.projects) {
        const LoadedProject before = loadProject(project);
        const LoadedProject after = loadProject(undist_filename(project));
        if (page.series.empty()) {
            mapVoxel = before.voxelMm;
        }
        report::SeriesInput series;
        series.name = project;
        for (int index : firstMiddleLast(static_cast<int>(before.volumes.size()))) {
            report::SeriesSample sample;
            sample.volume = index;
            sample.before = toReportVolume(volumeOf(before, index, project), before.voxelMm);
            sample.after =
                toReportVolume(volumeOf(after, index, undist_filename(project)), before.voxelMm);
            series.samples.push_back(std::move(sample));
        }
        if (!series.samples.empty()) {
            page.series.push_back(std::move(series));
        }
        page.inputs.push_back(inputOf("Series", project, before, std::nullopt));
    }
    page.map.map = loadMap(request.map, mapVoxel);
    report::InputFile map;
    map.role = "Map";
    map.path = request.map;
    map.kind = "map";
    map.nx = page.map.map.nx;
    map.ny = page.map.map.ny;
    map.nz = page.map.map.nz;
    page.inputs.insert(page.inputs.begin(), map);
    page.parameters = request.parameters;
    page.timing = request.timing;
    writePage(report::renderApplyReport(page), path);
}

}  // namespace pendra
