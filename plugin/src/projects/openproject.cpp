/*
 * Holds an FMR or a DMR in one variant and forwards each request to whichever is inside.
 * openProject picks the alternative from the path's extension and reads it; from then on kind()
 * asks the variant, not the path. voxelSize and detachAnatomicalReference go through header(), the
 * base that both kinds share, so they need no visit of their own.
 */
#include "openproject.h"

#include <utility>

#include "stringmanipulation.h"

ProjectKind projectKindOf(const std::string& path) {
    return hasExtension(path, "fmr") ? ProjectKind::Fmr : ProjectKind::Dmr;
}

bool namesProject(const std::string& path) {
    return hasExtension(path, "fmr") || hasExtension(path, "dmr");
}

Project::Project(FMR project, std::string path)
    : project_(std::move(project)), path_(std::move(path)) {}

Project::Project(DMR project, std::string path)
    : project_(std::move(project)), path_(std::move(path)) {}

ProjectKind Project::kind() const {
    return std::holds_alternative<FMR>(project_) ? ProjectKind::Fmr : ProjectKind::Dmr;
}

// The spelled-out return type gives std::visit one common result type and keeps it a reference; a
// deduced one would differ per alternative and be a copy.
ProjectHeaderLines& Project::header() {
    return std::visit([](auto& project) -> ProjectHeaderLines& { return project; }, project_);
}

const ProjectHeaderLines& Project::header() const {
    return std::visit([](const auto& project) -> const ProjectHeaderLines& { return project; },
                      project_);
}

std::vector<Volume<float>>& Project::volumes() {
    return std::visit([](auto& project) -> std::vector<Volume<float>>& { return project.volumes; },
                      project_);
}

const std::vector<Volume<float>>& Project::volumes() const {
    return std::visit(
        [](const auto& project) -> const std::vector<Volume<float>>& { return project.volumes; },
        project_);
}

glm::dvec3 Project::voxelSize() const {
    const ProjectHeaderLines& lines = header();
    // Rounded to float before widening; adding in double could give a slightly different z size.
    const float slice_distance = lines.SliceThickness.value() + lines.SliceGap.value();
    return glm::dvec3(static_cast<double>(lines.InplaneResolutionX.value()),
                      static_cast<double>(lines.InplaneResolutionY.value()),
                      static_cast<double>(slice_distance));
}

// Changes only the lines in memory; they reach a file with the next saveAs.
void Project::detachAnatomicalReference() {
    ProjectHeaderLines& lines = header();
    if (lines.ShowAMRFile.isSet()) {
        lines.ShowAMRFile.updateValue(false);
    }
    if (lines.LoadAMRFile.isSet()) {
        lines.LoadAMRFile.updateValue(std::string());
    }
}

// path_ is left alone: path() still names the file the project was opened from.
void Project::saveAs(const std::string& path) {
    std::visit([&path](auto& project) { project.SaveAs(path); }, project_);
}

Project openProject(const std::string& path, ProjectData data) {
    const bool load = data == ProjectData::Load;
    if (projectKindOf(path) == ProjectKind::Fmr) {
        return Project(FMR(path, load), path);
    }
    return Project(DMR(path, load), path);
}
