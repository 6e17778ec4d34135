// Shared set-up of the end-to-end tests: the built plug-in library, loaded
// once per test program through the stand-in host; a fresh host for every
// test; a scratch directory; and short names for the timeline's events.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "scratch_directory.h"
#include "standin_host.h"

namespace pendra_test {

// The library at PENDRA_PLUGIN_PATH, opened on first use and closed at exit.
inline const talvern::PluginLibrary& pluginLibrary() {
    static const talvern::PluginLibrary library(PENDRA_PLUGIN_PATH);
    return library;
}

// Events as the host records them.
inline talvern::Event logText(const std::string& text) {
    return {talvern::EventKind::Log, text};
}
inline talvern::Event messageBox(const std::string& text) {
    return {talvern::EventKind::MessageBox, text};
}
inline talvern::Event hostMessage(const std::string& text) {
    return {talvern::EventKind::HostMessage, text};
}
inline talvern::Event busyOn() {
    return {talvern::EventKind::BusyCursorOn, ""};
}
inline talvern::Event busyOff() {
    return {talvern::EventKind::BusyCursorOff, ""};
}

// Every test starts with a fresh host (version 2.6.0, nothing set) and
// leaves one behind.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override { talvern::resetHost(); }
    void TearDown() override { talvern::resetHost(); }

    static const talvern::PluginLibrary& library() { return pluginLibrary(); }
    // A new plug-in object, not yet initialised.
    static talvern::PluginInstance newPlugin() { return talvern::PluginInstance(library()); }
    // A new plug-in object whose initPlugin returned true; the timeline is
    // cleared afterwards, so a test sees only what its own calls did.
    static talvern::PluginInstance readyPlugin();
};

inline talvern::PluginInstance PluginTest::readyPlugin() {
    talvern::PluginInstance plugin = newPlugin();
    if (!plugin.initPlugin()) {
        throw std::runtime_error("initPlugin returned false with a host of version 2.6.0");
    }
    talvern::clearTimeline();
    return plugin;
}

}  // namespace pendra_test
