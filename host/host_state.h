// The stand-in host's state, shared by the exported host functions and the
// C++ API. One process-wide instance; the host runs on one thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin_host.h"

namespace talvern::detail {

// A map of the document with the slice array handed to plug-ins; the array
// points into values and stays valid as long as the map exists.
struct StoredMap {
    Map map;
    std::vector<float*> slices;

    explicit StoredMap(Map contents);
};

struct HostState {
    Version version;
    std::map<std::string, std::string> stringParameters;
    std::map<std::string, int> intParameters;
    std::set<std::string> unterminatedStringParameters;
    std::string openFileNameResult;
    std::vector<FileDialogRequest> fileDialogRequests;
    std::optional<std::array<int, 3>> documentExtents;
    std::vector<std::unique_ptr<StoredMap>> maps;
    StoredMap* current = nullptr;
    std::vector<Event> timeline;
    EventSink sink;
};

HostState& state();

// Records an event and hands it to the sink.
void record(EventKind kind, std::string text);

// Adds a map to the document and makes it current.
StoredMap& addToDocument(Map map);

}  // namespace talvern::detail
