// The report of a small demo run, loaded in headless Chromium. Fails on a
// script error, a missing, broken or blank picture, a reference to anything
// outside the page, a page whose content does not fit it (horizontal
// scrolling, boxes whose content overflows, in a wide and in a narrow
// window), a switch or flicker that does nothing; and on a screenshot where
// the AP view does not change after the correction where the phantom is
// distorted (more than where it is not), or where the colour bar's ends and
// labels do not match the map's range.
//
// Usage: report_page_check PENDRA PLUGIN SCRATCH
// Exit status: 0 the page is sound, 1 it is broken, 77 Chromium is not
// installed (the test is skipped).
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base64_text.h"
#include "colour_map.h"
#include "headless_chromium.h"
#include "html.h"
#include "png_codec.h"
#include "run_program.h"
#include "slices.h"
#include "standin_host.h"

namespace {

namespace fs = std::filesystem;

// Runs the demo program, takes the path of the HTML report from what it prints, and checks that
// report in three passes, each needing the one before. The HTML text is searched for outside
// references and its embedded pictures are decoded; a copy with a probe script is then loaded at
// two window widths and its measurements are read back as Facts; last, a screenshot of the
// untouched page is compared pixel by pixel with the map files the demo wrote. Findings of all the
// passes go into one Problems object, whose count decides the exit status. The screenshot pass
// looks up facts without testing for them, so main stops before it as soon as anything has been
// found.
constexpr int kSkipped = 77;
// Used for the first probe and for the screenshot alike, so that the boxes measured in the one are
// valid pixel positions in the other.
constexpr int kWidth = 1200;
// A narrow laptop window, where the views must shrink rather than overflow.
constexpr int kNarrowWidth = 800;

// Prints each finding at once and only counts it, so one run can report several before main turns
// a count above zero into exit status 1.
class Problems {
  public:
    void add(const std::string& problem) {
        std::cerr << "report page: " << problem << '\n';
        ++count_;
    }
    int count() const { return count_; }

  private:
    int count_ = 0;
};

// Runs in the page before the page's own script: collects script errors,
// then after loading measures the layout, exercises the AP/PA switch and the
// flicker, and writes one fact per line into <pre id="test-result">.
const char* kProbe = R"(<script>
var probeErrors = [];
window.addEventListener('error', function (e) { probeErrors.push(String(e.message)); }, true);
window.addEventListener('load', function () {
  var lines = [];
  var html = document.documentElement;
  lines.push('page ' + html.scrollWidth + ' ' + window.innerWidth + ' ' + html.scrollHeight);
  document.querySelectorAll('img').forEach(function (img) {
    lines.push('image ' + (img.id || '-') + ' ' + img.complete + ' ' + img.naturalWidth + ' ' +
               img.naturalHeight + ' ' + img.getAttribute('src').slice(0, 22));
  });
  document.querySelectorAll('body *').forEach(function (el) {
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
      lines.push('overflow ' + el.tagName + '.' + el.className + '#' + el.id + ' ' +
                 el.scrollWidth + ' ' + el.clientWidth);
    }
  });
  ['img-before-ap-axial', 'img-after-ap-axial', 'img-map-axial', 'colour-bar-image']
    .forEach(function (id) {
      var el = document.getElementById(id);
      if (!el) { lines.push('missing ' + id); return; }
      var r = el.getBoundingClientRect();
      lines.push('box ' + id + ' ' + (r.left + window.scrollX) + ' ' + (r.top + window.scrollY) +
                 ' ' + r.width + ' ' + r.height + ' ' + (el.dataset.index || '-'));
    });
  ['bar-low', 'bar-high'].forEach(function (id) {
    var el = document.getElementById(id);
    lines.push('text ' + id + ' ' + (el ? el.textContent : ''));
  });
  var bar = document.getElementById('colour-bar');
  lines.push('limit ' + (bar ? bar.dataset.limit : ''));
  lines.push('pixel-mm ' + document.body.dataset.pixelMm);
  function shown(id) {
    var el = document.getElementById(id);
    return el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;
  }
  var before = shown('img-before-ap-axial') && !shown('img-before-pa-axial');
  var button = document.querySelector('#pair button.switch');
  if (button) { button.click(); }
  var after = shown('img-before-pa-axial') && !shown('img-before-ap-axial') &&
              shown('img-after-pa-axial') && !shown('img-after-ap-axial');
  if (button) { button.click(); }
  var back = shown('img-before-ap-axial') && !shown('img-before-pa-axial');
  lines.push('switch ' + before + ' ' + after + ' ' + back);
  var section = document.getElementById('pair');
  var flips = 0;
  new MutationObserver(function () { flips++; })
    .observe(section, {attributes: true, attributeFilter: ['class']});
  var flicker = section.querySelector('input.flicker');
  flicker.checked = true;
  flicker.dispatchEvent(new Event('change'));
  setTimeout(function () {
    lines.push('flicker ' + flips);
    probeErrors.forEach(function (m) { lines.push('error ' + m); });
    var pre = document.createElement('pre');
    pre.id = 'test-result';
    pre.textContent = lines.join('\n');
    document.body.appendChild(pre);
  }, 3500);
});
</script>)";

// An element's place in page coordinates: the probe adds the scroll offset, so the numbers can be
// used directly on a screenshot of the full page.
struct Box {
    double left = 0, top = 0, width = 0, height = 0;
    // Slice number from the element's data-index; -1 where the probe wrote "-" because there is
    // none.
    int index = -1;
};

// What the probe wrote. Kinds that can occur many times (image, overflow, error) are kept only in
// lines, since a map would keep just the last of them.
struct Facts {
    std::vector<std::string> lines;
    std::map<std::string, Box> boxes;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> values;  // first word -> rest of the line
};

// Turns the probe's text back into Facts. Without the result element the Facts stay empty, which
// checkFacts takes as a page that did not finish loading.
Facts readFacts(const std::string& dom) {
    Facts facts;
    // Matches only the element the probe creates: the probe's own source, also part of the page,
    // spells the id in single quotes and never holds this tag.
    const auto start = dom.find("<pre id=\"test-result\">");
    if (start == std::string::npos) {
        return facts;
    }
    const auto end = dom.find("</pre>", start);
    // 22 is the length of the opening tag searched for above. Entities are not decoded here, so an
    // error message may still show &lt; for a less-than sign.
    std::istringstream in(dom.substr(start + 22, end - start - 22));
    std::string line;
    while (std::getline(in, line)) {
        facts.lines.push_back(line);
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "box") {
            std::string id, index;
            Box box;
            words >> id >> box.left >> box.top >> box.width >> box.height >> index;
            // The dash has to be caught first, because std::stoi throws on text without digits.
            box.index = index == "-" ? -1 : std::stoi(index);
            facts.boxes[id] = box;
        } else if (kind == "text") {
            std::string id;
            words >> id;
            std::string rest;
            std::getline(words, rest);
            // The extraction of the id stops before the space that follows it, so rest begins with
            // that space and substr(1) drops it. An empty rest must not reach substr(1), which
            // would throw.
            facts.texts[id] = rest.empty() ? rest : rest.substr(1);
        } else if (kind != "image" && kind != "overflow" && kind != "error") {
            std::string rest;
            std::getline(words, rest);
            // The line "switch true true true" is stored as "true true true" under "switch". A
            // later line of the same kind replaces an earlier one.
            facts.values[kind] = rest.empty() ? rest : rest.substr(1);
        }
    }
    return facts;
}

// The page stands alone: no external script, style, font or picture, and
// every picture a PNG that decodes and is not of one colour.
void checkSelfContained(const std::string& html, Problems& problems) {
    // A plain search through the whole text, visible words and inline script included. The picture
    // data cannot match by accident, since each pattern holds a character that base64 does not
    // use, such as '<', ':' or '('.
    for (const char* outside : {"<link", "<script src", "url(", "http://", "https://", "<iframe"}) {
        if (html.find(outside) != std::string::npos) {
            problems.add(std::string("the page refers to something outside it: ") + outside);
        }
    }
    // std::regex recurses per character: far too deep for megabytes of data.
    int pictures = 0;
    // The search goes on just behind the "<img" found, so the loop advances even when the body
    // leaves early with continue.
    for (std::size_t tag = html.find("<img"); tag != std::string::npos;
         tag = html.find("<img", tag + 4)) {
        ++pictures;
        const std::size_t start = html.find(" src=\"", tag);
        // 6 is the length of the searched ' src="'. A start that was not found is passed on as
        // end, so one test below covers both a missing attribute and a missing closing quote.
        const std::size_t end = start == std::string::npos ? start : html.find('"', start + 6);
        if (end == std::string::npos) {
            problems.add("a picture without a source");
            continue;
        }
        const std::string uri = html.substr(start + 6, end - start - 6);
        const std::string prefix = "data:image/png;base64,";
        if (uri.compare(0, prefix.size(), prefix) != 0) {
            problems.add("a picture is not an embedded PNG: " + uri.substr(0, 40));
            continue;
        }
        try {
            const report::Picture picture =
                report::decodePng(test_support::decodeBase64(uri.substr(prefix.size())));
            bool uniform = true;
            // Compares each byte with the same channel of the first pixel, which is why it starts
            // at 4 and uses i % 4; this relies on decodePng giving four channels. The loop ends at
            // the first difference, and a picture of a single pixel counts as uniform.
            for (std::size_t i = 4; i < picture.samples.size() && uniform; ++i) {
                uniform = picture.samples[i] == picture.samples[i % 4];
            }
            if (picture.width == 0 || picture.height == 0 || uniform) {
                problems.add("an embedded picture is empty or of one colour");
            }
        } catch (const std::exception& error) {
            problems.add(std::string("an embedded picture does not decode: ") + error.what());
        }
    }
    // A lower bound on the number of pictures, so that a page which lost whole views fails even
    // though the pictures left on it are sound.
    if (pictures < 25) {
        problems.add("the page holds only " + std::to_string(pictures) + " pictures");
    }
}

// Judges one load of the page. It is called once for each window width and reads the repeatable
// kinds from the raw lines, the single ones from the values.
void checkFacts(const Facts& facts, int windowWidth, Problems& problems) {
    if (facts.lines.empty()) {
        problems.add("the page did not finish loading (no probe result)");
        return;
    }
    int images = 0;
    for (const std::string& line : facts.lines) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "error") {
            // 6 is the length of "error " with its space; the 9 and the 8 below do the same for
            // "overflow " and "missing ".
            problems.add("script error: " + line.substr(6));
        } else if (kind == "overflow") {
            problems.add("content overflows its box: " + line.substr(9));
        } else if (kind == "missing") {
            problems.add("no element " + line.substr(8));
        } else if (kind == "image") {
            ++images;
            std::string id, complete, source;
            int width = 0, height = 0;
            words >> id >> complete >> width >> height >> source;
            // A browser also reports a broken picture as complete, so the natural size has to be
            // looked at too. Numbers that cannot be read leave width or height at 0 and fail as
            // well.
            if (complete != "true" || width <= 0 || height <= 0) {
                problems.add("picture " + id + " did not load");
            }
        }
    }
    if (images == 0) {
        problems.add("the page shows no picture");
    }
    // A missing "page" fact gives an empty stream and leaves both widths at 0, which the next test
    // reports.
    std::istringstream page(facts.values.count("page") ? facts.values.at("page") : "");
    int scrollWidth = 0, innerWidth = 0;
    page >> scrollWidth >> innerWidth;
    // The inner width must be the one asked for, otherwise the layout would have been measured in
    // another window than intended.
    if (innerWidth != windowWidth || scrollWidth > innerWidth) {
        problems.add("the page is " + std::to_string(scrollWidth) + " pixels wide in a window of " +
                     std::to_string(innerWidth));
    }
    // The three words are the states before a click, after one click and after a second: AP alone,
    // PA alone in both the before and the after view, then AP again.
    if (facts.values.count("switch") == 0 || facts.values.at("switch") != "true true true") {
        problems.add("the AP/PA switch does not switch the views");
    }
    // The probe counts class changes for 3.5 seconds after ticking the box. At least two are
    // needed, because a single one could come from the ticking itself. The count test comes first,
    // as at() would throw on a missing fact.
    if (facts.values.count("flicker") == 0 || std::stoi(facts.values.at("flicker")) < 2) {
        problems.add("the flicker does not switch the views by itself");
    }
}

// Mean of the three colour channels at the nearest pixel, 0 to 255; x = 10.6 reads column 11.
// Outside the picture it gives -1, which no real mean can be, and the caller skips the voxel.
double greyAt(const report::Picture& shot, double x, double y) {
    const int column = static_cast<int>(std::lround(x));
    const int row = static_cast<int>(std::lround(y));
    if (column < 0 || row < 0 || column >= shot.width || row >= shot.height) {
        return -1.0;
    }
    const std::uint8_t* pixel = shot.pixel(column, row);
    return (pixel[0] + pixel[1] + pixel[2]) / 3.0;
}

// Wraps a map's values as a volume of cubic voxels, so that the report's own displayPosition can
// tell where each voxel is drawn.
report::Volume3 mapVolume(const talvern::Map& map, double voxelMm) {
    report::Volume3 volume;
    volume.nx = map.dimX;
    volume.ny = map.dimY;
    volume.nz = map.dimZ;
    volume.voxelMm = {voxelMm, voxelMm, voxelMm};
    volume.values = map.values;
    return volume;
}

// The largest difference in any one channel: (250, 10, 10) against (255, 4, 10) gives 6.
int colourDistance(const std::uint8_t* pixel, const report::Rgb& colour) {
    int largest = 0;
    for (int c = 0; c < 3; ++c) {
        largest = std::max(largest, std::abs(static_cast<int>(pixel[c]) - colour[c]));
    }
    return largest;
}

// Where the phantom is distorted, the AP view changes after the correction;
// where it is not, it hardly changes. And the colour bar: its labels are the
// map's largest |value|, its ends the scale's ends, and a map pixel has the
// bar's colour at the pixel's value.
void checkScreenshot(const report::Picture& shot, const Facts& facts, const fs::path& demo,
                     Problems& problems) {
    const talvern::Map truth = talvern::loadMapFile((demo / "ap_true_vdm.map").string());
    const talvern::Map mask = talvern::loadMapFile((demo / "object_mask.map").string());
    const talvern::Map estimate = talvern::loadMapFile((demo / "ap_vdm.map").string());
    const double pixelMm = std::stod(facts.values.at("pixel-mm"));
    const report::Volume3 grid = mapVolume(truth, 2.5);
    // These lookups throw if an element is absent. The probe reports such an element as missing,
    // and main does not come here after any problem.
    const Box before = facts.boxes.at("img-before-ap-axial");
    const Box after = facts.boxes.at("img-after-ap-axial");
    // The slice is the one the page says it shows, so the comparison follows the report's own
    // choice of slice.
    const int z = before.index;
    double distorted = 0.0, still = 0.0;
    int distortedCount = 0, stillCount = 0;
    for (int y = 0; y < grid.ny; ++y) {
        for (int x = 0; x < grid.nx; ++x) {
            // x runs fastest, then y, then z, for truth, mask and estimate alike. The cast makes
            // the product std::size_t before it can overflow an int.
            const std::size_t i = (static_cast<std::size_t>(z) * grid.ny + y) * grid.nx + x;
            const auto at = report::displayPosition(grid, report::Plane::Axial, pixelMm, x, y, z);
            const double a = greyAt(shot, before.left + at[0], before.top + at[1]);
            const double b = greyAt(shot, after.left + at[0], after.top + at[1]);
            // Leaves out voxels drawn outside the screenshot and those outside the phantom.
            if (a < 0.0 || b < 0.0 || mask.values[i] == 0.0f) {
                continue;
            }
            // The sign does not matter: -2.0 counts as distorted and 0.1 as still. Values from
            // 0.25 up to 1.5 go into neither mean, which keeps the two groups clearly apart.
            if (std::abs(truth.values[i]) >= 1.5f) {
                distorted += std::abs(a - b);
                ++distortedCount;
            } else if (std::abs(truth.values[i]) < 0.25f) {
                still += std::abs(a - b);
                ++stillCount;
            }
        }
    }
    // Too few voxels would make the means a matter of chance, and with none the divisions below
    // would be by zero.
    if (distortedCount < 20 || stillCount < 20) {
        problems.add("the axial view at z = " + std::to_string(z) +
                     " holds too little of the phantom to compare");
    } else {
        distorted /= distortedCount;
        still /= stillCount;
        std::cout << "mean grey change after the correction: " << distorted << " where distorted, "
                  << still << " where not\n";
        // Both conditions must hold: 12 against 5 passes, 12 against 7 fails because 12 is not
        // above 14. Written as a negation so that a NaN fails too.
        if (!(distorted > 8.0 && distorted > 2.0 * still)) {
            problems.add(
                "the corrected AP view does not differ from the AP view where the "
                "phantom is distorted (" +
                std::to_string(distorted) + " against " + std::to_string(still) + ")");
        }
    }

    // The colour bar against the map.
    double limit = 0.0;
    // Taken over every voxel of the estimate, not only over the displayed slice or the head.
    for (float v : estimate.values) {
        limit = std::max(limit, static_cast<double>(std::abs(v)));
    }
    if (facts.texts.at("bar-low") != report::signedNumber(-limit, 2) ||
        facts.texts.at("bar-high") != report::signedNumber(limit, 2)) {
        problems.add("the colour bar is labelled " + facts.texts.at("bar-low") + " to " +
                     facts.texts.at("bar-high") + " for a map of largest |value| " +
                     std::to_string(limit));
    }
    // The limit passed through decimal text, hence a tolerance relative to its size: 0.000004 for
    // a limit of 4.
    if (std::abs(std::stod(facts.values.at("limit")) - limit) > 1e-6 * limit) {
        problems.add("the colour bar's limit is " + facts.values.at("limit"));
    }
    const Box bar = facts.boxes.at("colour-bar-image");
    const double middle = bar.top + bar.height / 2;
    auto barPixel = [&](double fraction) {
        // Fractions 0 to 1 run from the second column to the last but one, leaving out the
        // outermost column on each side. A bar 302 pixels wide is read from column 1 to column
        // 300.
        const int column = static_cast<int>(std::lround(bar.left + 1 + fraction * (bar.width - 3)));
        return shot.pixel(column, static_cast<int>(std::lround(middle)));
    };
    if (colourDistance(barPixel(0.0), report::divergingColour(-1.0)) > 6 ||
        colourDistance(barPixel(1.0), report::divergingColour(1.0)) > 6) {
        problems.add("the colour bar's ends are not the ends of the scale");
    }
    // The voxel of the displayed map slice with the largest |value|, away
    // from the head's outline drawn over the map.
    const Box mapBox = facts.boxes.at("img-map-axial");
    const report::Volume3 map = mapVolume(estimate, 2.5);
    int bestX = -1, bestY = -1;
    double best = -1.0;
    // The voxels on the border of the slice are left out.
    for (int y = 1; y + 1 < map.ny; ++y) {
        for (int x = 1; x + 1 < map.nx; ++x) {
            const auto at = report::displayPosition(map, report::Plane::Axial, pixelMm, x, y, z);
            const std::uint8_t* pixel =
                shot.pixel(static_cast<int>(std::lround(mapBox.left + at[0])),
                           static_cast<int>(std::lround(mapBox.top + at[1])));
            // A dark neutral grey is taken for the outline. The colour scale's own neutral centre
            // is a light grey and stays above 120.
            const bool outline = pixel[0] == pixel[1] && pixel[1] == pixel[2] && pixel[0] < 120;
            // Of equal values the first one found is kept. Since best starts at -1, even a voxel
            // of value 0 can be chosen.
            if (!outline && std::abs(map.at(x, y, z)) > best) {
                best = std::abs(map.at(x, y, z));
                bestX = x;
                bestY = y;
            }
        }
    }
    const double value = map.at(bestX, bestY, z);
    const auto at = report::displayPosition(map, report::Plane::Axial, pixelMm, bestX, bestY, z);
    const std::uint8_t* pixel = shot.pixel(static_cast<int>(std::lround(mapBox.left + at[0])),
                                           static_cast<int>(std::lround(mapBox.top + at[1])));
    // Maps -limit to limit onto 0 to 1 along the bar: with a limit of 4, a value of 2 is read at
    // 0.75 and -4 at 0.
    const std::uint8_t* onBar = barPixel((value / limit + 1.0) / 2.0);
    // Wider than the 6 allowed at the bar's ends, as both the voxel's pixel and the bar's column
    // are rounded to whole pixels here.
    if (colourDistance(pixel, report::Rgb{onBar[0], onBar[1], onBar[2]}) > 16) {
        problems.add("the map's colour at a value of " + std::to_string(value) +
                     " is not the colour bar's");
    }
}

}  // namespace

// A wrong call returns 1 and not 77, so that a misconfigured test is not mistaken for a skipped
// one.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: report_page_check PENDRA PLUGIN SCRATCH\n";
        return 1;
    }
    const std::string chromium = test_support::findChromium();
    // Tested before the scratch directory is cleared, so a skipped run leaves earlier results in
    // place.
    if (chromium.empty()) {
        std::cerr << "report page: Chromium is not installed; skipped\n";
        return kSkipped;
    }
    const fs::path scratch = argv[3];
    // Removes what an earlier run left, so that an old report cannot stand in for one this run
    // failed to write.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path demo = scratch / "demo";
    const fs::path output = scratch / "demo.out";
    const int status = pendra_test::runToFiles(
        argv[1],
        {"--plugin", argv[2], "demo", demo.string(), "--size", "40", "40", "24", "--seed", "3"},
        output.string(), (scratch / "demo.err").string());
    // Must outlive the match below, which holds positions in this string rather than copies.
    const std::string printed = pendra_test::readFile(output);
    Problems problems;
    std::smatch named;
    // The line has to stand between two newlines. After a failed run the search is not made at
    // all.
    if (status != 0 || !std::regex_search(printed, named, std::regex("\nReport: ([^\n]*)\n"))) {
        problems.add("pendra demo failed or named no report (status " + std::to_string(status) +
                     "):\n" + printed);
        return 1;
    }
    const fs::path page = named[1].str();
    // An unexpected path is reported but not fatal: the page there is still checked if it exists.
    if (page != demo / "report.html") {
        problems.add("the demo's report is " + page.string());
    }
    if (!fs::is_regular_file(page)) {
        problems.add("the demo wrote no report " + page.string());
        return 1;
    }
    const std::string html = pendra_test::readFile(page);
    checkSelfContained(html, problems);

    // A copy with the probe before everything else on the page.
    std::string probed = html;
    const auto head = probed.find("<head>");
    // 6 is the length of "<head>". Standing first, the probe's error listener is in place before
    // any script of the page can fail.
    probed.insert(head == std::string::npos ? 0 : head + 6, kProbe);
    const fs::path probedPage = scratch / "probed.html";
    pendra_test::writeFile(probedPage, probed);

    const test_support::HeadlessChromium browser(chromium);
    auto probe = [&](int width) {
        return readFacts(browser.dumpDom(test_support::fileUrl(probedPage), 10000,
                                         {"--window-size=" + std::to_string(width) + ",900"}));
    };
    // Kept for the screenshot, which is taken at this width. The facts of the narrow window are
    // only checked and then dropped.
    const Facts facts = probe(kWidth);
    checkFacts(facts, kWidth, problems);
    checkFacts(probe(kNarrowWidth), kNarrowWidth, problems);
    if (problems.count() > 0) {
        return 1;
    }

    // The third number is the full height of the page. A window that tall makes the screenshot
    // cover the page without scrolling.
    std::istringstream sizes(facts.values.at("page"));
    int scrollWidth = 0, innerWidth = 0, height = 0;
    sizes >> scrollWidth >> innerWidth >> height;
    const fs::path screenshot = scratch / "report.png";
    // Takes the original page, because in the probed copy the flicker has been switched on and a
    // result element added at the end.
    browser.screenshot(test_support::fileUrl(page), kWidth, height, screenshot);
    report::Picture shot;
    try {
        shot = report::decodePng(pendra_test::readFile(screenshot));
    } catch (const std::exception& error) {
        problems.add(std::string("no screenshot: ") + error.what());
        return 1;
    }
    // With any other size the boxes measured by the probe would point at the wrong pixels.
    if (shot.width != kWidth || shot.height != height) {
        problems.add("the screenshot is " + std::to_string(shot.width) + " x " +
                     std::to_string(shot.height));
        return 1;
    }
    checkScreenshot(shot, facts, demo, problems);
    if (problems.count() == 0) {
        std::cout << "report page renders: " << screenshot.string() << '\n';
        return 0;
    }
    return 1;
}
