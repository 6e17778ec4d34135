#include "plugintasks.h"

#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "estimatequality.h"
#include "mapfiles.h"
#include "openproject.h"
#include "stringmanipulation.h"
#include "taskrequests.h"

namespace plugin_tasks {

void selectFMRorDMR(const HostSession& host) {
    const std::string path = host.chooseFile("Please select an FMR or DMR project.", "*.fmr *.dmr");
    if (hasExtension(path, "fmr")) {
        const FMR project(path, false);
        host.setInteger(host_parameter::kVolumeCount, project.NrOfVolumes.value());
        host.setInteger(host_parameter::kDisplayVolume, 1);
    } else if (hasExtension(path, "dmr")) {
        const DMR project(path, true);
        host.setInteger(host_parameter::kVolumeCount, project.NrOfVolumes.value());
        // The GUI script counts volumes from 1. Wrapping arithmetic keeps a
        // header value of INT_MAX from overflowing.
        const unsigned display_volume = static_cast<unsigned>(project.DisplayVolume.value()) + 1u;
        host.setInteger(host_parameter::kDisplayVolume, static_cast<int>(display_volume));
    }
    host.setText(host_parameter::kFileName, path);
}

void selectVDM(const HostSession& host) {
    host.setText(host_parameter::kFileName, host.chooseFile("Please select an VDM.", "*_vdm.map"));
}

// Tests only that each named header can be opened; data files are not
// looked at and nothing is parsed.
std::string checkReport(const std::string& files) {
    std::string report;
    for (const std::string& path : split_string(files)) {
        if (namesProject(path)) {
            std::ifstream file(path);
            if (!file.good()) {
                report += path + ": could not read file\n";
            }
        } else {
            report += path + ": not an FMR or DMR file\n";
        }
    }
    return report;
}

// A map that cannot be trusted is shown in a message box once every file is
// written, so that it can still be inspected.
void estimate(const HostSession& host, TNKTLog& log) {
    HostMapStore maps;
    const EstimateResult result = runEstimate(readEstimateRequest(host), maps, log);
    if (result.reliability && !result.reliability->reliable) {
        host.showMessage("Warning: " + unreliableWarning(*result.reliability));
    }
}

void apply(const HostSession& host, TNKTLog& log) {
    HostMapStore maps;
    runApply(readApplyRequest(host), maps, log);
}

}  // namespace plugin_tasks
