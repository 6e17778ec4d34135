// DMR project files; see mydmr.h.
#include "mydmr.h"

#include <fstream>
#include <utility>

#include "assertion.h"
#include "stringmanipulation.h"

namespace {

// Ties each header key that DMR adds to the member holding its line. The constructor and PrintTo
// share this table, so a key added here is both read and written.
const project_header::HeaderTable<DMR>& dmr_header() {
    using project_header::LineFormat;
    // Built on the first call and kept, so the returned reference stays valid.
    static const project_header::HeaderTable<DMR> table = project_header::header_table<DMR>(
        {"DisplayVolume:", &DMR::DisplayVolume, 1},
        {{"GradientDirectionsVerified:", &DMR::GradientDirectionsVerified, 1, LineFormat::YesNo},
         {"GradientXDirInterpretation:", &DMR::GradientXDirInterpretation, 1},
         {"GradientYDirInterpretation:", &DMR::GradientYDirInterpretation, 1},
         {"GradientZDirInterpretation:", &DMR::GradientZDirInterpretation, 1},
         {"GradientInformationAvailable:", &DMR::GradientInformationAvailable, 1,
          LineFormat::YesNo}});
    return table;
}

}  // namespace

DMR::DMR(std::string name, bool loadData) : fileName(std::move(name)) {
    std::ifstream in =
        project_data::open_for_reading(fileName, "Failed opening for reading: ", std::ios::in);
    // The callback fills the gradient table while the header is being read, because the rows stand
    // in the text directly behind their key.
    project_header::read_header(
        in, *this, dmr_header(), [&](std::istream& header, const std::string& key) {
            if (key != "GradientInformationAvailable:") {
                return;
            }
            // The row count comes from NrOfVolumes, so that line must precede the table in the
            // file. If it has not been read yet its value is 0 and no rows are taken.
            if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value() &&
                NrOfVolumes.value() > 0) {
                // A row is four numbers: "0 0 1 1000" gives direction (0, 0, 1) and value 1000.
                for (int row = 0; row < NrOfVolumes.value(); ++row) {
                    glm::vec3 direction;
                    direction.x = project_data::read_float_or_zero(header);
                    direction.y = project_data::read_float_or_zero(header);
                    direction.z = project_data::read_float_or_zero(header);
                    gradientDirections.push_back(direction);
                    gradientValues.push_back(project_data::read_float_or_zero(header));
                    // Checked after both pushes, so the two vectors stay equally long. A file that
                    // ends inside its second row yields two rows, the second filled up with zeros,
                    // instead of zeros for all remaining volumes.
                    if (!header.good()) {
                        break;
                    }
                }
            }
            // The word after the table (or after NO) is not a key of its own.
            std::string discarded;
            header >> discarded;
        });
    in.close();
    // Must follow the header, which supplies the Prefix and the dimensions that LoadDWI uses.
    if (loadData) {
        LoadDWI();
    }
}

DMR::~DMR() = default;

std::string DMR::dwiFileName() const {
    return project_data::data_file_name(fileName, Prefix.value(), ".dwi");
}

void DMR::LoadDWI() {
    const std::string dwiName = dwiFileName();
    std::ifstream in = project_data::open_data_for_reading(dwiName, fileName, Prefix,
                                                           "Failed opening for reading: ");
    // A header without this line holds 0 here and is refused too. The throw comes before the
    // assignment below, so volumes loaded earlier survive.
    if (DataStorageFormat.value() != 3) {
        throw ReadFileError("Can only read DataStorageFormat 3, Not " +
                            ::to_string(DataStorageFormat.value()));
    }
    // Volumes lie one after another: with 64 x 64 pixels and 30 slices, the second one starts at
    // element 122880.
    volumes = project_data::read_volumes(
        in, dwiName, fileName,
        project_data::data_layout(*this, project_data::ElementOrder::VolumeThenSlice));
}

void DMR::PrintTo(std::ostream& out) {
    project_header::print_header(out, *this, dmr_header());
    if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value()) {
        // Both vectors are public and can be changed separately, while the loop indexes them
        // together. Their length should also equal NrOfVolumes, since that is the number of rows
        // the constructor reads back.
        PENDRA_ASSERT(gradientDirections.size() == gradientValues.size());
        for (std::size_t i = 0; i < gradientDirections.size(); ++i) {
            const glm::vec3& direction = gradientDirections[i];
            out << static_cast<double>(direction.x) << ' ' << static_cast<double>(direction.y)
                << ' ' << static_cast<double>(direction.z) << ' '
                << static_cast<double>(gradientValues[i]) << "\n";
        }
    }
}

void DMR::Save() {
    // The name is passed as a callable because dwiFileName is private to this class.
    project_data::save_project(
        *this, [this] { return dwiFileName(); },
        "Failed opening for writing: ", project_data::ElementOrder::VolumeThenSlice);
}

void DMR::SaveAs(std::string newName) {
    // Loading has to use the old name: dwiFileName is derived from fileName and Prefix, and both
    // change for the copy.
    project_data::save_project_as(*this, std::move(newName), &DMR::LoadDWI);
}
