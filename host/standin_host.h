// The stand-in Talvern KT host: the state behind the host functions that a
// plug-in binds from the main program (parameters, file dialog, log, message
// boxes, busy cursor, the maps of the current FMR document), and a small C++
// API through which tests and the pendra command drive a plug-in and read back
// what it did, as one ordered timeline of events.
//
// The host keeps its own copy of the plug-in interface and of the map record:
// it shares the binary layout with the plug-in, never its headers.
//
// Everything here runs on one thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talvern {

// The host's view of a plug-in object: three virtual operations in this slot
// order, no data.
class TNKTPluginInterface {
  public:
    virtual ~TNKTPluginInterface() = default;
    virtual bool execute() = 0;
    virtual bool initPlugin() = 0;
};

// The 64-byte record through which ktGetMAPOfCurrentFMR describes a map and
// ktSetMAPParametersOfCurrentFMR takes over fields 4 to 8.
struct MapRecord {
    std::int32_t DimX;
    std::int32_t DimY;
    std::int32_t DimZ;
    std::int32_t field4;
    float lowerValue;
    float upperValue;
    std::uint32_t field7;
    std::int32_t field8;
    unsigned char reserved[32];
};
static_assert(sizeof(MapRecord) == 64, "the map record is 64 bytes");

// ---------------------------------------------------------------------------
// Host state

// Back to a fresh host: version 2.6.0, no parameters, empty dialog result, no
// document extents, no maps, empty timeline, no event sink.
void resetHost();

struct Version {
    int major = 2;
    int minor = 6;
    int third = 0;
};
void setVersion(int major, int minor, int third);
Version version();

// Named parameters of the GUI script, shared with the plug-in. Unknown
// strings read as "", unknown ints as 0.
void setStringParameter(const std::string& name, const std::string& value);
std::string stringParameter(const std::string& name);
bool hasStringParameter(const std::string& name);
void setIntParameter(const std::string& name, int value);
int intParameter(const std::string& name);
bool hasIntParameter(const std::string& name);

// A misbehaving host for robustness tests: sets the parameter, and until it
// is set again with setStringParameter (or the host is reset), every
// ktGetStringParameter of it fills all 512 bytes of the plug-in's buffer with
// the value's bytes, repeated as needed ('x' for an empty value), and writes
// no NUL at all.
void setUnterminatedStringParameter(const std::string& name, const std::string& value);

// The path that the next ktGetOpenFileName calls write (at most 511 bytes of
// it reach the plug-in), and the requests the plug-in made, in order.
void setOpenFileNameResult(const std::string& path);
struct FileDialogRequest {
    std::string title;
    std::string initial;
    std::string filter;
    bool operator==(const FileDialogRequest& other) const;
};
std::ostream& operator<<(std::ostream& out, const FileDialogRequest& request);
std::vector<FileDialogRequest> fileDialogRequests();

// ---------------------------------------------------------------------------
// Maps of the current FMR document

// The extents that ktCreateMAPForCurrentFMR gives a new map. Without extents
// (after resetHost, or extents that are not all positive) creating fails and
// no map is current.
void setDocumentExtents(int nx, int ny, int nz);

// A map as the host holds it: extents, record fields 4 to 8, and the values
// slice after slice, row after row, x fastest.
struct Map {
    int dimX = 0;
    int dimY = 0;
    int dimZ = 0;
    std::int32_t field4 = 0;
    float lowerValue = 0.0f;
    float upperValue = 0.0f;
    std::uint32_t field7 = 0;
    std::int32_t field8 = 0;
    std::vector<float> values;

    float at(int x, int y, int z) const;  // precondition: inside the extents
};

// A copy of the map that ktGetMAPOfCurrentFMR would return, or none.
std::optional<Map> currentMap();
// How many maps the document holds (created and loaded, current or not).
std::size_t mapCount();
// Adds a map (values.size() must be dimX * dimY * dimZ) and makes it current.
void addMap(Map map);

// The host's .map file format (docs/map-format.md). Both throw
// std::runtime_error with a message that names the file and the problem;
// saving goes through a temporary file in the same directory and a rename, so
// a failed save leaves no partial file under the final name.
void saveMapFile(const std::string& path, const Map& map);
Map loadMapFile(const std::string& path);

// Dimensions the loader accepts: each positive and at most this many voxels.
constexpr std::int64_t kMaxMapVoxels = std::int64_t{1} << 28;

// ---------------------------------------------------------------------------
// Timeline

enum class EventKind {
    Log,            // ktLogText: text as delivered, possibly empty
    MessageBox,     // ktMessageBox: text shown to the user
    BusyCursorOn,   // ktShowBusyCursor
    BusyCursorOff,  // ktStopBusyCursor
    HostMessage,    // the host's own complaint (map file problems), not a box
};
const char* to_string(EventKind kind);

struct Event {
    EventKind kind;
    std::string text;  // empty for the busy cursor events
    bool operator==(const Event& other) const;
};
std::ostream& operator<<(std::ostream& out, const Event& event);  // readable test failures

// Every event since the last resetHost or clearTimeline, in order of arrival.
std::vector<Event> timeline();
void clearTimeline();
// The texts of one kind of event, in order.
std::vector<std::string> texts(EventKind kind);

// Called with each event as it arrives (after it is recorded). An empty
// function removes the sink. An exception thrown by the sink leaves through
// the host function that raised the event (tests use this to make a task fail).
using EventSink = std::function<void(const Event&)>;
void setEventSink(EventSink sink);

// ---------------------------------------------------------------------------
// Plug-in libraries

// A plug-in library opened with dlopen (RTLD_NOW | RTLD_LOCAL) and its seven
// entry points. Throws std::runtime_error naming the path and the loader's
// error when the library cannot be opened or an entry point is missing.
// Closes the library on destruction: every PluginInstance made from it must be
// gone by then.
class PluginLibrary {
  public:
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    PluginLibrary(PluginLibrary&& other) noexcept;
    PluginLibrary& operator=(PluginLibrary&& other) noexcept;

    const std::string& path() const { return path_; }

    // The entry points, called as they are: a new object (the caller owns it)
    // and the six texts.
    TNKTPluginInterface* createPlugin() const;
    const char* getPluginName() const;
    const char* getPluginDescription() const;
    const char* getAuthor() const;
    const char* getHelpFile() const;
    const char* getPluginVersion() const;
    const char* getGUIScript() const;

  private:
    using CreateFunction = TNKTPluginInterface* (*)();
    using TextFunction = const char* (*)();

    std::string path_;
    void* handle_ = nullptr;
    CreateFunction createPlugin_ = nullptr;
    TextFunction getPluginName_ = nullptr;
    TextFunction getPluginDescription_ = nullptr;
    TextFunction getAuthor_ = nullptr;
    TextFunction getHelpFile_ = nullptr;
    TextFunction getPluginVersion_ = nullptr;
    TextFunction getGUIScript_ = nullptr;
};

// One plug-in object, made with createPlugin (throws std::runtime_error when
// it returns null) and deleted through its virtual destructor.
class PluginInstance {
  public:
    explicit PluginInstance(const PluginLibrary& library);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;
    PluginInstance(PluginInstance&& other) noexcept;
    PluginInstance& operator=(PluginInstance&& other) noexcept;

    bool initPlugin();
    bool execute();
    // Sets the string parameter "task", then executes.
    bool execute(const std::string& task);
    // Deletes the object now; later calls find none. Safe to repeat.
    void destroy();
    bool alive() const { return plugin_ != nullptr; }

  private:
    TNKTPluginInterface* plugin_ = nullptr;
};

}  // namespace talvern
