// The estimate's arguments; see estimate_arguments.h.
#include "estimate_arguments.h"

#include "estimatequality.h"
#include "outputnames.h"
#include "report_files.h"

namespace pendra {

// Copies the choices across without checking them for conflicts; where two options compete, the
// order of the tests below decides.
EstimateRequest requestOf(const EstimateArguments& arguments) {
    EstimateRequest request;
    request.firstProject = arguments.ap;
    request.secondProject = arguments.pa;
    request.firstVolume = arguments.volumeAp;
    request.secondVolume = arguments.volumePa;
    request.phaseEncoding = arguments.peAlongX ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
    // full is tested first, so it wins when fast is set as well; with neither, the transport
    // estimate runs.
    request.algorithm = arguments.full   ? Algorithm::Full
                        : arguments.fast ? Algorithm::ColumnWise
                                         : Algorithm::Transport;
    // Any text other than "transport" selects the column-wise start, so a misspelt name is not
    // noticed here.
    request.estimate.start =
        arguments.start == "transport" ? StartEstimate::Transport : StartEstimate::ColumnWise;
    // The ncc flag overrides the measure's name: ncc with measure "ssd" still gives NCC. Without
    // the flag, only the exact text "ncc" gives it, and any other text means SSD.
    request.estimate.measure =
        arguments.ncc || arguments.measure == "ncc" ? Measure::NCC : Measure::SSD;
    request.estimate.intensityCorrection = arguments.intensityCorrection;
    // The arguments hold the switch that turns a default off, while the request holds the positive
    // setting, hence the negation here and for motion and volumes.
    request.estimate.jacobian = !arguments.noJacobian;
    request.saveDerivative = arguments.derivative;
    request.applyToInput = arguments.apply;
    request.motion = !arguments.noMotion;
    request.allVolumes = !arguments.oneVolume;
    return request;
}

// Derives the names from the request alone, without looking at the disk. The default arguments
// give three files, two maps and the motion; with the derivatives and the corrected copies it is
// nine.
std::vector<std::string> estimateOutputs(const EstimateRequest& request) {
    std::vector<std::string> written = {vdm_filename(request.firstProject),
                                        vdm_filename(request.secondProject)};
    // The column-wise algorithm lists no motion file even when the request asks for motion. The
    // single file is named after the second project.
    if (request.motion && request.algorithm != Algorithm::ColumnWise) {
        written.push_back(motion_filename(request.secondProject));
    }
    if (request.saveDerivative) {
        written.push_back(vdmderiv_filename(request.firstProject));
        written.push_back(vdmderiv_filename(request.secondProject));
    }
    if (request.applyToInput) {
        for (const std::string& project : {request.firstProject, request.secondProject}) {
            written.push_back(undist_filename(project));
            // Each corrected copy counts as two files, the one named by undist_filename and the
            // data file that belongs to it.
            written.push_back(dataFileName(undist_filename(project)));
        }
    }
    return written;
}

std::string algorithmName(const EstimateRequest& request) {
    switch (request.algorithm) {
        case Algorithm::Transport:
            return "transport (per column)";
        case Algorithm::ColumnWise:
            return "fast (column-wise)";
        case Algorithm::Full:
            // Full leaves the switch because its name also depends on the start, which the other
            // two algorithms' names leave out.
            break;
    }
    return request.estimate.start == StartEstimate::Transport ? "full, from the transport estimate"
                                                              : "full";
}

// Lists what takes effect rather than what was asked for. With the default arguments the request
// has the Jacobian on and NCC as its measure, yet the transport estimate is reported with the
// Jacobian off and "summed signal (transport)".
std::vector<report::Field> reportParameters(const EstimateRequest& request) {
    const bool fast = request.algorithm == Algorithm::ColumnWise;
    const bool transport = request.algorithm == Algorithm::Transport;
    const bool full = !fast && !transport;
    const bool ncc = request.estimate.measure == Measure::NCC;
    return {
        {"Algorithm", algorithmName(request)},
        {"Measure", transport ? "summed signal (transport)"
                    : fast    ? "SSD (column-wise fit)"
                    : ncc     ? "NCC"
                              : "SSD"},
        {"Jacobian modulation", onOff(request.estimate.jacobian && full)},
        {"Intensity correction", onOff(request.estimate.intensityCorrection && full)},
        {"Phase encoding", request.phaseEncoding == PhaseEncodingAxis::X ? "along x" : "along y"},
        {"Correct the inputs (--apply)", onOff(request.applyToInput)},
        {"Derivative maps", onOff(request.saveDerivative)},
        {"Head motion", onOff(request.motion && !fast)},
        {"Every volume", onOff(request.allVolumes)},
    };
}

}  // namespace pendra
