// DMR project files; see mydmr.h. The data-file helpers are shared with the
// FMR project (myfmr.h).
#include "mydmr.h"

#include <fstream>
#include <utility>

#include "assertion.h"
#include "stringmanipulation.h"

using project_data::read_if_key;

DMR::DMR(std::string name, bool loadData) : fileName(std::move(name)) {
    project_data::read_header(
        *this, "DisplayVolume:", DisplayVolume, [&](std::istream& in, const std::string& token) {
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
                if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value() &&
                    NrOfVolumes.value() > 0) {
                    for (int row = 0; row < NrOfVolumes.value(); ++row) {
                        glm::vec3 direction;
                        direction.x = project_data::read_float_or_zero(in);
                        direction.y = project_data::read_float_or_zero(in);
                        direction.z = project_data::read_float_or_zero(in);
                        gradientDirections.push_back(direction);
                        gradientValues.push_back(project_data::read_float_or_zero(in));
                        if (!in.good()) {
                            break;
                        }
                    }
                }
                // The word after the table (or after NO) is not a key of its own.
                std::string discarded;
                in >> discarded;
            }
        });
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
    std::ifstream in = project_data::open_for_reading(
        dwiName, "Failed opening for reading: ", std::ios::in | std::ios::binary);
    if (DataStorageFormat.value() != 3) {
        throw ReadFileError("Can only read DataStorageFormat 3, Not " +
                            ::to_string(DataStorageFormat.value()));
    }
    volumes = project_data::read_volumes(
        in, dwiName, fileName,
        project_data::data_layout(*this, project_data::ElementOrder::VolumeThenSlice));
}

void DMR::PrintTo(std::ostream& out) {
    project_data::print_shared_lines(out, *this, DisplayVolume);
    printYesNoIfAllSet(GradientDirectionsVerified, out, 1);
    GradientXDirInterpretation.printLineIfAllSet(out, 1);
    GradientYDirInterpretation.printLineIfAllSet(out, 1);
    GradientZDirInterpretation.printLineIfAllSet(out, 1);
    printYesNoIfAllSet(GradientInformationAvailable, out, 1);
    if (GradientInformationAvailable.isSet() && GradientInformationAvailable.value()) {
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
    project_data::save_project(
        *this, [this] { return dwiFileName(); },
        "Failed opening for writing: ", project_data::ElementOrder::VolumeThenSlice);
}

void DMR::SaveAs(std::string newName) {
    project_data::save_project_as(*this, std::move(newName), &DMR::LoadDWI);
}
