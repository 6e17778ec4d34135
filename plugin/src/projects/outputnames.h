// The names of the files that the tasks write for a project: its maps, its
// corrected copy and the data file that a saved project gets.
#pragma once

#include <string>

// dir/run1.fmr -> dir/run1_vdm.map
std::string vdm_filename(const std::string& path);
// dir/run1.fmr -> dir/run1_vdmderiv.map
std::string vdmderiv_filename(const std::string& path);
// The corrected copy of a project: dir/run1.fmr -> dir/run1_undist.fmr
std::string undist_filename(const std::string& path);
// The data file of a project saved as headerPath, which takes the header's
// base name as its prefix: run_undist.fmr -> run_undist.stc, a.dmr -> a.dwi.
std::string dataFileName(const std::string& headerPath);
