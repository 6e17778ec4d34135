// Writes the phantom's projects and maps.
#include "phantom_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "maprecord.h"
#include "projectwriter.h"
#include "standin_host.h"

namespace pendra {
namespace {

using project_writer::setLine;
using project_writer::setQuoted;

// In milliseconds. The header's TR, its InterSliceTime and the FMR's slice timing table all derive
// from this one value, so they stay consistent when it changes.
constexpr int kRepetitionTime = 2000;

// values is taken by value so that a caller can either pass a copy or move its buffer in. It has
// to hold nx*ny*nz entries in the pair's x-fastest order, because the dimensions come from pair
// alone.
void saveMap(const std::string& path, const phantom::Pair& pair, std::vector<float> values) {
    talvern::Map map;
    map.dimX = pair.nx;
    map.dimY = pair.ny;
    map.dimZ = pair.nz;
    // The record fields the plug-in gives its own maps.
    DisplacementMapRecord::displacement().fill(map);
    map.values = std::move(values);
    talvern::saveMapFile(path, map);
}

// The header lines both kinds carry, for a series of volumeCount volumes of
// the pair's grid; ownLine is the one line the two kinds name differently.
template <typename Project>
void setSharedLines(Project& p, const phantom::Pair& pair, int volumeCount, bool fmr,
                    SampleType sampleType, const char* ownKey, Line<int>& ownLine) {
    const float* voxel = pair.voxelSize;
    setLine(p.FileVersion, "FileVersion:", fmr ? 7 : 3);
    setLine(p.NrOfVolumes, "NrOfVolumes:", volumeCount);
    setLine(p.NrOfSlices, "NrOfSlices:", pair.nz);
    setLine(p.NrOfSkippedVolumes, "NrOfSkippedVolumes:", 0);
    // The prefix is derived from the project's own file name, so p.fileName has to be set before
    // this function runs.
    setQuoted(p.Prefix, "Prefix:", project_data::prefix_for(p.fileName));
    setLine(p.DataStorageFormat, "DataStorageFormat:", fmr ? 1 : 3);
    setLine(p.DataType, "DataType:", sampleType == SampleType::Float32 ? 2 : 1);
    setLine(p.TR, "TR:", kRepetitionTime);
    // Integer division drops the fraction: 64 slices give 2000 / 64 = 31, not 31.25. writeFmr uses
    // the same quotient for its timing table, so the two agree; change them together.
    setLine(p.InterSliceTime, "InterSliceTime:", kRepetitionTime / pair.nz);
    setLine(p.TimeResolutionVerified, "TimeResolutionVerified:", true);
    setLine(p.TE, "TE:", 30);
    setLine(p.SliceAcquisitionOrder, "SliceAcquisitionOrder:", 0);
    setLine(p.SliceAcquisitionOrderVerified, "SliceAcquisitionOrderVerified:", true);
    setLine(p.ResolutionX, "ResolutionX:", pair.nx);
    setLine(p.ResolutionY, "ResolutionY:", pair.ny);
    setQuoted(p.LoadAMRFile, "LoadAMRFile:", "");
    setLine(p.ShowAMRFile, "ShowAMRFile:", false);
    setLine(p.ImageIndex, "ImageIndex:", 0);
    setLine(p.LayoutNColumns, "LayoutNColumns:", 8);
    // Rounds up so that a partly filled last row of the 8-column layout still counts: 64 slices
    // give 8 rows, 65 give 9.
    setLine(p.LayoutNRows, "LayoutNRows:", (pair.nz + 7) / 8);
    setLine(p.LayoutZoomLevel, "LayoutZoomLevel:", 1);
    setLine(p.SegmentSize, "SegmentSize:", 10);
    setLine(p.SegmentOffset, "SegmentOffset:", 0);
    // ownLine is a reference to a member of this same p, so the value lands in the project under
    // the key that its kind uses.
    setLine(ownLine, ownKey, 0);
    setQuoted(p.ProtocolFile, "ProtocolFile:", "");
    setLine(p.InplaneResolutionX, "InplaneResolutionX:", voxel[0]);
    setLine(p.InplaneResolutionY, "InplaneResolutionY:", voxel[1]);
    setLine(p.SliceThickness, "SliceThickness:", voxel[2]);
    setLine(p.SliceGap, "SliceGap:", 0.0f);
    setLine(p.VoxelResolutionVerified, "VoxelResolutionVerified:", true);

    // Slices centred on the origin, rows along x, columns along y.
    const float firstSlice = -0.5f * (pair.nz - 1) * voxel[2];
    setLine(p.PosInfosVerified, "PosInfosVerified:", true);
    setLine(p.CoordinateSystem, "CoordinateSystem:", 1);
    setLine(p.Slice1CenterX, "Slice1CenterX:", 0.0f);
    setLine(p.Slice1CenterY, "Slice1CenterY:", 0.0f);
    setLine(p.Slice1CenterZ, "Slice1CenterZ:", firstSlice);
    setLine(p.SliceNCenterX, "SliceNCenterX:", 0.0f);
    setLine(p.SliceNCenterY, "SliceNCenterY:", 0.0f);
    // The stack is symmetric about z = 0, so the last centre is the first one negated: 64 slices
    // of 2.5 mm run from -78.75 to 78.75.
    setLine(p.SliceNCenterZ, "SliceNCenterZ:", -firstSlice);
    setLine(p.RowDirX, "RowDirX:", 1.0f);
    setLine(p.RowDirY, "RowDirY:", 0.0f);
    setLine(p.RowDirZ, "RowDirZ:", 0.0f);
    setLine(p.ColDirX, "ColDirX:", 0.0f);
    setLine(p.ColDirY, "ColDirY:", 1.0f);
    setLine(p.ColDirZ, "ColDirZ:", 0.0f);
    setLine(p.NRows, "NRows:", pair.ny);
    setLine(p.NCols, "NCols:", pair.nx);
    setLine(p.FoVRows, "FoVRows:", pair.ny * voxel[1]);
    setLine(p.FoVCols, "FoVCols:", pair.nx * voxel[0]);
    // The key SliceThickness: is used twice in the header. This is the position block's entry,
    // held in its own field, and it must carry the same value as the one set above.
    setLine(p.PosInfoSliceThickness, "SliceThickness:", voxel[2]);
    setLine(p.GapThickness, "GapThickness:", 0.0f);
    setLine(p.NrOfPastSpatialTransformations, "NrOfPastSpatialTransformations:", 0);
    setLine(p.LeftRightConvention, "LeftRightConvention:", "1");
    setQuoted(p.FirstDataSourceFile, "FirstDataSourceFile:", "");
}

// One volume per pair, from member (ap or pa); 16-bit data rounded and
// clamped, which the projects layer's truncation then keeps exactly.
template <typename Project>
void setVolumes(Project& p, const std::vector<phantom::Pair>& volumes,
                std::vector<float> phantom::Pair::*member, SampleType sampleType) {
    for (const phantom::Pair& pair : volumes) {
        // A copy, since the rounding below works in place and the caller's pairs stay untouched.
        // Float32 data skips that step and keeps its values as they are.
        std::vector<float> values = pair.*member;
        if (sampleType == SampleType::Int16) {
            for (float& value : values) {
                // Non-finite values become 0 before the clamp, because a NaN would pass through
                // std::clamp unchanged. An infinity therefore ends as 0 and not at a limit, while
                // a finite 40000 ends as 32767. Halves round away from zero: 2.5 becomes 3.
                const float rounded = std::isfinite(value) ? std::round(value) : 0.0f;
                value = std::clamp(rounded, -32768.0f, 32767.0f);
            }
        }
        // The size comes from each pair itself, but the header describes only the first pair, so
        // all volumes must share one grid.
        p.volumes.push_back(project_writer::volumeOf(values, pair.nx, pair.ny, pair.nz));
    }
}

void writeFmr(const std::string& path, const std::vector<phantom::Pair>& volumes,
              std::vector<float> phantom::Pair::*member, SampleType sampleType) {
    // Needs at least one volume; writePhantom checks this before it calls here.
    const phantom::Pair& first = volumes.front();
    FMR project = project_writer::emptyFmr(path);
    setSharedLines(project, first, static_cast<int>(volumes.size()), true, sampleType,
                   "NrOfLinkedProtocols:", project.NrOfLinkedProtocols);
    // Interleaved acquisition: even slices first, then odd ones.
    setLine(project.MultibandSequence, "MultibandSequence:", 0);
    setLine(project.SliceTimingTableSize, "SliceTimingTableSize:", first.nz);
    // Rounded up, since slice 0 is even. With 5 slices there are 3 even ones, so the orders for z
    // = 0 to 4 are 0, 3, 1, 4, 2 and, at 400 ms a slice, the times are 0, 1200, 400, 1600, 800.
    const int evenSlices = (first.nz + 1) / 2;
    for (int z = 0; z < first.nz; ++z) {
        const int order = z % 2 == 0 ? z / 2 : evenSlices + z / 2;
        project.sliceTimingTable.push_back(
            static_cast<float>(order * (kRepetitionTime / first.nz)));
    }
    setVolumes(project, volumes, member, sampleType);
    std::ostringstream acquisitionTime;
    // setw applies only to the key, which is padded so that the time starts at the writer's key
    // column. The finished line goes to save as extra text instead of through a project field.
    acquisitionTime << std::left << std::setw(project_writer::kKeyColumn) << "AcqTime:"
                    << "12:00:00.000000\n";
    project_writer::save(project, acquisitionTime.str());
}

void writeDmr(const std::string& path, const std::vector<phantom::Pair>& volumes,
              std::vector<float> phantom::Pair::*member, SampleType sampleType) {
    DMR project = project_writer::emptyDmr(path);
    setSharedLines(project, volumes.front(), static_cast<int>(volumes.size()), false, sampleType,
                   "DisplayVolume:", project.DisplayVolume);
    // A b = 0 series: every row of the gradient table is zero.
    setLine(project.GradientDirectionsVerified, "GradientDirectionsVerified:", false);
    setLine(project.GradientXDirInterpretation, "GradientXDirInterpretation:", 2);
    setLine(project.GradientYDirInterpretation, "GradientYDirInterpretation:", 3);
    setLine(project.GradientZDirInterpretation, "GradientZDirInterpretation:", 4);
    setLine(project.GradientInformationAvailable, "GradientInformationAvailable:", true);
    // Both tables need one entry per volume, so their length follows volumes.size().
    project.gradientDirections.assign(volumes.size(), glm::vec3(0.0f));
    project.gradientValues.assign(volumes.size(), 0.0f);
    setVolumes(project, volumes, member, sampleType);
    project_writer::save(project);
}

}  // namespace

std::vector<std::string> PhantomFiles::all() const {
    return {ap, apData, pa, paData, apTrueMap, paTrueMap, mask};
}

// Only composes paths and touches no disk. writePhantom takes its names from here, so a caller can
// work out the same paths without writing. The three map names do not depend on kind, so an FMR
// and a DMR phantom in one directory share them.
PhantomFiles phantomFiles(const std::string& directory, ProjectKind kind) {
    const std::filesystem::path base(directory);
    const bool fmr = kind == ProjectKind::Fmr;
    const auto in = [&](const std::string& name) { return (base / name).string(); };
    PhantomFiles files;
    files.ap = in(fmr ? "ap.fmr" : "ap.dmr");
    files.pa = in(fmr ? "pa.fmr" : "pa.dmr");
    files.apData = in(fmr ? "ap.stc" : "ap.dwi");
    files.paData = in(fmr ? "pa.stc" : "pa.dwi");
    files.apTrueMap = in("ap_true_vdm.map");
    files.paTrueMap = in("pa_true_vdm.map");
    files.mask = in("object_mask.map");
    return files;
}

// Each entry of volumes becomes one volume in both the AP and the PA project, in the same order.
// The maps describe the first entry only, so they hold for the whole series only if the later
// pairs have the same field and motion.
PhantomFiles writePhantom(const std::string& directory, const std::vector<phantom::Pair>& volumes,
                          ProjectKind kind, SampleType sampleType) {
    // Checked before anything is created on disk; the code below relies on volumes.front().
    if (volumes.empty()) {
        throw std::invalid_argument("a phantom needs at least one volume");
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // create_directories also returns false when the directory already exists, so its result is
    // ignored and the error code and the directory itself are tested instead.
    if (error || !std::filesystem::is_directory(directory, error)) {
        throw std::runtime_error("cannot create directory " + directory);
    }
    const PhantomFiles files = phantomFiles(directory, kind);

    // One pointer serves both kinds, which works only while writeFmr and writeDmr keep identical
    // signatures. The member pointer passed below selects the AP or the PA images.
    const auto write = kind == ProjectKind::Fmr ? writeFmr : writeDmr;
    write(files.ap, volumes, &phantom::Pair::ap, sampleType);
    write(files.pa, volumes, &phantom::Pair::pa, sampleType);

    const phantom::Pair& first = volumes.front();
    std::vector<float> negated(first.displacement.size());
    std::vector<float> mask(first.mask.size());
    for (std::size_t i = 0; i < negated.size(); ++i) {
        // Negated so that both maps read the same way, as the offset added to y. With d = 3 and no
        // motion, the row at y = 40 lies at 43 in AP and 37 in PA, so the maps hold 3 and -3. The
        // PA map uses paDisplacement, the field on the PA image's own grid.
        negated[i] = -first.paDisplacement[i];
        mask[i] = first.mask[i] ? 1.0f : 0.0f;
    }
    saveMap(files.apTrueMap, first, first.displacement);
    saveMap(files.paTrueMap, first, std::move(negated));
    saveMap(files.mask, first, std::move(mask));
    return files;
}

}  // namespace pendra
