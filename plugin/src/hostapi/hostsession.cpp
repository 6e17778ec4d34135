/*
 * Forwards requests to function pointers in ktapi through call_host, which turns a null pointer
 * into a call that does nothing and gives a zero result. Strings go out as local mutable copies
 * that live until the host returns, and text comes back through a zeroed buffer. The HostSession
 * parameter methods delegate to the free functions, which work without a session. No state is kept
 * here: createMap and loadMap first make the host act on its current document and then fetch the
 * map from it.
 */
#include "hostsession.h"

#include <array>
#include <type_traits>
#include <utility>

namespace {

// Parameters and Arguments are deduced separately, so an argument only has to convert to the
// parameter's type, not match it exactly.
template <typename Result, typename... Parameters, typename... Arguments>
Result call_host(Result (*function)(Parameters...), Arguments&&... arguments) {
    if (function == nullptr) {
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            // An int result becomes 0 and a pointer result null, so without the host function
            // get_bool_parameter gives false and map.slices stays null.
            return Result{};
        }
    }
    return function(std::forward<Arguments>(arguments)...);
}

void discard_text(char*) {}

constexpr std::size_t kHostTextBufferSize = 512;

}  // namespace

std::vector<char> string_to_vector(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    // "ab" becomes three chars and an empty text one, so data() points at a terminated string in
    // either case.
    copy.push_back('\0');
    return copy;
}

std::string get_string_parameter(const std::string& name) {
    std::vector<char> name_copy = string_to_vector(name);
    // Zeroed so that the result is "" when the host function is absent or writes nothing.
    std::array<char, kHostTextBufferSize> buffer{};
    call_host(ktapi::ktGetStringParameter, name_copy.data(), buffer.data());
    // Whatever the host wrote, the text ends inside the buffer.
    buffer.back() = '\0';
    return std::string(buffer.data());
}

int get_int_parameter(const std::string& name) {
    std::vector<char> name_copy = string_to_vector(name);
    return call_host(ktapi::ktGetIntParameter, name_copy.data());
}

bool get_bool_parameter(const std::string& name) {
    return get_int_parameter(name) != 0;
}

void set_string_parameter(const std::string& name, const std::string& value) {
    std::vector<char> name_copy = string_to_vector(name);
    std::vector<char> value_copy = string_to_vector(value);
    call_host(ktapi::ktSetStringParameter, name_copy.data(), value_copy.data());
}

void set_int_parameter(const std::string& name, int value) {
    std::vector<char> name_copy = string_to_vector(name);
    call_host(ktapi::ktSetIntParameter, name_copy.data(), value);
}

std::string HostSession::text(const std::string& name) const {
    return get_string_parameter(name);
}

int HostSession::integer(const std::string& name) const {
    return get_int_parameter(name);
}

void HostSession::setText(const std::string& name, const std::string& value) const {
    set_string_parameter(name, value);
}

void HostSession::setInteger(const std::string& name, int value) const {
    set_int_parameter(name, value);
}

void HostSession::showMessage(const std::string& text) const {
    std::vector<char> copy = string_to_vector(text);
    call_host(ktapi::ktMessageBox, copy.data());
}

// The host writes the path NUL-terminated into the buffer; the last byte is a
// NUL whatever it wrote.
std::string HostSession::chooseFile(const std::string& title, const std::string& filter) const {
    std::vector<char> title_copy = string_to_vector(title);
    std::vector<char> initial_copy = string_to_vector("");
    std::vector<char> filter_copy = string_to_vector(filter);
    std::array<char, kHostTextBufferSize> result{};
    call_host(ktapi::ktGetOpenFileName, title_copy.data(), initial_copy.data(), filter_copy.data(),
              result.data());
    result.back() = '\0';
    return std::string(result.data());
}

TNKTLog::HostTextFunction HostSession::logFunction() {
    // Callers get a non-null pointer either way and can call it without a check of their own.
    if (ktapi::ktLogText != nullptr) {
        return ktapi::ktLogText;
    }
    return discard_text;
}

HostMapSlices HostSession::createMap() const {
    // Has to come before the fetch, which takes no map argument and returns whatever map is
    // current.
    call_host(ktapi::ktCreateMAPForCurrentFMR);
    HostMapSlices map;
    // The host fills the record through the pointer and returns the slice arrays, which are not
    // freed here.
    map.slices = call_host(ktapi::ktGetMAPOfCurrentFMR, &map.record);
    return map;
}

HostMapSlices HostSession::loadMap(const std::string& path) const {
    std::vector<char> path_copy = string_to_vector(path);
    call_host(ktapi::ktLoadMAPsToCurrentFMR, path_copy.data());
    HostMapSlices map;
    map.slices = call_host(ktapi::ktGetMAPOfCurrentFMR, &map.record);
    return map;
}

void HostSession::saveMap(HostMapSlices& map, const std::string& path) const {
    // The record goes first because the save call carries only a path; fields changed in
    // map.record would otherwise miss the file. map.slices is not passed at all.
    call_host(ktapi::ktSetMAPParametersOfCurrentFMR, &map.record);
    std::vector<char> path_copy = string_to_vector(path);
    call_host(ktapi::ktSaveMAPsOfCurrentFMR, path_copy.data());
}

HostSession::BusyCursor::BusyCursor() {
    call_host(ktapi::ktShowBusyCursor);
}

HostSession::BusyCursor::~BusyCursor() {
    call_host(ktapi::ktStopBusyCursor);
}
