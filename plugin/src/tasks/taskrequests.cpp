/*
 * Translates between the flat, named parameters of the host and the typed requests of the estimate
 * and apply tasks, in both directions. Reading asks a parameter source for each name and turns
 * integers into switches and choices; writing fills a table of texts and a table of integers under
 * the same names. Both directions and the list of known parameters share one set of name
 * constants, so a new parameter needs an entry in each place that handles it. Values are passed on
 * as they are, without checks of ranges or paths.
 */
#include "taskrequests.h"

#include "stringmanipulation.h"

namespace {

// These strings are the interface to whoever sets the parameters: changing one here renames it for
// reading, writing and the table alike, and a caller using the old name is no longer heard.
constexpr const char* kFirstProject = "file0";
constexpr const char* kSecondProject = "file1";
constexpr const char* kFirstVolume = "volume0";
constexpr const char* kSecondVolume = "volume1";
constexpr const char* kPhaseEncodingAlongX = "rllr";
constexpr const char* kIntensityCorrection = "use_ic";
constexpr const char* kMeasureSSD = "use_ssd";
constexpr const char* kApplyToInput = "apply_to_input";
constexpr const char* kSaveDerivative = "save_derivative";
constexpr const char* kColumnWise = "fast_algorithm";
constexpr const char* kJacobian = "use_jacobian";
constexpr const char* kMotion = "use_motion";
constexpr const char* kAllVolumes = "all_volumes";
constexpr const char* kTransportEstimate = "transport_estimate";
constexpr const char* kTransportStart = "transport_start";
constexpr const char* kThreads = "threads";
constexpr const char* kMap = "vdm";
constexpr const char* kProjects = host_parameter::kFiles;

// Any value other than zero switches a flag on, negative ones included.
bool flag(const ParameterSource& parameters, const char* name) {
    return parameters.integer(name) != 0;
}

PhaseEncodingAxis phaseEncodingOf(const ParameterSource& parameters) {
    return flag(parameters, kPhaseEncodingAlongX) ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
}

// Written flags are exactly 0 or 1, whichever nonzero value they were once read from.
int flagValue(bool value) {
    return value ? 1 : 0;
}

}  // namespace

const std::vector<HostParameter>& hostParameters() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. Besides the parameters of the two requests it lists the task and those by which a
    // file selection answers.
    static const std::vector<HostParameter> table = {
        {host_parameter::kTask, ParameterKind::Text, 0},
        {kFirstProject, ParameterKind::Text, 0},
        {kSecondProject, ParameterKind::Text, 0},
        {kFirstVolume, ParameterKind::Integer, 0},
        {kSecondVolume, ParameterKind::Integer, 0},
        {kPhaseEncodingAlongX, ParameterKind::Flag, 0},
        {kIntensityCorrection, ParameterKind::Flag, 0},
        {kMeasureSSD, ParameterKind::Flag, 0},
        {kApplyToInput, ParameterKind::Flag, 0},
        {kSaveDerivative, ParameterKind::Flag, 0},
        {kColumnWise, ParameterKind::Flag, 0},
        {kJacobian, ParameterKind::Flag, 0},
        {kMotion, ParameterKind::Flag, 0},
        {kAllVolumes, ParameterKind::Flag, 0},
        {kTransportEstimate, ParameterKind::Flag, 0},
        {kTransportStart, ParameterKind::Flag, 0},
        {kThreads, ParameterKind::Integer, 0},
        {kMap, ParameterKind::Text, 0},
        {kProjects, ParameterKind::Text, 0},
        {host_parameter::kFileName, ParameterKind::Text, 0},
        {host_parameter::kVolumeCount, ParameterKind::Integer, 0},
        {host_parameter::kDisplayVolume, ParameterKind::Integer, 0},
    };
    return table;
}

// A name that was not set gives an empty text. The lookup uses find because operator[] would
// insert the name, which a const method cannot do.
std::string ParameterValues::text(const std::string& name) const {
    const auto found = texts.find(name);
    return found != texts.end() ? found->second : std::string();
}

// A name that was not set gives 0, which the readers below take as a switch that is off, or as
// volume 0.
int ParameterValues::integer(const std::string& name) const {
    const auto found = integers.find(name);
    return found != integers.end() ? found->second : 0;
}

EstimateRequest readEstimateRequest(const ParameterSource& parameters) {
    EstimateRequest request;
    request.firstProject = parameters.text(kFirstProject);
    request.secondProject = parameters.text(kSecondProject);
    // Volume indices stay signed and unchecked here; a negative one reaches the task as it was
    // given.
    request.firstVolume = parameters.integer(kFirstVolume);
    request.secondVolume = parameters.integer(kSecondVolume);
    request.phaseEncoding = phaseEncodingOf(parameters);
    request.estimate.intensityCorrection = flag(parameters, kIntensityCorrection);
    request.estimate.measure = flag(parameters, kMeasureSSD) ? Measure::SSD : Measure::NCC;
    request.applyToInput = flag(parameters, kApplyToInput);
    request.saveDerivative = flag(parameters, kSaveDerivative);
    // The transport estimate, asked for, replaces both others.
    request.algorithm = flag(parameters, kTransportEstimate) ? Algorithm::Transport
                        : flag(parameters, kColumnWise)      ? Algorithm::ColumnWise
                                                             : Algorithm::Full;
    request.estimate.jacobian = flag(parameters, kJacobian);
    request.motion = flag(parameters, kMotion);
    request.allVolumes = flag(parameters, kAllVolumes);
    // Independent of the algorithm chosen above: this flag sets only the start, and when it is off
    // the start is column-wise.
    request.estimate.start =
        flag(parameters, kTransportStart) ? StartEstimate::Transport : StartEstimate::ColumnWise;
    request.threads = parameters.integer(kThreads);
    return request;
}

ApplyRequest readApplyRequest(const ParameterSource& parameters) {
    ApplyRequest request;
    request.phaseEncoding = phaseEncodingOf(parameters);
    request.map = parameters.text(kMap);
    // The projects arrive as one text and are split into a list here; parametersOf joins them
    // again with newlines.
    request.projects = split_string(parameters.text(kProjects));
    request.jacobian = flag(parameters, kJacobian);
    request.threads = parameters.integer(kThreads);
    return request;
}

// The reverse of readEstimateRequest, with each choice spread over its flags again. The full
// algorithm has no flag of its own: it is written as both the column-wise and the transport flag
// at 0. If both were 1 when read, the request holds the transport estimate, and only that flag
// comes back as 1.
ParameterValues parametersOf(const EstimateRequest& request) {
    ParameterValues values;
    values.texts = {{kFirstProject, request.firstProject}, {kSecondProject, request.secondProject}};
    values.integers = {
        {kFirstVolume, request.firstVolume},
        {kSecondVolume, request.secondVolume},
        {kPhaseEncodingAlongX, flagValue(request.phaseEncoding == PhaseEncodingAxis::X)},
        {kIntensityCorrection, flagValue(request.estimate.intensityCorrection)},
        {kMeasureSSD, flagValue(request.estimate.measure == Measure::SSD)},
        {kApplyToInput, flagValue(request.applyToInput)},
        {kSaveDerivative, flagValue(request.saveDerivative)},
        {kColumnWise, flagValue(request.algorithm == Algorithm::ColumnWise)},
        {kJacobian, flagValue(request.estimate.jacobian)},
        {kMotion, flagValue(request.motion)},
        {kAllVolumes, flagValue(request.allVolumes)},
        {kTransportEstimate, flagValue(request.algorithm == Algorithm::Transport)},
        {kTransportStart, flagValue(request.estimate.start == StartEstimate::Transport)},
        {kThreads, request.threads},
    };
    return values;
}

ParameterValues parametersOf(const ApplyRequest& request) {
    ParameterValues values;
    std::string list;
    for (const std::string& project : request.projects) {
        // The newline goes before each further path, not after each one, so a.fmr and b.fmr give
        // "a.fmr\nb.fmr" with no empty line at the end. No projects give an empty text.
        list += (list.empty() ? "" : "\n") + project;
    }
    values.texts = {{kMap, request.map}, {kProjects, list}};
    // Only what an apply request holds is written; the estimate's names are absent from the table
    // and therefore look up as 0 or empty.
    values.integers = {
        {kPhaseEncodingAlongX, flagValue(request.phaseEncoding == PhaseEncodingAxis::X)},
        {kJacobian, flagValue(request.jacobian)},
        {kThreads, request.threads},
    };
    return values;
}
