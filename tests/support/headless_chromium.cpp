/*
 * Drives a Chromium found on the PATH as a child process, to load a page and give back either its
 * DOM as text or a picture of it. Both kinds of run start from the same flags and go through one
 * helper, which reduces the outcome to true or false. The profile directory belongs to the object
 * and is shared by its calls; it also receives the browser's standard output.
 */
#include "headless_chromium.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "run_program.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Runs the program, standard output to a file and standard error discarded;
// true when it ended with status 0.
bool run(const std::string& program, const std::vector<std::string>& arguments,
         const fs::path& output) {
    try {
        return pendra_test::runToFiles(program, arguments, output.string(), "/dev/null") == 0;
    } catch (const std::runtime_error&) {
        // A std::runtime_error from the launch counts as a failed run, so callers have one failure
        // path.
        return false;
    }
}

}  // namespace

std::string findChromium() {
    const char* path = std::getenv("PATH");
    const std::string directories = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/a:/b" (size 5) the entries start at 0 and 3, then start becomes 6 and the loop ends;
    // <= still admits an empty last entry, which is skipped below.
    while (start <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const fs::path directory = directories.substr(start, end - start);
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = directory / name;
            if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
        start = end + 1;
    }
    return std::string();
}

std::string fileUrl(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII ones. A
    // space (0x20) becomes %20, while slashes stay as separators.
    for (unsigned char c : fs::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

HeadlessChromium::HeadlessChromium(std::string program)
    : program_(std::move(program)), profile_("pendra-chromium") {}

std::vector<std::string> HeadlessChromium::commonFlags() const {
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--hide-scrollbars",
                                      "--user-data-dir=" + profile_.path().string()};
    if (geteuid() == 0) {
        flags.push_back("--no-sandbox");  // Chromium refuses to run as root with its sandbox
    }
    return flags;
}

std::string HeadlessChromium::dumpDom(const std::string& url, int virtualTimeMs,
                                      const std::vector<std::string>& extraFlags) const {
    std::vector<std::string> arguments = commonFlags();
    // Zero or a negative time leaves the flag out.
    if (virtualTimeMs > 0) {
        arguments.push_back("--virtual-time-budget=" + std::to_string(virtualTimeMs));
    }
    arguments.insert(arguments.end(), extraFlags.begin(), extraFlags.end());
    arguments.insert(arguments.end(), {"--dump-dom", url});
    const fs::path output = profile_.path() / "dom.html";
    if (!run(program_, arguments, output)) {
        // A failed run gives the same empty string as a page dump without output.
        return std::string();
    }
    return pendra_test::readFile(output);
}

bool HeadlessChromium::screenshot(const std::string& url, int width, int height,
                                  const fs::path& output) const {
    std::vector<std::string> arguments = commonFlags();
    // Chromium writes the picture itself, to an absolute path; the log takes only its standard
    // output. The result tells the exit status alone.
    arguments.insert(arguments.end(),
                     {"--window-size=" + std::to_string(width) + "," + std::to_string(height),
                      "--screenshot=" + fs::absolute(output).string(), url});
    return run(program_, arguments, profile_.path() / "screenshot.log");
}

}  // namespace test_support
