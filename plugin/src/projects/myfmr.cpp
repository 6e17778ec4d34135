// FMR project files; see myfmr.h.
#include "myfmr.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Ties each header key that FMR adds to its member, for reading in the constructor and writing in
// PrintTo alike. The table is built once, on the first call.
const project_header::HeaderTable<FMR>& fmr_header() {
    static const project_header::HeaderTable<FMR> table = project_header::header_table<FMR>(
        {"NrOfLinkedProtocols:", &FMR::NrOfLinkedProtocols, 1},
        {{"MultibandSequence:", &FMR::MultibandSequence, 2},
         {"SliceTimingTableSize:", &FMR::SliceTimingTableSize, 1}});
    return table;
}

// Numbers missing from the slice timing table are read as zeros, so a
// damaged size would fill memory with billions of them: a table may not
// announce more numbers than its header file has bytes.
void require_plausible_table_size(const std::string& fileName, int size) {
    // With an error code file_size does not throw; if the size cannot be determined, the check is
    // skipped.
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(fileName, error);
    // The caller passes only positive sizes; a negative one would turn into a huge unsigned number
    // here. In a header of 3000 bytes a size of 30 passes and 2000000000 throws.
    if (!error && static_cast<std::uintmax_t>(size) > bytes) {
        throw ReadFileError("SliceTimingTableSize of " + fileName + " is " + std::to_string(size) +
                            ", more numbers than the file has bytes (" + std::to_string(bytes) +
                            ")");
    }
}

}  // namespace

FMR::FMR(std::string name, bool loadData) : fileName(std::move(name)) {
    std::ifstream in =
        project_data::open_for_reading(fileName, "Failed opening for reading: ", std::ios::in);
    project_header::read_header(
        in, *this, fmr_header(), [&](std::istream& header, const std::string& key) {
            if (key != "SliceTimingTableSize:") {
                return;
            }
            // An absent line, zero or a negative size means no table, and only the following word
            // is consumed.
            if (SliceTimingTableSize.isSet() && SliceTimingTableSize.value() > 0) {
                require_plausible_table_size(fileName, SliceTimingTableSize.value());
                // Runs the full count even when the text ends early, so the table has exactly the
                // announced length: size 3 with only "0 500" left gives 0, 500, 0. The check above
                // must come first, as it bounds this loop.
                for (int i = 0; i < SliceTimingTableSize.value(); ++i) {
                    sliceTimingTable.push_back(project_data::read_float_or_zero(header));
                }
            }
            // The word after the table is not a key of its own.
            std::string discarded;
            header >> discarded;
        });
    in.close();
    // The data file's name and layout come from header lines, so loading has to wait until they
    // are read.
    if (loadData) {
        LoadSTC();
    }
}

FMR::~FMR() = default;

std::string FMR::stcFileName() const {
    return project_data::data_file_name(fileName, Prefix.value(), ".stc");
}

void FMR::LoadSTC() {
    const std::string stcName = stcFileName();
    std::ifstream in = project_data::open_data_for_reading(stcName, fileName, Prefix,
                                                           "Failed opening STC for reading: ");
    // All time points of one slice lie together: with 64 x 64 pixels and 200 volumes, the second
    // slice starts at element 819200. The assignment happens only after a complete read, so a
    // failure leaves the earlier volumes in place.
    volumes = project_data::read_volumes(
        in, stcName, fileName,
        project_data::data_layout(*this, project_data::ElementOrder::SliceThenVolume));
}

void FMR::PrintTo(std::ostream& out) {
    project_header::print_header(out, *this, fmr_header());
    // The line decides whether a table is written, the vector how many entries. Code that resizes
    // sliceTimingTable must update SliceTimingTableSize as well, or the constructor will read back
    // a different number.
    if (SliceTimingTableSize.isSet() && SliceTimingTableSize.value() >= 1) {
        for (float entry : sliceTimingTable) {
            out << static_cast<double>(entry) << "\n";
        }
    }
}

void FMR::Save() {
    // stcFileName is private, hence the callable.
    project_data::save_project(
        *this, [this] { return stcFileName(); },
        "Failed opening STC for writing: ", project_data::ElementOrder::SliceThenVolume);
}

void FMR::SaveAs(std::string newName) {
    // LoadSTC finds the data through the old fileName and Prefix, so it has to run before either
    // is replaced.
    project_data::save_project_as(*this, std::move(newName), &FMR::LoadSTC);
}
