// Renders the plug-in's help page in headless Chromium and fails on a broken
// page: a missing file, a page that does not render (empty or uniform
// screenshot, no heading in the rendered document), internal links to
// anchors that do not exist, or relative links to missing files.
//
// Usage: help_page_check PAGE SCREENSHOT
// Exit status: 0 the page is sound, 1 it is broken, 77 Chromium is not
// installed (the test is skipped).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "headless_chromium.h"
#include "png_codec.h"

namespace {

namespace fs = std::filesystem;

// Gathers findings from a text pass over the page's HTML and from two browser runs, and turns
// their number into the exit status. The text pass compares links with ids and with files on disk
// and needs no browser, so it comes first and can fail the check even where Chromium is absent.
// The browser then gives the rendered document, searched for its heading, and a screenshot, judged
// by its colours. The steps share one Problems object, which lets a run report several faults
// instead of stopping at the first.
constexpr int kSkipped = 77;
// The width and height serve both as the size asked of the browser and as the size expected of the
// decoded screenshot, so a change here keeps the two in step.
constexpr int kWidth = 1000;
constexpr int kHeight = 1600;

// Binary mode matters because the screenshot is read through here too. A file that cannot be
// opened gives an empty string, not an error, so callers test for the file first.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prints each problem at once and keeps only the number; nothing is thrown, so the caller decides
// whether to go on.
class Problems {
  public:
    void add(const std::string& problem) {
        std::cerr << "help page: " << problem << '\n';
        ++count_;
    }
    int count() const { return count_; }

  private:
    int count_ = 0;
};

// Searches the raw text with a regular expression instead of parsing the HTML: only values in
// double quotes are found, and the attribute's name goes into the pattern unescaped, so it must be
// a plain word. For href, the text href="#setup" yields #setup.
std::vector<std::string> attributeValues(const std::string& html, const std::string& attribute) {
    std::vector<std::string> values;
    const std::regex pattern("\\b" + attribute + "\\s*=\\s*\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        values.push_back((*it)[1].str());
    }
    return values;
}

// Collects the ids of the whole page before looking at a link, since a table of contents points
// forward to sections that come later.
void checkLinks(const fs::path& page, const std::string& html, Problems& problems) {
    std::set<std::string> ids;
    for (const std::string& id : attributeValues(html, "id")) {
        if (!ids.insert(id).second) {
            problems.add("id \"" + id + "\" is used twice");
        }
    }
    std::vector<std::string> targets = attributeValues(html, "href");
    const std::vector<std::string> sources = attributeValues(html, "src");
    targets.insert(targets.end(), sources.begin(), sources.end());
    for (const std::string& target : targets) {
        if (target.empty()) {
            problems.add("empty link");
        } else if (target[0] == '#') {
            // Without its first character "#setup" is looked up as "setup". A bare "#" looks up
            // the empty id.
            if (ids.count(target.substr(1)) == 0) {
                problems.add("link " + target + " has no matching id");
            }
        } else if (target.find("://") == std::string::npos && target.rfind("mailto:", 0) != 0) {
            // Targets with "://" or "mailto:" never get here, so the check needs no network. From
            // "guide.html#top" only "guide.html" is tested, relative to the page's own directory;
            // without a "#" the whole target is the file name.
            const std::string file = target.substr(0, target.find('#'));
            if (!fs::exists(page.parent_path() / file)) {
                problems.add("link " + target + " names a missing file");
            }
        }
    }
}

// Returns early when there is no picture to measure. A wrong size is only recorded, and the
// colours are then measured with the picture's real dimensions.
void checkScreenshot(const fs::path& screenshot, Problems& problems) {
    if (!fs::exists(screenshot) || fs::file_size(screenshot) == 0) {
        problems.add("Chromium wrote no screenshot");
        return;
    }
    report::Picture image;
    try {
        image = report::decodePng(readFile(screenshot));
    } catch (const std::exception& error) {
        problems.add(std::string("screenshot unreadable: ") + error.what());
        return;
    }
    if (image.width != kWidth || image.height != kHeight) {
        problems.add("screenshot is " + std::to_string(image.width) + " x " +
                     std::to_string(image.height));
    }
    // The most common colour is the background; a rendered manual has text,
    // headings and tables in other colours, also in its top part.
    std::map<std::uint32_t, std::size_t> colours;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    // Packs the first three samples of pixel i into one number to serve as map key: 255, 128, 0
    // becomes 0xff8000. It relies on at least three channels; a fourth is ignored.
    auto colourAt = [&](std::size_t i) {
        std::uint32_t colour = 0;
        for (int c = 0; c < 3; ++c) {
            colour = colour << 8 | image.samples[i * image.channels + c];
        }
        return colour;
    };
    for (std::size_t i = 0; i < pixels; ++i) {
        ++colours[colourAt(i)];
    }
    std::uint32_t background = 0;
    std::size_t backgroundCount = 0;
    // The strict comparison over the ordered map settles a tie in favour of the smaller colour
    // number.
    for (const auto& [colour, count] : colours) {
        if (count > backgroundCount) {
            background = colour;
            backgroundCount = count;
        }
    }
    const double foreground = 1.0 - static_cast<double>(backgroundCount) / pixels;
    // Either sign is enough to fail. At 1000 x 1600 pixels, 3 % means that at least 48000 pixels
    // must differ from the background.
    if (colours.size() < 16 || foreground < 0.03) {
        problems.add("screenshot is (nearly) uniform: " + std::to_string(colours.size()) +
                     " colours, " + std::to_string(100.0 * foreground) + " % not background");
    }
    // Counts the first 200 rows separately, as content further down could hide an empty top in the
    // overall share. At a width of 1000 that is 200000 pixels, of which 2000 must differ from the
    // background.
    std::size_t topForeground = 0;
    const std::size_t topPixels = static_cast<std::size_t>(image.width) * 200;
    for (std::size_t i = 0; i < topPixels && i < pixels; ++i) {
        topForeground += colourAt(i) != background;
    }
    if (topForeground < topPixels / 100) {
        problems.add("the top of the page is blank");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: help_page_check PAGE SCREENSHOT\n";
        return 1;
    }
    const fs::path page = argv[1];
    const fs::path screenshot = argv[2];
    Problems problems;
    if (!fs::is_regular_file(page)) {
        problems.add("missing file " + page.string());
        // The later steps all need the page, so there is nothing more to collect.
        return 1;
    }
    const std::string html = readFile(page);
    checkLinks(page, html, problems);

    const std::string chromium = test_support::findChromium();
    if (chromium.empty()) {
        std::cerr << "help page: Chromium is not installed; skipped\n";
        // Skipping is reported only if the links were sound; otherwise a machine without Chromium
        // would hide broken ones.
        return problems.count() == 0 ? kSkipped : 1;
    }
    const test_support::HeadlessChromium browser(chromium);
    const std::string url = test_support::fileUrl(page);
    // The search runs on the document after rendering, not on the source text. "<h1" is left open
    // so that a heading with attributes matches too.
    const std::string rendered = browser.dumpDom(url);
    if (rendered.empty()) {
        problems.add("Chromium failed to render the page");
    } else if (rendered.find("<h1") == std::string::npos ||
               rendered.find("Pendra") == std::string::npos) {
        problems.add("the rendered page has no heading");
    }
    // A picture left by an earlier run would otherwise pass for this run's if the browser wrote
    // none. Removing a file that does not exist is no error.
    fs::remove(screenshot);
    browser.screenshot(url, kWidth, kHeight, screenshot);
    checkScreenshot(screenshot, problems);

    if (problems.count() == 0) {
        std::cout << "help page renders: " << screenshot.string() << '\n';
        return 0;
    }
    return 1;
}
