// What the estimate and apply tasks are asked to do, as typed requests, and
// the table of the host's named parameters through which the GUI script (or
// the pendra command's plug-in route) asks it: every parameter with its kind
// and its default, the value a parameter that was never set reads as. A
// parameter that is absent therefore always means what the tasks did before
// it existed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "estimateoptions.h"
#include "hostsession.h"

// The projects' axis along which the phase was encoded and the distortion
// lies. The maps and the corrections work along y; with x the volumes are
// transposed (x and y exchanged) around them.
enum class PhaseEncodingAxis { Y, X };

// The full estimate, or only its column-wise first estimate, smoothed, or
// the transport estimate (transportestimate.h) alone.
enum class Algorithm { Full, ColumnWise, Transport };

struct EstimateRequest {
    std::string firstProject;   // corrected by the map applied forwards (AP)
    std::string secondProject;  // corrected by the negated map (PA)
    int firstVolume = 0;        // counted from 0; negative ones are refused
    int secondVolume = 0;
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    Algorithm algorithm = Algorithm::Full;
    EstimateOptions estimate;
    bool saveDerivative = false;
    bool applyToInput = false;
    bool motion = false;      // estimate the motion between the volumes
    bool allVolumes = false;  // average the estimate over every volume
    int threads = 0;          // 0: PENDRA_THREADS, or every hardware thread
};

struct ApplyRequest {
    std::string map;
    std::vector<std::string> projects;
    PhaseEncodingAxis phaseEncoding = PhaseEncodingAxis::Y;
    // Every corrected volume multiplied by the Jacobian factor of the map.
    bool jacobian = false;
    int threads = 0;
};

enum class ParameterKind {
    Text,
    Integer,
    Flag,  // an integer that is set when not 0
};

struct HostParameter {
    const char* name;
    ParameterKind kind;
    int defaultValue;  // texts default to ""
};

// Every parameter the tasks read or write: the task's name, those of the
// estimate and apply tasks in the order the estimate reads its own, the
// check's list, and what the selection tasks tell the GUI script.
const std::vector<HostParameter>& hostParameters();

// The names of the parameters outside the requests.
namespace host_parameter {
constexpr const char* kTask = "task";
constexpr const char* kFiles = "files";  // the check's and the apply task's list
constexpr const char* kFileName = "filename";
constexpr const char* kVolumeCount = "nr_of_volumes";
constexpr const char* kDisplayVolume = "display_volume";
}  // namespace host_parameter

// Parameters held by the caller, for the command's plug-in route and tests.
// Unset ones read as their defaults.
struct ParameterValues : ParameterSource {
    std::map<std::string, std::string> texts;
    std::map<std::string, int> integers;

    std::string text(const std::string& name) const override;
    int integer(const std::string& name) const override;
};

EstimateRequest readEstimateRequest(const ParameterSource& parameters);
// The project list is split at line ends; empty lines are ignored.
ApplyRequest readApplyRequest(const ParameterSource& parameters);

// The parameters that make the tasks read the request back; the projects of
// an apply request are joined one per line.
ParameterValues parametersOf(const EstimateRequest& request);
ParameterValues parametersOf(const ApplyRequest& request);
