// Runs the built pendra program.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

namespace pendra_test {

inline RunResult runPendra(const std::vector<std::string>& arguments) {
    return runProgram(PENDRA_EXE, arguments);
}

}  // namespace pendra_test
