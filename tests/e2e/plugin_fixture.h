// Shared set-up of the end-to-end tests: the built plug-in library, loaded
// once per test program through the stand-in host; a fresh host for every
// test; a scratch directory; and short names for the timeline's events.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "standin_host.h"

namespace pendra_test {

// The library at PENDRA_PLUGIN_PATH, opened on first use and closed at exit.
inline const talvern::PluginLibrary& pluginLibrary() {
    static const talvern::PluginLibrary library(PENDRA_PLUGIN_PATH);
    return library;
}

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pendra-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a scratch directory from " + pattern);
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name inside the directory, as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes content (bytes as given) to name and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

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

inline std::string ScratchDirectory::write(const std::string& name,
                                           const std::string& content) const {
    const std::string target = file(name);
    std::FILE* out = std::fopen(target.c_str(), "wb");
    if (out == nullptr) {
        throw std::runtime_error("cannot create " + target);
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    if (std::fclose(out) != 0 || !written) {
        throw std::runtime_error("cannot write " + target);
    }
    return target;
}

inline talvern::PluginInstance PluginTest::readyPlugin() {
    talvern::PluginInstance plugin = newPlugin();
    if (!plugin.initPlugin()) {
        throw std::runtime_error("initPlugin returned false with a host of version 2.6.0");
    }
    talvern::clearTimeline();
    return plugin;
}

}  // namespace pendra_test
