// A project of either kind, FMR or DMR, chosen by the extension of its path:
// the one place that tells the two apart, so that callers open, inspect,
// correct and save a project without asking which kind it is.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <glm/glm.hpp>

#include "mydmr.h"
#include "myfmr.h"
#include "volume.h"

enum class ProjectKind { Fmr, Dmr };

// Whether the data file is read with the header.
enum class ProjectData { HeaderOnly, Load };

// The kind that a path names: ".fmr" (exact case) is an FMR project,
// anything else is taken as a DMR project.
ProjectKind projectKindOf(const std::string& path);
// Whether path ends in ".fmr" or ".dmr" (exact case).
bool namesProject(const std::string& path);

class Project {
  public:
    Project(FMR project, std::string path);
    Project(DMR project, std::string path);

    ProjectKind kind() const;
    // The path it was opened from.
    const std::string& path() const { return path_; }

    ProjectHeaderLines& header();
    const ProjectHeaderLines& header() const;
    std::vector<Volume<float>>& volumes();
    const std::vector<Volume<float>>& volumes() const;
    FMR* fmr() { return std::get_if<FMR>(&project_); }
    DMR* dmr() { return std::get_if<DMR>(&project_); }

    // InplaneResolutionX, InplaneResolutionY and SliceThickness + SliceGap,
    // the slice distance summed in single precision as the header holds it.
    glm::dvec3 voxelSize() const;

    // Clears the link to the anatomical reference image: a "ShowAMRFile:"
    // line that was read becomes false, a "LoadAMRFile:" line the empty
    // text; lines that were absent stay absent.
    void detachAnatomicalReference();

    // Saves header and data under the new name (the data file beside it).
    void saveAs(const std::string& path);

  private:
    std::variant<FMR, DMR> project_;
    std::string path_;
};

// Opens the project at path as the kind its extension names (projectKindOf);
// throws the projects layer's errors when it cannot be read.
Project openProject(const std::string& path, ProjectData data = ProjectData::Load);
