// A project's volumes read and written one at a time; see projectseries.h.
#include "projectseries.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "assertion.h"
#include "stringmanipulation.h"

namespace {

using project_data::DataLayout;
using project_data::ElementOrder;

// What tells the two kinds' data files apart.
struct DataFileKind {
    const char* extension;
    const char* openFailure;
    const char* createFailure;
    // Decides both where a block lies in the file and whether the writer streams whole volumes or
    // places single slices.
    ElementOrder order;
};

// An STC holds every volume of slice 0, then every volume of slice 1, and so on. A DWI holds
// volume 0 with all its slices, then volume 1.
DataFileKind kindOf(ProjectKind kind) {
    if (kind == ProjectKind::Fmr) {
        return {".stc", "Failed opening STC for reading: ", "Failed opening STC for writing: ",
                ElementOrder::SliceThenVolume};
    }
    return {".dwi", "Failed opening for reading: ", "Failed opening for writing: ",
            ElementOrder::VolumeThenSlice};
}

// Reads the prefix from the header at the time of the call, so a changed prefix must be set before
// the name is asked for.
std::string dataNameOf(const std::string& headerName, const Project& project,
                       const DataFileKind& kind) {
    return project_data::data_file_name(headerName, project.header().Prefix.value(),
                                        kind.extension);
}

// Takes the sizes from the header lines alone, so it works for a project opened without its data.
// Y gives the rows and X the columns.
DataLayout layoutOf(const Project& project, const DataFileKind& kind) {
    const ProjectHeaderLines& header = project.header();
    return DataLayout{header.NrOfVolumes.value(),
                      header.NrOfSlices.value(),
                      header.ResolutionY.value(),
                      header.ResolutionX.value(),
                      project_data::element_type(header.DataType),
                      kind.order};
}

// The offset of block (t, z) in the file, in elements.
std::uint64_t blockOffset(const DataLayout& layout, int t, int z) {
    const std::uint64_t block = project_data::block_elements(layout);
    // With 10 volumes of 4 slices, block (t = 2, z = 3) has index 3 * 10 + 2 = 32 in an STC and 2
    // * 4 + 3 = 11 in a DWI. The casts come before the products, so that long series are not
    // multiplied in int.
    const std::uint64_t index =
        layout.order == ElementOrder::SliceThenVolume
            ? static_cast<std::uint64_t>(z) * static_cast<std::uint64_t>(layout.volumes) +
                  static_cast<std::uint64_t>(t)
            : static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(layout.slices) +
                  static_cast<std::uint64_t>(z);
    // Counts elements, not bytes; callers multiply by the element size before they seek or write.
    return index * block;
}

}  // namespace

ProjectVolumeReader::ProjectVolumeReader(const Project& project) {
    const DataFileKind kind = kindOf(project.kind());
    dataName_ = dataNameOf(project.path(), project, kind);
    in_ = project_data::open_data_for_reading(dataName_, project.path(), project.header().Prefix,
                                              kind.openFailure);
    // Checked after the opening, so a data file that cannot be opened is reported before an
    // unsupported storage format.
    if (project.kind() == ProjectKind::Dmr && project.header().DataStorageFormat.value() != 3) {
        throw ReadFileError("Can only read DataStorageFormat 3, Not " +
                            ::to_string(project.header().DataStorageFormat.value()));
    }
    // Must be set before the check below, which compares the file with it.
    layout_ = layoutOf(project, kind);
    project_data::check_data_file(in_, dataName_, project.path(), layout_);
    // Room for one slice of one volume, reused by every read, so one reader serves one read at a
    // time.
    bytes_.resize(project_data::block_elements(layout_) *
                  static_cast<std::size_t>(project_data::bytes_per_element(layout_.type)));
}

// Columns come first here, the reverse of the order in which DataLayout lists its sizes.
glm::ivec3 ProjectVolumeReader::extents() const {
    return glm::ivec3(layout_.columns, layout_.rows, layout_.slices);
}

void ProjectVolumeReader::read(int t, Volume<float>& volume) {
    // The caller sizes the volume beforehand; nothing here resizes it.
    PENDRA_ASSERT(t >= 0 && t < layout_.volumes && volume.dimensions() == extents());
    const std::size_t count = project_data::block_elements(layout_);
    const std::uint64_t elementBytes =
        static_cast<std::uint64_t>(project_data::bytes_per_element(layout_.type));
    for (int z = 0; z < layout_.slices; ++z) {
        // The slices of one volume lie layout_.volumes blocks apart in an STC, so each needs its
        // own seek. In a DWI they are adjacent, and the seek lands where the previous read ended.
        in_.seekg(static_cast<std::streamoff>(blockOffset(layout_, t, z) * elementBytes));
        in_.read(reinterpret_cast<char*>(bytes_.data()),
                 static_cast<std::streamsize>(bytes_.size()));
        // A short read leaves the stream failed and nothing clears it, so later calls throw as
        // well.
        if (!in_) {
            throw ReadFileError("Failed reading data file: " + dataName_);
        }
        // Slice z starts z * count floats into the volume: with 64 x 64 slices, slice 2 starts at
        // 8192.
        project_data::decode_block(bytes_.data(), volume.data() + z * count, count, layout_.type);
    }
}

ProjectVolumeWriter::ProjectVolumeWriter(ReplacingFile& file, const std::string& name,
                                         const DataLayout& layout)
    : file_(file), name_(name), layout_(layout) {}

void ProjectVolumeWriter::encode(const Volume<float>& volume,
                                 std::vector<unsigned char>& bytes) const {
    PENDRA_ASSERT(volume.dimensions() == glm::ivec3(layout_.columns, layout_.rows, layout_.slices));
    const std::size_t count = static_cast<std::size_t>(volume.size());
    // The bytes are appended after what the vector already holds. As write() takes exactly one
    // volume, a reused vector has to be emptied first.
    const std::size_t start = bytes.size();
    bytes.resize(start +
                 count * static_cast<std::size_t>(project_data::bytes_per_element(layout_.type)));
    project_data::encode_block(volume.data(), bytes.data() + start, count, layout_.type);
}

void ProjectVolumeWriter::write(int t, const std::vector<unsigned char>& bytes) {
    const std::size_t blockBytes =
        project_data::block_elements(layout_) *
        static_cast<std::size_t>(project_data::bytes_per_element(layout_.type));
    // One whole volume per call, as a single encode() into an empty vector gives it.
    PENDRA_ASSERT(bytes.size() == blockBytes * static_cast<std::size_t>(layout_.slices));
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    // t plays no part in this branch: volumes land in the order of the calls, so they must be
    // written as 0, 1, 2 and so on.
    if (layout_.order == ElementOrder::VolumeThenSlice) {
        // A volume is one run of the file, and the volumes come in order.
        file_.stream().write(data, static_cast<std::streamsize>(bytes.size()));
    } else {
        // Each slice goes to its own offset, so here volumes may come in any order. With 10
        // volumes and blocks of 8192 bytes, slice 1 of volume 0 starts at byte 81920.
        for (int z = 0; z < layout_.slices; ++z) {
            file_.writeAt(
                blockOffset(layout_, t, z) *
                    static_cast<std::uint64_t>(project_data::bytes_per_element(layout_.type)),
                data + static_cast<std::size_t>(z) * blockBytes, blockBytes);
        }
    }
    // The file keeps its first error, so this also reports earlier failures. Bytes still in the
    // stream's buffer can fail only later, when they are drained.
    if (const int error = file_.error(); error != 0) {
        throw WriteFileError("Failed writing " + name_ + ": " + std::strerror(error));
    }
}

void saveProjectVolumeByVolume(Project& project, const std::string& path,
                               const std::function<void(ProjectVolumeWriter&)>& writeVolumes) {
    const DataFileKind kind = kindOf(project.kind());
    // A reference, so that the assignment below renames the project itself and not a copy of its
    // name.
    std::string& fileName =
        project.kind() == ProjectKind::Fmr ? project.fmr()->fileName : project.dmr()->fileName;
    fileName = path;
    // Has to precede dataNameOf below, which would otherwise build the data file's name from the
    // old prefix.
    project.header().Prefix.value() = project_data::prefix_for(path);
    const DataLayout layout = layoutOf(project, kind);
    const std::string dataName =
        layout.volumes > 0 ? dataNameOf(path, project, kind) : std::string();
    project_data::write_project_files(
        path,
        [&](std::ostream& out) {
            // fmr() is null for a DMR project, which selects the other branch.
            if (FMR* fmr = project.fmr()) {
                fmr->PrintTo(out);
            } else {
                project.dmr()->PrintTo(out);
            }
        },
        dataName, kind.createFailure,
        [&](ReplacingFile& file) {
            // The writer refers to this file and lives only for this call, so writeVolumes must
            // not keep it.
            ProjectVolumeWriter writer(file, dataName, layout);
            writeVolumes(writer);
        });
}
