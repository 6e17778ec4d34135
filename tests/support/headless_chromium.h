// Headless Chromium for the page tests: finding it, running it on a page for
// its rendered DOM or a screenshot, and file:// URLs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temporaryfolder.h"

namespace test_support {

// The chromium or chromium-browser program on PATH, or "" when there is none.
std::string findChromium();

// file:// URL of a path made absolute, every byte outside the unreserved set
// percent-encoded.
std::string fileUrl(const std::filesystem::path& path);

// A headless Chromium with its own fresh profile, removed on destruction.
class HeadlessChromium {
  public:
    explicit HeadlessChromium(std::string program);

    // The DOM after the page's scripts ran (for up to the given virtual time,
    // in milliseconds), or "" when Chromium failed. extraFlags go before the
    // URL.
    std::string dumpDom(const std::string& url, int virtualTimeMs = 0,
                        const std::vector<std::string>& extraFlags = {}) const;
    // Writes a screenshot of a window of the given size; true when Chromium
    // ended with status 0 (the file may still be missing).
    bool screenshot(const std::string& url, int width, int height,
                    const std::filesystem::path& output) const;

  private:
    std::vector<std::string> commonFlags() const;

    std::string program_;
    TemporaryFolder profile_;
};

}  // namespace test_support
