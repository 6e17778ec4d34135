// The host functions that a plug-in binds by name from the main program.
// Texts from the plug-in may be null; they then count as empty. Texts to the
// plug-in go into its 512-byte buffers, never more than 511 bytes and a NUL.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "host_state.h"
#include "talvern_exports.h"

namespace {

using talvern::EventKind;
using talvern::detail::record;
using talvern::detail::state;

constexpr std::size_t kResultBufferSize = 512;

// Building a std::string from a null char pointer is undefined, so the test has to come before the
// conversion.
std::string text_of(const char* text) {
    return text == nullptr ? std::string() : text;
}

// A 600-byte value is cut to 511 bytes with the NUL at index 511; a 3-byte value puts the NUL at
// index 3 and leaves the rest of the buffer untouched. With a null buffer nothing is written and
// the caller gets no sign of it.
void write_result(const std::string& value, char* result512) {
    if (result512 == nullptr) {
        return;
    }
    const std::size_t length = std::min(value.size(), kResultBufferSize - 1);
    std::memcpy(result512, value.data(), length);
    result512[length] = '\0';
}

// The misbehaving host of setUnterminatedStringParameter: every byte written,
// no NUL anywhere.
void write_unterminated(const std::string& value, char* result512) {
    if (result512 == nullptr) {
        return;
    }
    // The loop repeats the text by taking i modulo its length, so an empty value has to be
    // replaced or the modulo would divide by zero. With "abc" the last byte, index 511, is 'b',
    // because 511 % 3 is 1.
    const std::string fill = value.empty() ? std::string("x") : value;
    for (std::size_t i = 0; i < kResultBufferSize; ++i) {
        result512[i] = fill[i % fill.size()];
    }
}

void host_message(const std::string& text) {
    record(EventKind::HostMessage, text);
}

}  // namespace

void ktGetVersionOfTalvernKT(int* major, int* minor, int* third) {
    const talvern::Version version = state().version;
    if (major != nullptr) {
        *major = version.major;
    }
    if (minor != nullptr) {
        *minor = version.minor;
    }
    if (third != nullptr) {
        *third = version.third;
    }
}

void ktLogText(char* text) {
    record(EventKind::Log, text_of(text));
}

void ktMessageBox(char* text) {
    record(EventKind::MessageBox, text_of(text));
}

void ktShowBusyCursor() {
    record(EventKind::BusyCursorOn, std::string());
}

void ktStopBusyCursor() {
    record(EventKind::BusyCursorOff, std::string());
}

// No dialog opens: the request is kept for fileDialogRequests(), and the answer is the path given
// earlier to setOpenFileNameResult, or an empty text if there was none.
void ktGetOpenFileName(char* title, char* initial, char* filter, char* result512) {
    state().fileDialogRequests.push_back({text_of(title), text_of(initial), text_of(filter)});
    write_result(state().openFileNameResult, result512);
}

void ktGetStringParameter(char* name, char* result512) {
    const std::string key = text_of(name);
    // An unset name yields an empty text, and so does a name that has only an integer value, since
    // the two kinds live in separate maps.
    const std::string value = talvern::stringParameter(key);
    if (state().unterminatedStringParameters.count(key) != 0) {
        write_unterminated(value, result512);
    } else {
        write_result(value, result512);
    }
}

int ktGetIntParameter(char* name) {
    return talvern::intParameter(text_of(name));
}

// This uses the same setter as the C++ API, so a write by the plug-in also ends unterminated
// delivery for that name.
void ktSetStringParameter(char* name, char* value) {
    talvern::setStringParameter(text_of(name), text_of(value));
}

void ktSetIntParameter(char* name, int value) {
    talvern::setIntParameter(text_of(name), value);
}

bool ktCreateMAPForCurrentFMR() {
    auto& host = state();
    if (!host.documentExtents) {
        // Without this, a later ktGetMAPOfCurrentFMR would hand out an older map after a failed
        // creation. The older maps themselves stay in the document.
        host.current = nullptr;
        host_message("cannot create a map: the current FMR document has no extents");
        return false;
    }
    const auto [nx, ny, nz] = *host.documentExtents;
    talvern::Map map;
    map.dimX = nx;
    map.dimY = ny;
    map.dimZ = nz;
    // The cast comes first so that the whole product is computed in std::size_t and not in int.
    // Extents 2, 3 and 4 give 24 zeros.
    map.values.assign(static_cast<std::size_t>(nx) * ny * nz, 0.0f);
    talvern::detail::addToDocument(std::move(map));
    return true;
}

// The record receives a snapshot, but the returned pointers lead into the stored values: voxel (x,
// y, z) is element y * DimX + x of slice z, and writing there changes the map. The parameter hides
// the record() function inside this body.
float** ktGetMAPOfCurrentFMR(talvern::MapRecord* record) {
    talvern::detail::StoredMap* current = state().current;
    if (current == nullptr || record == nullptr) {
        return nullptr;
    }
    const talvern::Map& map = current->map;
    record->DimX = map.dimX;
    record->DimY = map.dimY;
    record->DimZ = map.dimZ;
    record->field4 = map.field4;
    record->lowerValue = map.lowerValue;
    record->upperValue = map.upperValue;
    record->field7 = map.field7;
    record->field8 = map.field8;
    return current->slices.data();
}

bool ktSetMAPParametersOfCurrentFMR(talvern::MapRecord* record) {
    talvern::detail::StoredMap* current = state().current;
    if (current == nullptr || record == nullptr) {
        return false;
    }
    // The extents in the record are ignored, because the values and slice pointers were laid out
    // for the stored ones.
    talvern::Map& map = current->map;
    map.field4 = record->field4;
    map.lowerValue = record->lowerValue;
    map.upperValue = record->upperValue;
    map.field7 = record->field7;
    map.field8 = record->field8;
    return true;
}

bool ktSaveMAPsOfCurrentFMR(char* path) {
    const std::string file = text_of(path);
    const talvern::detail::StoredMap* current = state().current;
    if (current == nullptr) {
        host_message("cannot save map file \"" + file +
                     "\": the current FMR document has no current map");
        return false;
    }
    // saveMapFile reports failure by throwing; the handler turns that into a host message and a
    // false result for the plug-in.
    try {
        talvern::saveMapFile(file, current->map);
        return true;
    } catch (const std::exception& error) {
        host_message(error.what());
        return false;
    }
}

bool ktLoadMAPsToCurrentFMR(char* path) {
    auto& host = state();
    // Cleared before the attempt, so a failed load leaves no current map. On success addToDocument
    // sets it again.
    host.current = nullptr;
    try {
        talvern::detail::addToDocument(talvern::loadMapFile(text_of(path)));
        return true;
    } catch (const std::exception& error) {
        host_message(error.what());
        return false;
    }
}
