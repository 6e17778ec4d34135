// The engine run inside the pendra process: the FFT service bound from this
// program (the stand-in host's, the one the plug-in binds inside the host),
// the task's log on the terminal as the plug-in route prints it, and maps
// read and written as the host's map files.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "TNKTLog.h"
#include "engine.h"

namespace pendra {

// The log of one command: every line of every message on out, after the time
// since the log was made ("[    1.25 s] ...").
class TerminalLog {
  public:
    explicit TerminalLog(std::ostream& out);
    TNKTLog& log() { return log_; }
    double elapsedSeconds() const;
    // The messages since the last clear, each as the log delivered it.
    const std::vector<std::string>& messages() const { return messages_; }
    void clearMessages() { messages_.clear(); }

  private:
    void print(const char* text);

    std::ostream& out_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::string> messages_;
    TNKTLog log_;
};

// Binds the FFT service once per process; throws std::runtime_error when the
// program does not carry it.
void bindEngineServices();

// Maps as files of the host's map format, with the record of a displacement
// map or of a derivative. A file that cannot be read or written throws
// MapFileError with the map file's own message.
class MapFiles : public MapStore {
  public:
    Volume<float> load(const std::string& path) override;
    void save(const Volume<float>& map, MapRole role, const std::string& path) override;
};

// Maps kept by the caller: saving leaves them in the task's result, and
// there is nothing to load.
class MapsInMemory : public MapStore {
  public:
    Volume<float> load(const std::string& path) override;
    void save(const Volume<float>&, MapRole, const std::string&) override {}
};

}  // namespace pendra
