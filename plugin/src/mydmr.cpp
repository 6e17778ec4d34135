// DMR project files; see mydmr.h. The data-file helpers are shared with the
// FMR project (myfmr.h).
#include "mydmr.h"

#include <fstream>
#include <utility>

#include "assertion.h"
#include "stringmanipulation.h"

using project_data::read_if_key;

// Reads the header completely before any voxel data, because LoadDWI takes the file name, the
// dimensions and the element type from the fields filled here. A header that cannot be opened
// throws OpenFileError.
DMR::DMR(std::string name, bool loadData) : fileName(std::move(name)) {
    // Set before parsing, so a header without a FileVersion key leaves -1 here.
    FileVersion.value() = -1;
    std::ifstream in(fileName);
    if (!in) {
        throw OpenFileError("Failed opening for reading: " + fileName);
    }

    // Each handler receives a word already taken from the stream and reads the value behind it
    // from the same stream. The || chain ends at the first key that matches; a word that matches
    // none is passed over without an error.
    auto topLevel = [&](const std::string& token) {
        read_if_key(in, token, "FileVersion:", FileVersion) ||
            read_if_key(in, token, "NrOfVolumes:", NrOfVolumes) ||
            read_if_key(in, token, "NrOfSlices:", NrOfSlices) ||
            read_if_key(in, token, "NrOfSkippedVolumes:", NrOfSkippedVolumes) ||
            read_if_key(in, token, "Prefix:", Prefix) ||
            read_if_key(in, token, "DataStorageFormat:", DataStorageFormat) ||
            read_if_key(in, token, "DataType:", DataType) || read_if_key(in, token, "TR:", TR) ||
            read_if_key(in, token, "InterSliceTime:", InterSliceTime) ||
            read_if_key(in, token, "TimeResolutionVerified:", TimeResolutionVerified) ||
            read_if_key(in, token, "TE:", TE) ||
            read_if_key(in, token, "SliceAcquisitionOrder:", SliceAcquisitionOrder) ||
            read_if_key(in, token,
                        "SliceAcquisitionOrderVerified:", SliceAcquisitionOrderVerified) ||
            read_if_key(in, token, "ResolutionX:", ResolutionX) ||
            read_if_key(in, token, "ResolutionY:", ResolutionY) ||
            read_if_key(in, token, "LoadAMRFile:", LoadAMRFile) ||
            read_if_key(in, token, "ShowAMRFile:", ShowAMRFile) ||
            read_if_key(in, token, "ImageIndex:", ImageIndex) ||
            read_if_key(in, token, "LayoutNColumns:", LayoutNColumns) ||
            read_if_key(in, token, "LayoutNRows:", LayoutNRows) ||
            read_if_key(in, token, "LayoutZoomLevel:", LayoutZoomLevel) ||
            read_if_key(in, token, "SegmentSize:", SegmentSize) ||
            read_if_key(in, token, "SegmentOffset:", SegmentOffset) ||
            read_if_key(in, token, "DisplayVolume:", DisplayVolume) ||
            read_if_key(in, token, "ProtocolFile:", ProtocolFile) ||
            read_if_key(in, token, "InplaneResolutionX:", InplaneResolutionX) ||
            read_if_key(in, token, "InplaneResolutionY:", InplaneResolutionY) ||
            read_if_key(in, token, "SliceThickness:", SliceThickness) ||
            read_if_key(in, token, "SliceGap:", SliceGap) ||
            read_if_key(in, token, "VoxelResolutionVerified:", VoxelResolutionVerified);
    };
    // Kept apart from topLevel because both know the key SliceThickness: with different targets.
    // Here it fills PosInfoSliceThickness, there the field SliceThickness, so the handler that
    // gets the word decides which one changes.
    auto positionBlock = [&](const std::string& token) {
        read_if_key(in, token, "PosInfosVerified:", PosInfosVerified) ||
            read_if_key(in, token, "CoordinateSystem:", CoordinateSystem) ||
            read_if_key(in, token, "Slice1CenterX:", Slice1CenterX) ||
            read_if_key(in, token, "Slice1CenterY:", Slice1CenterY) ||
            read_if_key(in, token, "Slice1CenterZ:", Slice1CenterZ) ||
            read_if_key(in, token, "SliceNCenterX:", SliceNCenterX) ||
            read_if_key(in, token, "SliceNCenterY:", SliceNCenterY) ||
            read_if_key(in, token, "SliceNCenterZ:", SliceNCenterZ) ||
            read_if_key(in, token, "RowDirX:", RowDirX) ||
            read_if_key(in, token, "RowDirY:", RowDirY) ||
            read_if_key(in, token, "RowDirZ:", RowDirZ) ||
            read_if_key(in, token, "ColDirX:", ColDirX) ||
            read_if_key(in, token, "ColDirY:", ColDirY) ||
            read_if_key(in, token, "ColDirZ:", ColDirZ) ||
            read_if_key(in, token, "NRows:", NRows) || read_if_key(in, token, "NCols:", NCols) ||
            read_if_key(in, token, "FoVRows:", FoVRows) ||
            read_if_key(in, token, "FoVCols:", FoVCols) ||
            read_if_key(in, token, "SliceThickness:", PosInfoSliceThickness) ||
            read_if_key(in, token, "GapThickness:", GapThickness);
    };
    // Takes the remaining keys, among them two yes/no flags that go through readYesNo instead of
    // read_if_key. Each match returns at once, so only the gradient table reaches the code at the
    // end that drops a word.
    auto trailing = [&](const std::string& token) {
        if (read_if_key(in, token,
                        "NrOfPastSpatialTransformations:", NrOfPastSpatialTransformations) ||
            read_if_key(in, token, "LeftRightConvention:", LeftRightConvention) ||
            read_if_key(in, token, "FirstDataSourceFile:", FirstDataSourceFile)) {
            return;
        }
        if (token == "GradientDirectionsVerified:") {
            readYesNo(GradientDirectionsVerified, in, token);
            return;
        }
        if (read_if_key(in, token, "GradientXDirInterpretation:", GradientXDirInterpretation) ||
            read_if_key(in, token, "GradientYDirInterpretation:", GradientYDirInterpretation) ||
            read_if_key(in, token, "GradientZDirInterpretation:", GradientZDirInterpretation)) {
            return;
        }
        if (token == "GradientInformationAvailable:") {
            readYesNo(GradientInformationAvailable, in, token);
            // The table has no row count of its own; its length comes from NrOfVolumes, which must
            // therefore stand earlier in the file. With no volumes, or with the flag unset or
            // false, no row is read.
            if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value() &&
                NrOfVolumes.value() > 0) {
                // A row is four numbers, x, y, z and the value, so 31 volumes mean 124 numbers.
                // Both vectors grow by one entry per row and keep equal lengths, which PrintTo
                // asserts.
                for (int row = 0; row < NrOfVolumes.value(); ++row) {
                    glm::vec3 direction;
                    direction.x = project_data::read_float_or_zero(in);
                    direction.y = project_data::read_float_or_zero(in);
                    direction.z = project_data::read_float_or_zero(in);
                    gradientDirections.push_back(direction);
                    gradientValues.push_back(project_data::read_float_or_zero(in));
                    // Tested after the row is stored, so the row during which the stream ended
                    // stays in the table and the loop stops there. The table can thus be shorter
                    // than NrOfVolumes.
                    if (!in.good()) {
                        break;
                    }
                }
            }
            // The word after the table (or after NO) is not a key of its own.
            std::string discarded;
            in >> discarded;
        }
    };
    // The handlers capture the stream by reference and advance it themselves, so this call and the
    // handlers share one read position.
    project_data::read_header_tokens(in, topLevel, positionBlock, trailing);
    in.close();

    // Without loading, volumes stays empty; Save then writes the header alone, and SaveAs fetches
    // the data itself.
    if (loadData) {
        LoadDWI();
    }
}

DMR::~DMR() = default;

// Worked out anew on each call from fileName and Prefix, so a change to either one redirects both
// LoadDWI and Save to another data file.
std::string DMR::dwiFileName() const {
    return project_data::data_file_name(fileName, Prefix.value(), ".dwi");
}

// Needs the header fields in place. The data file is opened before the storage format is checked,
// so a missing file is reported first. Any exception leaves the volumes held so far untouched,
// because they are assigned only at the end.
void DMR::LoadDWI() {
    const std::string dwiName = dwiFileName();
    std::ifstream in(dwiName, std::ios::in | std::ios::binary);
    if (!in) {
        throw OpenFileError("Failed opening for reading: " + dwiName);
    }
    if (DataStorageFormat.value() != 3) {
        throw ReadFileError("Can only read DataStorageFormat 3, Not " +
                            ::to_string(DataStorageFormat.value()));
    }
    // The initialisers go by position, from the volume count down to the row length: ResolutionY
    // comes before ResolutionX. Swapping the two would go unnoticed with square slices and
    // scramble the others. Save builds the same layout, and the two must stay alike for a saved
    // file to read back.
    const project_data::DataLayout layout{NrOfVolumes.value(),
                                          NrOfSlices.value(),
                                          ResolutionY.value(),
                                          ResolutionX.value(),
                                          project_data::element_type(DataType),
                                          project_data::ElementOrder::VolumeThenSlice};
    volumes = project_data::read_volumes(in, dwiName, fileName, layout);
}

// Writes the fields in the order in which the constructor's three handlers list their keys. A new
// field needs a line here and a key in the matching handler, or it is lost between loading and
// saving.
void DMR::PrintTo(std::ostream& out) {
    out << "\n";
    FileVersion.printLineIfAllSet(out, 1);
    NrOfVolumes.printLineIfAllSet(out, 1);
    NrOfSlices.printLineIfAllSet(out, 1);
    NrOfSkippedVolumes.printLineIfAllSet(out, 1);
    Prefix.printLineIfAllSet(out, 1);
    DataStorageFormat.printLineIfAllSet(out, 1);
    DataType.printLineIfAllSet(out, 1);
    TR.printLineIfAllSet(out, 1);
    InterSliceTime.printLineIfAllSet(out, 1);
    TimeResolutionVerified.printLineIfAllSet(out, 1);
    TE.printLineIfAllSet(out, 1);
    SliceAcquisitionOrder.printLineIfAllSet(out, 1);
    SliceAcquisitionOrderVerified.printLineIfAllSet(out, 1);
    ResolutionX.printLineIfAllSet(out, 1);
    ResolutionY.printLineIfAllSet(out, 1);
    LoadAMRFile.printLineIfAllSet(out, 1);
    ShowAMRFile.printLineIfAllSet(out, 1);
    ImageIndex.printLineIfAllSet(out, 1);
    LayoutNColumns.printLineIfAllSet(out, 1);
    LayoutNRows.printLineIfAllSet(out, 1);
    LayoutZoomLevel.printLineIfAllSet(out, 1);
    SegmentSize.printLineIfAllSet(out, 1);
    SegmentOffset.printLineIfAllSet(out, 1);
    DisplayVolume.printLineIfAllSet(out, 1);
    ProtocolFile.printLineIfAllSet(out, 1);
    InplaneResolutionX.printLineIfAllSet(out, 1);
    InplaneResolutionY.printLineIfAllSet(out, 1);
    SliceThickness.printLineIfAllSet(out, 1);
    SliceGap.printLineIfAllSet(out, 1);
    VoxelResolutionVerified.printLineIfAllSet(out, 2);

    // PosInfosVerified alone decides whether the heading appears; the lines below it each go by
    // their own field.
    if (PosInfosVerified.isSet()) {
        out << "\nPositionInformationFromImageHeaders\n\n";
    }
    PosInfosVerified.printLineIfAllSet(out, 1);
    CoordinateSystem.printLineIfAllSet(out, 1);
    Slice1CenterX.printLineIfAllSet(out, 1);
    Slice1CenterY.printLineIfAllSet(out, 1);
    Slice1CenterZ.printLineIfAllSet(out, 1);
    SliceNCenterX.printLineIfAllSet(out, 1);
    SliceNCenterY.printLineIfAllSet(out, 1);
    SliceNCenterZ.printLineIfAllSet(out, 1);
    RowDirX.printLineIfAllSet(out, 1);
    RowDirY.printLineIfAllSet(out, 1);
    RowDirZ.printLineIfAllSet(out, 1);
    ColDirX.printLineIfAllSet(out, 1);
    ColDirY.printLineIfAllSet(out, 1);
    ColDirZ.printLineIfAllSet(out, 1);
    NRows.printLineIfAllSet(out, 1);
    NCols.printLineIfAllSet(out, 1);
    FoVRows.printLineIfAllSet(out, 1);
    FoVCols.printLineIfAllSet(out, 1);
    PosInfoSliceThickness.printLineIfAllSet(out, 1);
    GapThickness.printLineIfAllSet(out, 3);

    NrOfPastSpatialTransformations.printLineIfAllSet(out, 3);
    LeftRightConvention.printLineIfAllSet(out, 3);
    FirstDataSourceFile.printLineIfAllSet(out, 2);
    printYesNoIfAllSet(GradientDirectionsVerified, out, 1);
    GradientXDirInterpretation.printLineIfAllSet(out, 1);
    GradientYDirInterpretation.printLineIfAllSet(out, 1);
    GradientZDirInterpretation.printLineIfAllSet(out, 1);
    // The gradient flag and its table must stay last. When reading, the constructor drops the word
    // after the table, or after a NO, so a key printed behind them would be swallowed.
    printYesNoIfAllSet(GradientInformationAvailable, out, 1);
    if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value()) {
        PENDRA_ASSERT(gradientDirections.size() == gradientValues.size());
        // Reading takes at most NrOfVolumes rows, so the table should hold one row per volume. The
        // four numbers are in the order the constructor expects. At a stream's default precision
        // of six significant digits, 0.70710678 is written as 0.707107.
        for (std::size_t i = 0; i < gradientDirections.size(); ++i) {
            const glm::vec3& direction = gradientDirections[i];
            out << static_cast<double>(direction.x) << ' ' << static_cast<double>(direction.y)
                << ' ' << static_cast<double>(direction.z) << ' '
                << static_cast<double>(gradientValues[i]) << "\n";
        }
    }
}

// Writes the header first and then, if volumes are held, the data file next to it. The volume
// count is brought up to date before PrintTo, so that the header describes the data that follows.
void DMR::Save() {
    if (!volumes.empty()) {
        NrOfVolumes.updateValue(static_cast<int>(volumes.size()));
    }
    // The data file's name is checked before anything is written.
    const std::string dwiName = volumes.empty() ? std::string() : dwiFileName();

    std::ofstream header(fileName, std::ios::out | std::ios::trunc);
    if (!header) {
        throw WriteFileError("Cannot Create file: " + fileName);
    }
    PrintTo(header);
    // Closing flushes the buffered text, so the test after it also catches write errors that show
    // only then, such as a full disk.
    header.close();
    if (!header) {
        throw WriteFileError("Cannot Create file: " + fileName);
    }
    // With no volumes in memory only the header is rewritten, and a data file already on disk
    // keeps its content.
    if (volumes.empty()) {
        return;
    }

    std::ofstream data(dwiName, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!data) {
        throw WriteFileError("Failed opening for writing: " + dwiName);
    }
    const project_data::DataLayout layout{NrOfVolumes.value(),
                                          NrOfSlices.value(),
                                          ResolutionY.value(),
                                          ResolutionX.value(),
                                          project_data::element_type(DataType),
                                          project_data::ElementOrder::VolumeThenSlice};
    // Uses the count just taken from volumes, while slices, rows, columns and element type come
    // from the header fields and have to fit the volumes held.
    project_data::write_volumes(data, volumes, layout);
    // As with the header, the stream is tested after closing so that a failed final flush is
    // reported.
    data.close();
    if (!data) {
        throw WriteFileError("Failed opening for writing: " + dwiName);
    }
}

void DMR::SaveAs(std::string newName) {
    // Has to come before the renaming: LoadDWI derives the data file's name from the present
    // fileName and Prefix, and would otherwise look for the new file. If loading throws, both
    // names are still the old ones.
    if (volumes.empty()) {
        LoadDWI();
    }
    fileName = std::move(newName);
    // Taken from fileName because newName has been moved from. Saving as out/run2.dmr makes the
    // prefix run2, so the data goes to a file of its own and the source's data file is not
    // overwritten.
    Prefix.value() = removeExtension(getFileName(fileName));
    Save();
}
