// A project's data read and its corrected copy written one volume at a
// time, so that a long series never has to be in memory whole. The files
// are those that loading the project and saving it with SaveAs read and
// write, byte for byte, with the same checks and errors; as with SaveAs,
// the copy's data file and header appear only once they are complete.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "openproject.h"
#include "projectdata.h"
#include "replacingfile.h"
#include "volume.h"

// The volumes of a project opened without its data (ProjectData::HeaderOnly),
// read from its data file in any order.
class ProjectVolumeReader {
  public:
    // Opens the data file and checks it as loading the project would (the
    // same exceptions: the file cannot be opened, a DMR's storage format, a
    // file shorter than the header says).
    explicit ProjectVolumeReader(const Project& project);

    int volumeCount() const { return layout_.volumes; }
    // ResolutionX, ResolutionY and NrOfSlices.
    glm::ivec3 extents() const;
    // Volume t (of the extents), as loading gives it.
    void read(int t, Volume<float>& volume);

  private:
    std::string dataName_;
    project_data::DataLayout layout_;
    std::ifstream in_;
    std::vector<unsigned char> bytes_;
};

// The data file of a project's copy, volume by volume.
class ProjectVolumeWriter {
  public:
    ProjectVolumeWriter(ReplacingFile& file, const std::string& name,
                        const project_data::DataLayout& layout);

    // The file's bytes for one volume, its slices in order; may be called
    // on several threads at once.
    void encode(const Volume<float>& volume, std::vector<unsigned char>& bytes) const;
    // Puts them in place as volume t; throws WriteFileError "Failed writing
    // NAME: reason".
    void write(int t, const std::vector<unsigned char>& bytes);

  private:
    ReplacingFile& file_;
    std::string name_;
    project_data::DataLayout layout_;
};

// Saves project (opened without its data) as path, as SaveAs would with its
// volumes loaded, the data file's volumes written by writeVolumes: renamed,
// its prefix the new base name, header and data file written, the header
// last. Throws the errors of Save.
void saveProjectVolumeByVolume(Project& project, const std::string& path,
                               const std::function<void(ProjectVolumeWriter&)>& writeVolumes);
