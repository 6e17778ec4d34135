// FMR and DMR projects as the pendra command sees them: just enough of the
// header to give the host document its extents and to read a volume back, and
// a writer for the phantom's projects. Headers are "Key: value" lines; the
// data file is the header's Prefix plus ".stc" (slice outermost, then volume)
// or ".dwi" (volume outermost), 32-bit float for DataType 2, else 16-bit
// signed integers, little-endian.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pendra {

enum class ProjectKind { Fmr, Dmr };
enum class SampleType { Float32, Int16 };

// The kind by exact, case-sensitive extension, or none.
std::optional<ProjectKind> projectKindOf(const std::string& path);

struct Extents {
    int nx = 0, ny = 0, nz = 0;
};

// Header values by key (colon included), the first occurrence of each key,
// the value as the rest of its line without surrounding blanks.
class ProjectHeader {
  public:
    // Throws std::runtime_error naming the file when it cannot be opened.
    static ProjectHeader read(const std::string& path);

    std::optional<std::string> text(const std::string& key) const;
    std::optional<long long> integer(const std::string& key) const;

    // ResolutionX, ResolutionY and NrOfSlices when all three are positive.
    std::optional<Extents> extents() const;

  private:
    std::map<std::string, std::string> values_;
};

// One volume of a project, x fastest. Throws std::runtime_error naming the
// file when the header or data cannot be read, the volume does not exist, or
// the data file is shorter than the header says.
std::vector<float> readProjectVolume(const std::string& path, int volume, Extents& extents);

struct ProjectDescription {
    ProjectKind kind = ProjectKind::Fmr;
    SampleType sampleType = SampleType::Float32;
    Extents extents;
    float voxelSize[3] = {2.5f, 2.5f, 2.5f};
};

// Writes the header at path and its data file next to it, named after the
// header's base name; every volume holds nx * ny * nz values, x fastest.
// 16-bit data is rounded and clamped to the signed range. Throws
// std::runtime_error naming the file on failure.
void writeProject(const std::string& path, const ProjectDescription& description,
                  const std::vector<const std::vector<float>*>& volumes);

}  // namespace pendra
