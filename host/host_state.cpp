// The stand-in host's state and the C++ API that sets it up and reads it back.
#include "host_state.h"

#include <stdexcept>
#include <utility>

namespace talvern {
namespace detail {

// The contents are moved into the member before the body runs, so the pointers refer to the buffer
// that stays. Extents 4, 3, 2 give a slice size of 12 and pointers to values 0 and 12. Resizing
// the values later would leave the pointers dangling. Callers must pass extents that are positive
// and match the number of values.
StoredMap::StoredMap(Map contents) : map(std::move(contents)) {
    const std::size_t sliceSize = static_cast<std::size_t>(map.dimX) * map.dimY;
    slices.reserve(map.dimZ);
    for (int z = 0; z < map.dimZ; ++z) {
        slices.push_back(map.values.data() + z * sliceSize);
    }
}

// The instance is built on the first call and never replaced, only assigned to, so references to
// it remain usable after resetHost.
HostState& state() {
    static HostState host;
    return host;
}

// The event is in the timeline before the sink runs, so a sink that reads the timeline finds it
// there. Without a sink it is only stored.
void record(EventKind kind, std::string text) {
    HostState& host = state();
    host.timeline.push_back(Event{kind, std::move(text)});
    if (host.sink) {
        // A copy: the sink may record further events and grow the timeline.
        const Event event = host.timeline.back();
        host.sink(event);
    }
}

StoredMap& addToDocument(Map map) {
    HostState& host = state();
    // Each map sits in its own heap object, so its address, and with it the current pointer and
    // the slice array held by a plug-in, survives growth of this vector.
    host.maps.push_back(std::make_unique<StoredMap>(std::move(map)));
    host.current = host.maps.back().get();
    return *host.current;
}

}  // namespace detail

using detail::state;

// Assigning a fresh state destroys every stored map, so slice arrays obtained before the reset
// must not be used after it. The sink, the parameters and the timeline go as well.
void resetHost() {
    state() = detail::HostState{};
}

void setVersion(int major, int minor, int third) {
    state().version = Version{major, minor, third};
}

Version version() {
    return state().version;
}

void setStringParameter(const std::string& name, const std::string& value) {
    state().stringParameters[name] = value;
    // A plain set restores normal delivery for a name that was marked as unterminated.
    state().unterminatedStringParameters.erase(name);
}

// An unset name and one set to an empty text look the same here; hasStringParameter tells them
// apart. Using find keeps the lookup from inserting an entry, which operator[] would do.
std::string stringParameter(const std::string& name) {
    const auto& parameters = state().stringParameters;
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

bool hasStringParameter(const std::string& name) {
    return state().stringParameters.count(name) != 0;
}

void setIntParameter(const std::string& name, int value) {
    state().intParameters[name] = value;
}

// Zero stands for an unset name as well as for a stored zero; hasIntParameter separates the two.
int intParameter(const std::string& name) {
    const auto& parameters = state().intParameters;
    const auto found = parameters.find(name);
    return found == parameters.end() ? 0 : found->second;
}

bool hasIntParameter(const std::string& name) {
    return state().intParameters.count(name) != 0;
}

void setUnterminatedStringParameter(const std::string& name, const std::string& value) {
    // The order matters: setStringParameter erases the mark, so the mark has to be inserted after
    // it.
    setStringParameter(name, value);
    state().unterminatedStringParameters.insert(name);
}

void setOpenFileNameResult(const std::string& path) {
    state().openFileNameResult = path;
}

bool FileDialogRequest::operator==(const FileDialogRequest& other) const {
    return title == other.title && initial == other.initial && filter == other.filter;
}

std::ostream& operator<<(std::ostream& out, const FileDialogRequest& request) {
    return out << "file dialog {title \"" << request.title << "\", initial \"" << request.initial
               << "\", filter \"" << request.filter << "\"}";
}

std::vector<FileDialogRequest> fileDialogRequests() {
    return state().fileDialogRequests;
}

// One extent of zero or less, as in (4, 0, 2), removes the extents altogether, after which
// ktCreateMAPForCurrentFMR fails with a host message.
void setDocumentExtents(int nx, int ny, int nz) {
    if (nx > 0 && ny > 0 && nz > 0) {
        state().documentExtents = std::array<int, 3>{nx, ny, nz};
    } else {
        state().documentExtents.reset();
    }
}

float Map::at(int x, int y, int z) const {
    // With extents 4, 3, 2 the voxel (1, 2, 1) is at (1 * 3 + 2) * 4 + 1 = 21. The range check
    // covers this flat index only, so callers must keep each coordinate within its own extent.
    return values.at((static_cast<std::size_t>(z) * dimY + y) * dimX + x);
}

// Returns a deep copy, so later changes by the plug-in don't show in it. It is empty after a
// failed create or load, even when the document still holds maps.
std::optional<Map> currentMap() {
    const detail::StoredMap* current = state().current;
    if (current == nullptr) {
        return std::nullopt;
    }
    return current->map;
}

std::size_t mapCount() {
    return state().maps.size();
}

void addMap(Map map) {
    const std::int64_t voxels = std::int64_t{map.dimX} * map.dimY * map.dimZ;
    if (map.dimX <= 0 || map.dimY <= 0 || map.dimZ <= 0 ||
        voxels != static_cast<std::int64_t>(map.values.size())) {
        throw std::invalid_argument("addMap: the values do not fill the map's extents");
    }
    detail::addToDocument(std::move(map));
}

const char* to_string(EventKind kind) {
    switch (kind) {
        case EventKind::Log:
            return "log";
        case EventKind::MessageBox:
            return "message box";
        case EventKind::BusyCursorOn:
            return "busy cursor on";
        case EventKind::BusyCursorOff:
            return "busy cursor off";
        case EventKind::HostMessage:
            return "host message";
    }
    // Reached only when the value matches none of the enumerators above, for example after a cast
    // from an integer.
    return "unknown event";
}

bool Event::operator==(const Event& other) const {
    return kind == other.kind && text == other.text;
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << to_string(event.kind);
    // Busy cursor events are recorded with an empty text, so printing it would only add a pair of
    // empty quotes.
    if (event.kind != EventKind::BusyCursorOn && event.kind != EventKind::BusyCursorOff) {
        out << " \"" << event.text << "\"";
    }
    return out;
}

std::vector<Event> timeline() {
    return state().timeline;
}

void clearTimeline() {
    state().timeline.clear();
}

// The texts come out in the order in which the events were recorded.
std::vector<std::string> texts(EventKind kind) {
    std::vector<std::string> result;
    for (const Event& event : state().timeline) {
        if (event.kind == kind) {
            result.push_back(event.text);
        }
    }
    return result;
}

void setEventSink(EventSink sink) {
    state().sink = std::move(sink);
}

}  // namespace talvern
