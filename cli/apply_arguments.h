// The arguments of pendra apply that make the engine's request, with the
// command's defaults, so that pendra demo corrects as pendra apply does.
#pragma once

#include <string>
#include <vector>

#include "taskrequests.h"

namespace pendra {

struct ApplyArguments {
    std::string map;
    std::vector<std::string> projects;
    bool peAlongX = false;
    bool noJacobian = false;
};

PhaseEncodingAxis axisOf(const ApplyArguments& arguments);

// The request as the arguments give it: the map on the projects, multiplied
// by its Jacobian unless noJacobian.
ApplyRequest requestOf(const ApplyArguments& arguments);

}  // namespace pendra
