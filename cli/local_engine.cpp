/*
 * Lets the engine run in this process by giving it a log, an FFT service and a place for its maps.
 * Log text passes through a callback into TerminalLog, which keeps each message whole and prints
 * its lines with the elapsed time. MapFiles converts between volumes and the map file format and
 * turns the format's errors into MapFileError, while MapsInMemory refuses to load.
 */
#include "local_engine.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "MKLBridge.h"
#include "maprecord.h"
#include "standin_host.h"

namespace pendra {

// The callback keeps this object's address, so the object must stay in place for as long as its
// log is in use.
TerminalLog::TerminalLog(std::ostream& out)
    : out_(out),
      start_(std::chrono::steady_clock::now()),
      log_([this](char* text) { print(text); }) {}

double TerminalLog::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TerminalLog::print(const char* text) {
    messages_.emplace_back(text);
    char stamp[32];
    // Stamped once per message, so all lines of one message show the same time.
    std::snprintf(stamp, sizeof stamp, "[%8.2f s] ", elapsedSeconds());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            out_ << stamp << line << '\n';
        }
    }
    // Flushed after each message, so that progress shows while a task is still running.
    out_.flush();
}

void bindEngineServices() {
    // The static runs the binding on the first call only and keeps its outcome, so after a failure
    // every later call throws too.
    static const bool bound = InitMKLAccess();
    if (!bound) {
        throw std::runtime_error("this pendra program carries no FFT service");
    }
}

namespace {

// The map file's messages read "cannot load map file "P": problem" and
// "cannot save map file "P": problem"; the problem alone follows the path.
std::string problemOf(const std::string& message, const std::string& path) {
    // For the path a.map, the text after "a.map": is returned. A message without the quoted path
    // comes back whole.
    const std::string quoted = "\"" + path + "\": ";
    const std::size_t at = message.find(quoted);
    return at == std::string::npos ? message : message.substr(at + quoted.size());
}

}  // namespace

Volume<float> MapFiles::load(const std::string& path) {
    talvern::Map map;
    try {
        map = talvern::loadMapFile(path);
    } catch (const std::runtime_error& error) {
        throw MapFileError(error.what(), path, problemOf(error.what(), path));
    }
    Volume<float> volume(map.dimX, map.dimY, map.dimZ);
    volume.copyData(map.values.data());
    return volume;
}

void MapFiles::save(const Volume<float>& map, MapRole role, const std::string& path) {
    talvern::Map file;
    file.dimX = map.nx();
    file.dimY = map.ny();
    file.dimZ = map.nz();
    // Any role other than Derivative is recorded as a displacement map.
    const DisplacementMapRecord record = role == MapRole::Derivative
                                             ? DisplacementMapRecord::derivative()
                                             : DisplacementMapRecord::displacement();
    record.fill(file);
    file.values.assign(map.data(), map.data() + map.size());
    try {
        talvern::saveMapFile(path, file);
    } catch (const std::runtime_error& error) {
        throw MapFileError(error.what(), path, problemOf(error.what(), path));
    }
}

// Throws for every path, since save in this class stores nothing that could be found again.
Volume<float> MapsInMemory::load(const std::string& path) {
    throw MapFileError("no map file is read here: " + path, path, "no map file is read here");
}

}  // namespace pendra
