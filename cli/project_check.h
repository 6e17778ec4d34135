// What pendra finds wrong with a project's files beyond what the plug-in's
// check looks at (only that the header opens): what the header file really
// is, whether it holds the lines a project needs, and whether its data file
// is there and as long as the header says. Also the plain lines pendra adds
// after plug-in messages that name no file or no size.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin_session.h"

namespace pendra {

// The first problem with the project at path (.fmr or .dmr) and its data
// file, as a phrase that follows "path: " ("is a directory, not a project
// header"), or empty when the project can be loaded.
std::string projectFileProblem(const std::string& path);

// The data file that a project's header names, or none when the header
// cannot be read.
std::optional<std::string> dataFileOf(const std::string& path);

// "32 x 40 x 16"
std::string extentsText(const Extents& extents);

// The line pendra adds after a failed task whose message boxes name none of
// the projects that may have stopped it ("Failed opening STC for reading:
// .stc", "Can only read DataStorageFormat 3, Not 2"): the first of them
// with a problem, and the problem. Empty when a box names one of them or
// none has a problem.
std::string unnamedProjectExplanation(const TaskOutcome& outcome,
                                      const std::vector<std::string>& projects);

// The line pendra adds after a message box that names a file the task could
// not create ("Cannot Create file: P"): why it could not. Empty when no box
// is of that kind.
std::string creationFailureExplanation(const TaskOutcome& outcome);

// Whether the task stopped on "All datasets must have the same dimensions!".
bool failedOnDimensions(const TaskOutcome& outcome);

}  // namespace pendra
