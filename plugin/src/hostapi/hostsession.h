// The plug-in's side of the Talvern KT host: every call the tasks make to the
// host goes through here (named parameters, the log, message boxes, the busy
// cursor, the file dialog, the maps of the current FMR document), so that the
// tasks' own code never touches the host. Texts reach the host as mutable
// NUL-terminated copies; a host operation that the host does not export does
// nothing and yields zero.
#pragma once

#include <string>
#include <vector>

#include "TNKTLog.h"
#include "TNKTPluginInterface.h"

// The text's bytes followed by one NUL.
std::vector<char> string_to_vector(const std::string& text);
// At most 511 bytes: the host's 512-byte buffer is read up to its first NUL,
// and its last byte is a NUL whatever the host wrote.
std::string get_string_parameter(const std::string& name);
int get_int_parameter(const std::string& name);
// An int parameter that is true when not 0.
bool get_bool_parameter(const std::string& name);
void set_string_parameter(const std::string& name, const std::string& value);
void set_int_parameter(const std::string& name, int value);

// Named parameters as the tasks read them: the host's, or a caller's own.
class ParameterSource {
  public:
    virtual ~ParameterSource() = default;
    // "" and 0 for a parameter that was never set.
    virtual std::string text(const std::string& name) const = 0;
    virtual int integer(const std::string& name) const = 0;
};

// A map of the host's current FMR document: its record, as the host filled
// it, and one array of DimX * DimY floats per slice (null when the host has
// no current map).
struct HostMapSlices {
    KTMapRecord record{};
    float** slices = nullptr;
};

class HostSession : public ParameterSource {
  public:
    std::string text(const std::string& name) const override;
    int integer(const std::string& name) const override;
    void setText(const std::string& name, const std::string& value) const;
    void setInteger(const std::string& name, int value) const;

    void showMessage(const std::string& text) const;
    // The path the user picks in the host's file dialog.
    std::string chooseFile(const std::string& title, const std::string& filter) const;
    // The host's log function, or one that drops the text when the host has none.
    static TNKTLog::HostTextFunction logFunction();

    // A new map of the current document, with the document's extents.
    HostMapSlices createMap() const;
    // The map that the host loads from path.
    HostMapSlices loadMap(const std::string& path) const;
    // Hands the record's fields to the host and saves the document's maps as path.
    void saveMap(HostMapSlices& map, const std::string& path) const;

    // Shows the busy cursor for its lifetime, so that it is stopped on every
    // way out of a task, errors included.
    class BusyCursor {
      public:
        BusyCursor();
        ~BusyCursor();
        BusyCursor(const BusyCursor&) = delete;
        BusyCursor& operator=(const BusyCursor&) = delete;
    };
};
