// The apply's arguments; see apply_arguments.h.
#include "apply_arguments.h"

namespace pendra {

// Y unless peAlongX is set, which starts false. requestOf takes the axis from here too, so the
// rule stands in one place.
PhaseEncodingAxis axisOf(const ApplyArguments& arguments) {
    return arguments.peAlongX ? PhaseEncodingAxis::X : PhaseEncodingAxis::Y;
}

ApplyRequest requestOf(const ApplyArguments& arguments) {
    ApplyRequest request;
    request.map = arguments.map;
    request.projects = arguments.projects;
    request.phaseEncoding = axisOf(arguments);
    request.jacobian = !arguments.noJacobian;
    return request;
}

}  // namespace pendra
