// The tasks of the GUI script on the host's side: each reads its parameters
// from the host session, runs, and answers through the host (parameters, the
// log, a message box, map files). The estimate and the apply task are the
// engine's, given their typed requests.
#pragma once

#include <string>

#include "TNKTLog.h"
#include "hostsession.h"

namespace plugin_tasks {

// Lets the user pick a project and tells the GUI script its name, number of
// volumes and the volume to show.
void selectFMRorDMR(const HostSession& host);
// Lets the user pick a map file ("*_vdm.map").
void selectVDM(const HostSession& host);
// The problems with the listed paths (one per line), one line each: a path
// that names no FMR or DMR project, or a header that cannot be opened. Empty
// when there are none.
std::string checkReport(const std::string& files);
void estimate(const HostSession& host, TNKTLog& log);
void apply(const HostSession& host, TNKTLog& log);

}  // namespace plugin_tasks
