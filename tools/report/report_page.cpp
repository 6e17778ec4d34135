// Page layout: a summary of the verdicts first, then the views a reader
// judges the correction by (AP against PA, the map, the contours), then the
// figures. All views of one page share one display scale, so that the
// three planes and the before and after pictures line up.
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "html.h"
#include "log_summary.h"
#include "pictures.h"
#include "report_page_assets.h"

namespace report {
namespace {

constexpr double kOverlayOpacity = 0.8;
const Rgb kOutlineColour = {70, 70, 70};
// Used both for the bar's picture and for placing the tick labels, so the two stay aligned. It
// divides by 4 without remainder, which puts the five labels exactly 75 pixels apart.
constexpr int kColourBarWidth = 300;
// A mosaic's slices are half the size of the main views, two pixels apart.
constexpr int kMosaicTilePixels = 150;
constexpr int kMosaicGap = 2;
const Rgb kMosaicOutlineColour = {64, 200, 255};
constexpr int kColourBarHeight = 14;
// Contours at a third and at two thirds of the grey window: the outline of
// the head and the inner boundaries of brighter tissue.
const std::vector<float> kContourFractions = {0.33f, 0.66f};
const Rgb kContourColour = {255, 64, 32};

// ---------------------------------------------------------------------------
// Helpers

void requireSameGrid(const Volume3& a, const Volume3& b, const char* what) {
    // The views address volumes by one shared voxel index, so a mismatch has to stop the report
    // before a slice is taken. The text in what names the offending pair in the message.
    if (!a.sameGrid(b)) {
        throw std::invalid_argument(std::string("the report's volumes differ in size: ") + what);
    }
}

// The sign is handled apart from the digits so that negative values get a true minus sign (U+2212)
// instead of a hyphen. Thus -2.5 is formatted as 2.5 and prefixed afterwards. Negative zero is not
// below zero and prints as a plain 0. NaN and infinities are given words first, since the formats
// below would print them as nan or inf.
std::string number(double value, int significant = 4) {
    if (std::isnan(value)) {
        return "not a number";
    }
    if (std::isinf(value)) {
        return value > 0 ? "infinite" : "\u2212infinite";
    }
    // Large values in full (an SSD of 12346, not 1.235e+04).
    const double magnitude = std::abs(value);
    const std::string text = magnitude >= 1e4 && magnitude < 1e12
                                 ? format("%.0f", magnitude)
                                 : format("%.*g", significant, magnitude);
    return value < 0 ? "\u2212" + text : text;
}

std::string seconds(double value) {
    return format("%.2f s", value);
}

std::string gridText(int nx, int ny, int nz) {
    return format("%d \u00d7 %d \u00d7 %d", nx, ny, nz);
}

std::string voxelText(const std::array<double, 3>& mm) {
    return format("%g \u00d7 %g \u00d7 %g mm", mm[0], mm[1], mm[2]);
}

std::string utcNow() {
    // gmtime_r fills the caller's own struct, unlike gmtime, which returns a pointer to shared
    // static storage. The 64 bytes leave ample room for the fixed pattern.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// The alt text is escaped here, while id and extra go into the tag as they are. extra follows the
// closing quote of alt directly, so it has to bring its own leading space. An empty id leaves the
// attribute out altogether. Width and height are the picture's own, so one picture sample is one
// CSS pixel, and the picture itself travels inside the tag as a data URI.
std::string imageTag(const Picture& picture, const std::string& id, const std::string& alt,
                     const std::string& extra = std::string()) {
    std::string tag = "<img";
    if (!id.empty()) {
        tag += " id=\"" + id + "\"";
    }
    tag += format(" width=\"%d\" height=\"%d\"", picture.width, picture.height);
    tag += " alt=\"" + escapeHtml(alt) + "\"" + extra + " src=\"" + pngDataUri(picture) + "\">";
    return tag;
}

// The axis named is the one held fixed in the view: an axial slice at index 42 is captioned with z
// = 42. The first letter is raised by ASCII arithmetic, which works only because the plane names
// begin with a lower-case letter.
std::string planeCaption(Plane plane, int index) {
    const char* axis = plane == Plane::Axial ? "z" : plane == Plane::Coronal ? "y" : "x";
    std::string name = planeName(plane);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return format("%s, %s = %d", name.c_str(), axis, index);
}

// Begins with a space because imageTag appends it straight after the alt attribute.
std::string planeData(Plane plane, int index) {
    return format(" data-plane=\"%s\" data-index=\"%d\"", planeName(plane), index);
}

// One row of three views of a picture maker, under a row label.
template <typename MakePicture>
std::string viewRow(const std::string& label, const std::string& idPrefix,
                    const std::array<int, 3>& centre, MakePicture makePicture) {
    // The label is inserted as HTML, so callers escape names before they build it. makePicture is
    // called once per plane with the plane and the index that fixedIndex takes from the centre,
    // and the same index goes into the caption and the data attributes. The picture's id is the
    // prefix, a hyphen and the plane's name, so each row on a page needs its own prefix.
    std::string html = "<div class=\"row-label\">" + label + "</div>\n";
    for (Plane plane : kPlanes) {
        const int index = fixedIndex(plane, centre);
        html += "<figure>" +
                imageTag(makePicture(plane, index), idPrefix + "-" + planeName(plane),
                         planeCaption(plane, index), planeData(plane, index)) +
                "<figcaption>" + planeCaption(plane, index) + "</figcaption></figure>\n";
    }
    return html;
}

// One row of three views that switch between picture a and picture b.
template <typename MakePicture>
std::string toggleRow(const std::string& label, const std::string& aName, const std::string& bName,
                      const std::string& idPrefixA, const std::string& idPrefixB,
                      const std::array<int, 3>& centre, MakePicture makePicture) {
    // Both names are plain text and are escaped where they enter the markup; the label goes in as
    // it is.
    std::string html = "<div class=\"row-label\">" + label + "<span class=\"which\">" +
                       "<span class=\"when-a\">" + escapeHtml(aName) +
                       "</span><span class=\"when-b\">" + escapeHtml(bName) +
                       "</span></span></div>\n";
    for (Plane plane : kPlanes) {
        const int index = fixedIndex(plane, centre);
        const std::string caption = planeCaption(plane, index);
        // Both pictures are always in the page, stacked in one pair and told apart by the classes
        // when-a and when-b, so switching needs no new image. They are taken at the same plane and
        // index, which makes any movement between them a difference of the images and not of the
        // slice. The last argument of makePicture is false for a and true for b.
        html += "<figure><div class=\"pair\">";
        html += "<span class=\"badge when-a\">" + escapeHtml(aName) + "</span>";
        html += "<span class=\"badge when-b\">" + escapeHtml(bName) + "</span>";
        // The alt text is passed unescaped because imageTag escapes it; escaping it here as well
        // would show entities such as &amp;amp; to the reader.
        html += imageTag(makePicture(plane, index, false), idPrefixA + "-" + planeName(plane),
                         aName + ", " + caption, " class=\"when-a\"" + planeData(plane, index));
        html += imageTag(makePicture(plane, index, true), idPrefixB + "-" + planeName(plane),
                         bName + ", " + caption, " class=\"when-b\"" + planeData(plane, index));
        html += "</div><figcaption>" + caption + "</figcaption></figure>\n";
    }
    return html;
}

// The button names the picture a click would bring up, so its first text offers b. Both wordings
// are stored as data attributes, which lets the text be swapped without rebuilding names that need
// escaping.
std::string toggleControls(const std::string& aName, const std::string& bName) {
    return "<div class=\"controls\"><button type=\"button\" class=\"switch\" data-show-a=\"Show " +
           escapeHtml(aName) + "\" data-show-b=\"Show " + escapeHtml(bName) + "\">Show " +
           escapeHtml(bName) +
           "</button><label><input type=\"checkbox\" class=\"flicker\"> Flicker every "
           "second</label></div>\n";
}

// The label is plain text and is escaped here. The value and the note go in as HTML, so text taken
// from a log or a file has to be escaped before the call. An empty valueClass leaves the plain
// style, and an empty note leaves out its element.
std::string card(const std::string& label, const std::string& value,
                 const std::string& valueClass = std::string(),
                 const std::string& note = std::string()) {
    std::string html = "<div class=\"card\"><div class=\"label\">" + escapeHtml(label) +
                       "</div><div class=\"value" +
                       (valueClass.empty() ? std::string() : " " + valueClass) + "\">" + value +
                       "</div>";
    if (!note.empty()) {
        html += "<div class=\"note\">" + note + "</div>";
    }
    return html + "</div>\n";
}

// Names and values are both treated as plain text. An empty list still gives a table, without
// rows, so a caller that wants no heading over it has to test for that itself.
std::string fieldTable(const std::vector<Field>& fields) {
    std::string html = "<table>\n";
    for (const Field& field : fields) {
        html += "<tr><th>" + escapeHtml(field.name) + "</th><td>" + escapeHtml(field.value) +
                "</td></tr>\n";
    }
    return html + "</table>\n";
}

std::string inputTable(const std::vector<InputFile>& inputs) {
    std::string html =
        "<table>\n<tr><th>Role</th><th>File</th><th>Kind</th><th>Grid (voxels)</th>"
        "<th>Voxel size</th><th>Volumes</th><th>Used</th></tr>\n";
    // The two optional columns read differently when unset: a missing voxel size shows an en dash
    // for unknown, whereas a missing volumeUsed means that the whole series was used and shows
    // "all".
    for (const InputFile& input : inputs) {
        html += "<tr><td>" + escapeHtml(input.role) + "</td><td class=\"path\">" +
                escapeHtml(input.path) + "</td><td>" + escapeHtml(input.kind) + "</td><td>" +
                gridText(input.nx, input.ny, input.nz) + "</td><td>" +
                (input.voxelMm ? voxelText(*input.voxelMm) : std::string("\u2013")) +
                "</td><td class=\"number\">" + std::to_string(input.volumes) +
                "</td><td class=\"number\">" +
                (input.volumeUsed ? std::to_string(*input.volumeUsed) : std::string("all")) +
                "</td></tr>\n";
    }
    return html + "</table>\n";
}

// The title is escaped, but the subtitle is HTML that the caller has already escaped, because it
// joins several names with separators. The body carries the size of a display pixel in millimetres
// as a data attribute. The body and main elements stay open here and are closed by pageEnd, so the
// sections have to be added between the two calls.
std::string pageStart(const std::string& title, const std::string& subtitle, double pixelMm) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           escapeHtml(title) + "</title>\n<style>\n" + kPageStyle + "</style>\n</head>\n" +
           format("<body data-pixel-mm=\"%.6g\">\n<main>\n", pixelMm) + "<header><h1>" +
           escapeHtml(title) + "</h1><p>" + subtitle + "</p></header>\n";
}

// Closes what pageStart opened. The script comes after the content, so the elements it may look up
// already exist when it runs.
std::string pageEnd(const std::string& command) {
    return "<footer>Made by " + escapeHtml(command) + " on " + utcNow() +
           ". The page is self-contained: it can be kept, mailed or archived with the data."
           "</footer>\n</main>\n<script>\n" +
           kPageScript + "</script>\n</body>\n</html>\n";
}

// ---------------------------------------------------------------------------
// The map: colour bar, views alone and over an image

struct MapRange {
    // Lowest and highest finite displacement in voxels; both stay 0 when no voxel qualifies. They
    // are the true extremes and need not lie symmetrically about zero.
    double low = 0.0;
    double high = 0.0;
    // Half the width of the colour scale, which runs from -limit to +limit so that zero falls in
    // its middle. It is kept above zero even for a map of zeros.
    double limit = 1.0;
    bool inHead = false;  // taken over the head's voxels alone
};

// The map's range and scale inside the head, where it means something (an
// estimate may leave any value in the background), or over every voxel when
// no image shows a head.
MapRange rangeOf(const Volume3& map, const std::vector<const Volume3*>& images) {
    const std::vector<bool> head = headVoxels(images);
    // The size comparison guards the indexing of head in the loop below: a mask from images on
    // another grid is ignored, and the whole map is then used.
    const bool anyHead =
        std::find(head.begin(), head.end(), true) != head.end() && head.size() == map.values.size();
    MapRange range;
    range.inHead = anyHead;
    bool any = false;
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        const float v = map.values[i];
        // The first accepted value starts both ends, so the range is not stretched to include
        // zero: values of 2, 5 and 3 give 2 to 5, not 0 to 5. NaN and infinities are skipped,
        // since a single infinity would otherwise become an end of the range.
        if (std::isfinite(v) && (!anyHead || head[i])) {
            range.low = any ? std::min(range.low, static_cast<double>(v)) : v;
            range.high = any ? std::max(range.high, static_cast<double>(v)) : v;
            any = true;
        }
    }
    // headMapLimit applies its own fallback: if the map is zero throughout the head, the limit
    // comes from the whole map, although low and high still describe the head alone.
    range.limit = headMapLimit(map, images);
    return range;
}

// A row of the colour bar's grid: five labels from -limit to +limit under
// (or over) the bar's picture, then the unit.
std::string ticks(double limit, double scale, const char* unit, const std::string& idPrefix) {
    // Room for half a label beyond each end of the picture (and its border).
    std::string html =
        format("<div class=\"ticks\" style=\"width: calc(%dpx + 4.8em)\">", kColourBarWidth + 2);
    for (int i = 0; i <= 4; ++i) {
        // Runs through -1, -0.5, 0, 0.5 and 1 times the limit. With a limit of 4 voxels the labels
        // are -4, -2, 0, 2 and 4; a readout of 0.05 s gives a scale of 20, and the same positions
        // read -80 to 80 Hz.
        const double value = (i - 2) * 0.5 * limit * scale;
        // Just the two end labels get an id, formed from the prefix, so the voxel row and the Hz
        // row need different prefixes to keep ids unique on the page.
        const std::string id = i == 0   ? " id=\"" + idPrefix + "-low\""
                               : i == 4 ? " id=\"" + idPrefix + "-high\""
                                        : std::string();
        // Multiplying before dividing keeps the integer arithmetic exact: the offsets are 1, 76,
        // 151, 226 and 301. The 2.4em added below is half of the extra 4.8em of width, the room to
        // the left of the picture.
        const int offset = 1 + i * kColourBarWidth / 4;  // the picture has a border of 1
        html += format("<span%s style=\"left: calc(2.4em + %dpx)\">", id.c_str(), offset) +
                signedNumber(value, 2) + "</span>";
    }
    return html + "</div><div class=\"unit\">" + unit + "</div>";
}

std::string mapRangeText(const MapRange& range, const MapInput& input) {
    std::string text =
        signedNumber(range.low, 2) + " to " + signedNumber(range.high, 2) + " voxels";
    if (input.readoutSeconds) {
        text += " (" + signedNumber(range.low / *input.readoutSeconds, 1) + " to " +
                signedNumber(range.high / *input.readoutSeconds, 1) + " Hz)";
    }
    return range.inHead ? text + " inside the head" : text;
}

std::string colourBarHtml(const MapRange& range, const MapInput& input) {
    // Nine significant digits are enough to restore a float exactly, and the limit is either a
    // float taken from the map or 1.
    std::string html =
        format("<div class=\"bar\" id=\"colour-bar\" data-limit=\"%.9g\">", range.limit);
    html += ticks(range.limit, 1.0, "voxels", "bar");
    // Each call of ticks yields two grid cells, the labels and the unit. The picture has no unit,
    // so an empty element fills its second cell; without it the Hz labels would slide up into the
    // picture's row.
    html += imageTag(colourBar(kColourBarWidth, kColourBarHeight), "colour-bar-image",
                     "colour scale of the map") +
            "<div></div>";
    if (input.readoutSeconds) {
        html += ticks(range.limit, 1.0 / *input.readoutSeconds, "Hz", "bar-hz");
    }
    return html + "</div>\n";
}

std::string mapLegend(const MapInput& input, const std::string& ap, const std::string& pa) {
    std::string text;
    // Without a wording from the caller, the direction is spelled out from the phase-encoding
    // axis, as towards higher x or higher y. A given positiveShift replaces that phrase and must
    // therefore read on after "shifted by that many voxels".
    if (input.positiveShift.empty()) {
        const char* axis = input.peAlongX ? "x (left to right)" : "y (anterior to posterior)";
        text = std::string("Displacement along the phase-encoding axis, ") + axis +
               ": where the value is positive, the " + ap +
               " image shows the tissue shifted by that many voxels towards higher " +
               (input.peAlongX ? "x" : "y") + " and the " + pa +
               " image by as many the other way; white is no displacement.";
    } else {
        text = "Displacement along the phase-encoding axis: where the value is positive, the " +
               ap + " image shows the tissue shifted by that many voxels " + input.positiveShift +
               " and the " + pa + " image by as many the other way; white is no displacement.";
    }
    if (input.readoutSeconds) {
        text +=
            format(" Hz: voxels divided by the total readout time of %g s.", *input.readoutSeconds);
    }
    // The text is put together from plain names and escaped once as a whole, so neither ap, pa nor
    // positiveShift may be escaped beforehand.
    return "<p class=\"legend\">" + escapeHtml(text) + "</p>\n";
}

// The map section: the map alone with its scale, then over an image.
std::string mapSection(const MapInput& input, const MapRange& range, const Volume3& under,
                       const Window& underWindow, const std::string& underName,
                       const std::array<int, 3>& centre, double pixelMm,
                       const std::string& verdictNote, const std::string& ap,
                       const std::string& pa) {
    // verdictNote is inserted as HTML right after a full stop, so it comes escaped and with its
    // own leading space, or empty. The Hz and voxel figures in the hint are the true extremes,
    // while the colours below use the symmetric limit.
    std::string html = "<section id=\"map\"><h2>Displacement map</h2>\n<p class=\"hint\">Range " +
                       mapRangeText(range, input) + "." + verdictNote +
                       " A sound map is smooth, largest near air-tissue boundaries (sinuses, ear "
                       "canals) and near zero elsewhere.</p>\n";
    html += colourBarHtml(range, input);
    html += mapLegend(input, ap, pa);
    html += "<div class=\"views\">\n";
    // Only the lower of the two contour fractions is used here, for the outline of the head. With
    // a grey window of 0 to 900 it lies at 0.33 × 900 = 297.
    const std::vector<float> outline = {underWindow.low + kContourFractions[0] *
                                                              (underWindow.high - underWindow.low)};
    // The map and the image under it are sliced with the same plane, index and pixel size, so the
    // outline falls on the matching pixels of the map. Both rows use range.limit, the limit the
    // colour bar is labelled with, so one bar serves them both.
    html += viewRow("Map", "img-map", centre, [&](Plane plane, int index) {
        Picture picture = mapPicture(displaySlice(input.map, plane, index, pixelMm), range.limit);
        drawContours(picture, displaySlice(under, plane, index, pixelMm), outline, kOutlineColour);
        return picture;
    });
    html += viewRow("Over " + escapeHtml(underName), "img-overlay", centre,
                    [&](Plane plane, int index) {
                        return mapOverlay(displaySlice(input.map, plane, index, pixelMm),
                                          range.limit, displaySlice(under, plane, index, pixelMm),
                                          underWindow, kOverlayOpacity);
                    });
    return html + "</div>\n</section>\n";
}

// " " and the note on how the pictures are drawn, or nothing.
std::string orientationHint(const std::string& orientation) {
    // The leading space lets the hint be appended to a sentence without a test at the call. An
    // empty orientation adds nothing at all, not even the space.
    return orientation.empty() ? std::string() : " " + escapeHtml(orientation);
}

// Several slices per plane through the head, of both images before and
// after, each under the outline of the corrected first image's head: no
// script needed to compare them.
std::string mosaicSection(const EstimateReport& report, const Window& window,
                          const Window& correctedWindow) {
    // The tiles have their own, coarser scale than the main views, computed from the AP grid. It
    // is shared by each plane and row of the mosaic, so the outline and the picture under it
    // agree.
    const double pixelMm = displayPixelMm(report.ap, kMosaicTilePixels);
    // The level is taken from the corrected window because it is applied to the corrected first
    // image; the window of the acquired pair may differ.
    const std::vector<float> outline = {
        correctedWindow.low + kContourFractions[0] * (correctedWindow.high - correctedWindow.low)};
    const std::string& ap = report.apName;
    const std::string& pa = report.paName;
    std::string html = format(
                           "<section id=\"mosaic\"><h2>Through the brain</h2>\n<p "
                           "class=\"hint\">Up to %d slices per plane, spread evenly through "
                           "the head, of both images before and after the correction, with "
                           "the outline of the corrected ",
                           report.mosaicSlices) +
                       escapeHtml(ap) +
                       " head over each: before the correction the two images leave the "
                       "outline in opposite directions along the phase-encoding axis, after "
                       "it both should fill it." +
                       orientationHint(report.orientation) + "</p>\n";
    // Rows refer to the report's volumes and to the windows passed in instead of copying them, so
    // they are valid only while this function runs.
    struct Row {
        std::string label;
        const char* id;
        const Volume3& volume;
        const Window& window;
    };
    // The acquired pair shares one window and the corrected pair another, as in the main views.
    // The ids are fixed words, not the names from the report, so they stay usable in an element id
    // whatever the images are called.
    const Row rows[] = {{ap, "ap", report.ap, window},
                        {pa, "pa", report.pa, window},
                        {"corrected " + ap, "corrected-ap", report.correctedAp, correctedWindow},
                        {"corrected " + pa, "corrected-pa", report.correctedPa, correctedWindow}};
    for (Plane plane : kPlanes) {
        // The slices are chosen once per plane, from the corrected first image, and reused for the
        // four rows. Tiles in one column therefore show the same slice and can be compared from
        // top to bottom.
        const std::vector<int> indices =
            mosaicIndices(report.correctedAp, correctedWindow, plane, report.mosaicSlices);
        std::string list;
        for (int index : indices) {
            list += (list.empty() ? "" : ", ") + std::to_string(index);
        }
        std::string name = planeName(plane);
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        const char* axis = plane == Plane::Axial ? "z" : plane == Plane::Coronal ? "y" : "x";
        html += "<h3>" + name + " slices, " + axis + " = " + list + "</h3>\n";
        for (const Row& row : rows) {
            std::vector<Picture> tiles;
            for (int index : indices) {
                // The contour source is the corrected first image in each row; only the picture
                // underneath changes. The outline is thus a fixed reference against which the
                // displacement of the acquired images shows.
                tiles.push_back(
                    contourPicture(displaySlice(report.correctedAp, plane, index, pixelMm), outline,
                                   kMosaicOutlineColour,
                                   displaySlice(row.volume, plane, index, pixelMm), row.window));
            }
            const std::string caption = row.label + ", " + planeName(plane) + " slices";
            html +=
                "<figure>" +
                imageTag(sideBySide(tiles, kMosaicGap),
                         std::string("img-mosaic-") + planeName(plane) + "-" + row.id, caption) +
                "<figcaption>" + escapeHtml(caption) + "</figcaption></figure>\n";
        }
    }
    return html + "</section>\n";
}

// ---------------------------------------------------------------------------
// Estimate

std::string measureCell(const std::string& measure, const std::string& column,
                        const std::optional<double>& value) {
    // A value is printed only under the heading of its own measure. The other column still gets an
    // empty cell, because leaving it out would shift the columns that follow.
    if (measure != column || !value) {
        return "<td class=\"number\"></td>";
    }
    return "<td class=\"number\">" + number(*value) + "</td>";
}

std::string measureTable(const LogSummary& log) {
    std::string html =
        "<table>\n<tr><th>Stage</th><th>SSD</th><th>NCC</th><th>Smoothing \u03c3 (voxels)</th>"
        "<th>Consistency repairs</th></tr>\n";
    // Fills the two measure columns from up to two values. For a last level steered by NCC,
    // measure is NCC and other is SSD, so the NCC cell takes value and the SSD cell takes
    // otherValue. With other empty, as in the earlier stages, the second cell matches no heading
    // and stays blank.
    auto row = [&](const std::string& stage, const std::string& measure,
                   const std::optional<double>& value, const std::string& other,
                   const std::optional<double>& otherValue, const std::string& sigma,
                   const std::string& repairs) {
        html += "<tr><td>" + stage + "</td>";
        for (const char* column : {"SSD", "NCC"}) {
            const bool mine = measure == column;
            html += measureCell(mine ? measure : other, column, mine ? value : otherValue);
        }
        html += "<td class=\"number\">" + sigma + "</td><td class=\"number\">" + repairs +
                "</td></tr>\n";
    };
    // Each stage gets a row only if the log holds its figure, so the different estimates share
    // this table without a switch between them. The order of these tests is the order of the rows.
    if (log.originalSsd) {
        row("As acquired", "SSD", log.originalSsd, "", std::nullopt, "", "");
    }
    if (log.columnWiseSsd) {
        row("Column-wise estimate", "SSD", log.columnWiseSsd, "", std::nullopt, "", "");
    }
    if (log.transportSsd) {
        row("Transport estimate", "SSD", log.transportSsd, "", std::nullopt, "", "");
    }
    // The first three rows are in SSD whatever steered the estimate. From here on the figures are
    // in the steering measure, so this one may land in the NCC column.
    if (log.smoothed) {
        row("Smoothed first estimate", log.measure, log.smoothed, "", std::nullopt, "", "");
    }
    for (std::size_t i = 0; i < log.levels.size(); ++i) {
        const LevelFigures& level = log.levels[i];
        // The other measure belongs to the final images, so it goes into the last level's row and
        // no earlier one. Levels are numbered from 1.
        const bool last = i + 1 == log.levels.size();
        row(format("Level %zu", i + 1), log.measure, level.after,
            last ? log.otherMeasure : std::string(), last ? log.otherAfter : std::nullopt,
            number(level.sigma, 3), std::to_string(level.repairs));
    }
    html += "</table>\n";
    // An empty measure means that no measure steered levels, and the transport SSD then tells the
    // two such estimates apart. This test has to come before the plain empty one, which would
    // otherwise claim the transport case as well.
    if (log.measure.empty() && log.transportSsd) {
        html +=
            "<p class=\"hint\">The transport estimate reports the SSD before and after its "
            "final map; it has no levels. The SSD is the mean squared difference of the whole "
            "images.</p>\n";
    } else if (log.measure.empty()) {
        html +=
            "<p class=\"hint\">The fast estimate reports the SSD before and after its "
            "column-wise fit, before the map's final smoothing; it has no levels and no "
            "inverse-consistency check.</p>\n";
    } else {
        html += "<p class=\"hint\">" + log.measure + " steered the estimate (" +
                (log.measure == "SSD" ? "lower is better" : "higher is better") +
                "); the last level's " + log.otherMeasure +
                " is the other measure of the final images. The SSD is the mean squared "
                "difference of the whole images.</p>\n";
    }
    return html;
}

// Finds the SSD that the summary sets against the original one. Without a steering measure it is
// the transport figure if there is one, else the column-wise one. When SSD steered, it is the last
// level's result, or the smoothed first estimate if there were no levels. Otherwise SSD is the
// other measure, logged for the final images. The result is empty when the log lacks the figure,
// and the caller then drops the card.
std::optional<double> finalSsd(const LogSummary& log) {
    if (log.measure.empty()) {
        return log.transportSsd ? log.transportSsd : log.columnWiseSsd;
    }
    if (log.measure == "SSD") {
        return log.levels.empty() ? log.smoothed : log.levels.back().after;
    }
    return log.otherAfter;
}

std::string verdictCard(const LogSummary& log) {
    // A missing verdict is shown as not checked, without a colour class, so that it is not
    // mistaken for a pass or a failure.
    if (!log.verdict) {
        return card("Inverse consistency", "not checked", "",
                    "the fast estimate has no such check");
    }
    const bool passed = *log.verdict == "PASSED";
    // "FAILED (why)": the map or the pair's figures are not usable at all.
    if (log.verdict->rfind("FAILED", 0) == 0) {
        return card("Inverse consistency", escapeHtml(*log.verdict), "bad",
                    "the estimate cannot be trusted");
    }
    return card("Inverse consistency", escapeHtml(*log.verdict), passed ? "good" : "warn",
                passed ? "no fold in the map" : "the map folds somewhere");
}

}  // namespace

// Gives one flag per voxel of the first image. A voxel counts as head if at least one of the
// images exceeds the threshold there, so tissue that distortion has moved in one image is still
// covered by the union. No images give an empty mask, which callers recognise by its size.
std::vector<bool> headVoxels(const std::vector<const Volume3*>& images) {
    if (images.empty()) {
        return {};
    }
    // A quarter of the upper end of the images' joint window: an upper end of 800 gives a
    // threshold of 200. The joint window means one threshold for all the images.
    const float threshold = 0.25f * robustWindow(images).high;
    std::vector<bool> head(images.front()->values.size(), false);
    for (const Volume3* image : images) {
        // The second bound keeps an image shorter than the first from being read past its end. A
        // NaN sample compares false and so never marks a voxel.
        for (std::size_t i = 0; i < head.size() && i < image->values.size(); ++i) {
            head[i] = head[i] || image->values[i] > threshold;
        }
    }
    return head;
}

// Uses the largest absolute displacement inside the head, so that wild background values do not
// wash out the colours where they matter. It falls back to mapLimit when the mask does not fit the
// map, when no voxel is in the head, or when the map is zero or not finite throughout it.
double headMapLimit(const Volume3& map, const std::vector<const Volume3*>& images) {
    const std::vector<bool> head = headVoxels(images);
    double limit = 0.0;
    if (head.size() == map.values.size()) {
        for (std::size_t i = 0; i < head.size(); ++i) {
            if (head[i] && std::isfinite(map.values[i])) {
                limit = std::max(limit, static_cast<double>(std::abs(map.values[i])));
            }
        }
    }
    return limit > 0.0 ? limit : mapLimit(map);
}

// The largest absolute finite value: -3.5, 2 and NaN give 3.5. A map without a finite value other
// than zero gives 1, so that the scale keeps a width above zero.
double mapLimit(const Volume3& map) {
    double limit = 0.0;
    for (float v : map.values) {
        if (std::isfinite(v)) {
            limit = std::max(limit, static_cast<double>(std::abs(v)));
        }
    }
    return limit > 0.0 ? limit : 1.0;
}

std::string renderEstimateReport(const EstimateReport& report) {
    // These checks come first because one slice centre and one pixel size are used for these
    // volumes below. AP is the common partner, so four comparisons tie five volumes to the same
    // grid.
    requireSameGrid(report.ap, report.pa, "AP and PA");
    requireSameGrid(report.ap, report.correctedAp, "AP and corrected AP");
    requireSameGrid(report.ap, report.correctedPa, "AP and corrected PA");
    requireSameGrid(report.ap, report.map.map, "AP and the map");
    const LogSummary& log = report.figures;
    // Each pair shares one window, so a change of brightness on switching comes from the images
    // and not from their scaling. Before and after have separate windows, so grey levels are not
    // strictly comparable between those two rows.
    const Window window = robustWindow({&report.ap, &report.pa});
    const Window correctedWindow = robustWindow({&report.correctedAp, &report.correctedPa});
    // Chosen once and used for the main views, the map and the contours, so that a feature can be
    // followed from section to section. The mosaic picks its own slices.
    const std::array<int, 3> centre =
        sliceCentre(report.correctedAp, correctedWindow, &report.map.map);
    const double pixelMm = displayPixelMm(report.ap, kLargestViewPixels);

    std::string names;
    for (const InputFile& input : report.inputs) {
        // Escaped while joining, because pageStart inserts the subtitle as HTML.
        names += (names.empty() ? "" : " and ") + escapeHtml(input.path);
    }
    const std::string& ap = report.apName;
    const std::string& pa = report.paName;
    const std::string pair = ap + "/" + pa;
    std::string html = pageStart("Distortion correction report",
                                 escapeHtml(report.command) + " \u00b7 " + names, pixelMm);

    // Summary
    const MapRange range = rangeOf(report.map.map, {&report.ap, &report.pa});
    html += "<section id=\"summary\"><div class=\"cards\">\n";
    html += verdictCard(log);
    html += card("Map range", mapRangeText(range, report.map));
    const std::optional<double> ssdAfter = finalSsd(log);
    // The card needs both ends of the comparison; with one figure missing it is left out.
    if (log.originalSsd && ssdAfter) {
        html += card(pair + " mean squared difference",
                     number(*log.originalSsd) + " \u2192 " + number(*ssdAfter), "",
                     "as acquired \u2192 after the estimate");
    }
    // Shown only when NCC steered the estimate, since smoothed and the level figures are then
    // correlations. The test for empty levels has to precede back(), which is undefined on an
    // empty vector. The starting figure is the smoothed first estimate, not the images as
    // acquired.
    if (log.measure == "NCC" && log.smoothed && !log.levels.empty() && log.levels.back().after) {
        html += card(pair + " correlation (NCC)",
                     number(*log.smoothed) + " \u2192 " + number(*log.levels.back().after), "",
                     "first estimate \u2192 final");
    }
    // The first field alone goes on the card, so its position in the list matters; the full list
    // follows under the figures.
    if (!report.truth.empty()) {
        const Field& first = report.truth.front();
        html += card(first.name, escapeHtml(first.value), "", "against the true map");
    }
    // disagreement is a fraction and is shown as a percentage: 0.034 becomes 3.4 %.
    if (report.agreement) {
        const AgreementSummary& agreement = *report.agreement;
        html += card(
            "Agreement of the corrected pair",
            format("NCC %.4f, %.1f %% disagreeing", agreement.ncc, 100.0 * agreement.disagreement),
            agreement.reliable ? "good" : "bad",
            agreement.reliable ? "over the head" : "unreliable: " + escapeHtml(agreement.reason));
    }
    if (report.motion) {
        const MotionSummary& motion = *report.motion;
        html +=
            card("Head motion of " + pa,
                 format("%.2f %.2f %.2f mm, %.2f %.2f %.2f\u00b0", motion.translationMm[0],
                        motion.translationMm[1], motion.translationMm[2], motion.rotationDegrees[0],
                        motion.rotationDegrees[1], motion.rotationDegrees[2]),
                 "", "translation along x, y, z; rotation about x, y, z, relative to " + ap);
    }
    html += "</div>";
    // Repeats the warning below the cards in a full sentence, so that it is seen even by a reader
    // who skims over the figures.
    if (report.agreement && !report.agreement->reliable) {
        html += "<p class=\"bad\">The voxel displacement map is unreliable: " +
                escapeHtml(report.agreement->reason) + "</p>";
    }
    html += "</section>\n";

    // AP and PA before and after
    html += "<section class=\"toggle\" id=\"pair\"><h2>" + escapeHtml(ap) + " and " +
            escapeHtml(pa) +
            ", before and after the correction</h2>\n<p class=\"hint\">Switch between the "
            "two (button, a click on a picture, or flicker): before the correction the brain "
            "moves along the phase-encoding axis, after it the two should hold still. Residual "
            "movement shows where the map is wrong. Grey levels from the 0.5th to the 99.5th "
            "percentile." +
            orientationHint(report.orientation) + "</p>\n";
    html += toggleControls(ap, pa);
    html += "<div class=\"views\">\n";
    // Inside this lambda pa is the flag that picks the second image and hides the name string of
    // the outer scope. It is called while the row is being built, so capturing local variables by
    // reference is sound.
    html +=
        toggleRow("Before", ap, pa, "img-before-ap", "img-before-pa", centre,
                  [&](Plane plane, int index, bool pa) {
                      return greyPicture(
                          displaySlice(pa ? report.pa : report.ap, plane, index, pixelMm), window);
                  });
    html += toggleRow(
        "After", "corrected " + ap, "corrected " + pa, "img-after-ap", "img-after-pa", centre,
        [&](Plane plane, int index, bool pa) {
            return greyPicture(
                displaySlice(pa ? report.correctedPa : report.correctedAp, plane, index, pixelMm),
                correctedWindow);
        });
    // A volume with nx of 0 stands for one that was not supplied, so the row appears only when
    // both the motion and the moved image are there. AP is the same corrected image as in the row
    // above, in the same window, so the two rows differ in PA alone.
    if (report.motion && report.movedCorrectedPa.nx > 0) {
        // The corrected PA as the motion brings it onto the AP grid: with the
        // motion corrected too, the two should hold still.
        html += toggleRow(
            "After, motion corrected", "corrected " + ap, "corrected " + pa + ", moved",
            "img-moved-ap", "img-moved-pa", centre, [&](Plane plane, int index, bool pa) {
                return greyPicture(displaySlice(pa ? report.movedCorrectedPa : report.correctedAp,
                                                plane, index, pixelMm),
                                   correctedWindow);
            });
    }
    html += "</div>\n</section>\n";

    // The map
    const std::string verdictNote =
        log.verdict ? " Inverse-consistency check: " + escapeHtml(*log.verdict) + "." : "";
    html += mapSection(report.map, range, report.correctedAp, correctedWindow, "corrected " + ap,
                       centre, pixelMm, verdictNote, ap, pa);

    // A count of 0 or less leaves the section out.
    if (report.mosaicSlices > 0) {
        html += mosaicSection(report, window, correctedWindow);
    }

    // Contours
    auto levelsOf = [](const Window& w) {
        std::vector<float> levels;
        for (float fraction : kContourFractions) {
            levels.push_back(w.low + fraction * (w.high - w.low));
        }
        return levels;
    };
    html += "<section id=\"contours\"><h2>Contour check</h2>\n<p class=\"hint\">Edges of " +
            escapeHtml(ap) + " (at a third and two thirds of the grey range) drawn over " +
            escapeHtml(pa) + ". After a good correction they follow the " + escapeHtml(pa) +
            " image's own boundaries.</p>\n<div class=\"views\">\n";
    // Contours and picture come from different images at the same slice: the edges of the first
    // are drawn over the second. The shared window makes the levels mean the same grey in both,
    // before the correction here and after it in the next row.
    html += viewRow(escapeHtml(ap) + " edges over " + escapeHtml(pa), "img-contours-before", centre,
                    [&](Plane plane, int index) {
                        return contourPicture(
                            displaySlice(report.ap, plane, index, pixelMm), levelsOf(window),
                            kContourColour, displaySlice(report.pa, plane, index, pixelMm), window);
                    });
    html +=
        viewRow("Corrected " + escapeHtml(ap) + " edges over corrected " + escapeHtml(pa),
                "img-contours-after", centre, [&](Plane plane, int index) {
                    return contourPicture(displaySlice(report.correctedAp, plane, index, pixelMm),
                                          levelsOf(correctedWindow), kContourColour,
                                          displaySlice(report.correctedPa, plane, index, pixelMm),
                                          correctedWindow);
                });
    html += "</div>\n</section>\n";

    // Figures
    html +=
        "<section id=\"numbers\"><h2>Figures</h2>\n<h3>The measure at each stage (from "
        "the log)</h3>\n";
    html += measureTable(log);
    if (!report.truth.empty()) {
        html += "<h3>Error against the true map</h3>\n" + fieldTable(report.truth);
    }
    // The report is const, so the timing list is copied before the log's processor time is added
    // as a last row.
    std::vector<Field> timing = report.timing;
    if (log.processorSeconds) {
        timing.push_back({"Processor time of the local optimisation (from the log)",
                          seconds(*log.processorSeconds)});
    }
    html += "<h3>Time</h3>\n" + fieldTable(timing);
    html += "<h3>Parameters</h3>\n" + fieldTable(report.parameters);
    html += "<h3>Inputs</h3>\n" + inputTable(report.inputs);
    html += "</section>\n";
    return html + pageEnd(report.command);
}

std::string renderApplyReport(const ApplyReport& report) {
    // The reference volume below is taken from the first series, so that series must have at least
    // one sample; front() on an empty vector is undefined.
    if (report.series.empty() || report.series.front().samples.empty()) {
        throw std::invalid_argument("the report of an apply needs a corrected volume");
    }
    // With each sample on the map's grid, one centre and one pixel size computed from the
    // reference hold for every series on the page.
    for (const SeriesInput& series : report.series) {
        for (const SeriesSample& sample : series.samples) {
            requireSameGrid(report.map.map, sample.before, "the map and a series");
            requireSameGrid(report.map.map, sample.after, "the map and a corrected series");
        }
    }
    const SeriesInput& first = report.series.front();
    // The middle sample after correction stands for the data: index 2 of five samples, 1 of two, 0
    // of one. It refers into the report and is not a copy. The scale, the slice centre, the head
    // mask and the image under the map are all derived from it.
    const Volume3& reference = first.samples[first.samples.size() / 2].after;
    const double pixelMm = displayPixelMm(reference, kLargestViewPixels);
    const Window referenceWindow = robustWindow({&reference});
    const std::array<int, 3> centre = sliceCentre(reference, referenceWindow, &report.map.map);

    std::string names;
    for (const SeriesInput& series : report.series) {
        names += (names.empty() ? "" : ", ") + escapeHtml(series.name);
    }
    std::string html = pageStart("Distortion correction report",
                                 escapeHtml(report.command) + " \u00b7 " + names, pixelMm);
    const MapRange range = rangeOf(report.map.map, {&reference});
    html += "<section id=\"summary\"><div class=\"cards\">\n";
    html += card("Map range", mapRangeText(range, report.map));
    html += card("Series corrected", std::to_string(report.series.size()));
    // As with the truth fields, the first entry is the one on the card, and an empty list simply
    // gives no card.
    if (!report.timing.empty()) {
        html += card(report.timing.front().name, escapeHtml(report.timing.front().value));
    }
    html += "</div></section>\n";

    // Strips the directories: run/b0.nii becomes b0.nii. Without a slash find_last_of returns
    // npos, and adding 1 wraps it to 0, so the whole name is kept.
    const std::string firstName = first.name.substr(first.name.find_last_of('/') + 1);
    // An apply has no consistency verdict, so the place for the verdict's note carries the
    // orientation hint, which has the same form: escaped, with a leading space, or empty.
    html += mapSection(report.map, range, reference, referenceWindow, firstName + " corrected",
                       centre, pixelMm, orientationHint(report.orientation), report.forwardName,
                       report.reverseName);

    int sectionNumber = 0;
    for (const SeriesInput& series : report.series) {
        // One window is computed over the samples of the series, before and after together, so
        // grey levels can be compared across its rows as well as between the two states. Each
        // series has its own window, since series may differ widely in intensity.
        std::vector<const Volume3*> all;
        for (const SeriesSample& sample : series.samples) {
            all.push_back(&sample.before);
            all.push_back(&sample.after);
        }
        const Window window = robustWindow(all);
        // The counter is raised here, before the picture ids below use it, so section and pictures
        // carry the same number, starting from 1.
        html += format("<section class=\"toggle\" id=\"series-%d\">", ++sectionNumber) + "<h2>" +
                escapeHtml(series.name) + ", before and after the correction</h2>\n" +
                "<p class=\"hint\">Switch between the series as acquired and as corrected "
                "(button, a click on a picture, or flicker); each row is one volume.</p>\n";
        html += toggleControls("before", "after");
        html += "<div class=\"views\">\n";
        for (const SeriesSample& sample : series.samples) {
            // Section number and volume number together keep the ids apart between series; volume
            // 3 of the first series gives img-series-1-volume-3, to which the state and the plane
            // are added. Within one series the volume numbers have to differ for the ids to be
            // unique.
            const std::string prefix =
                format("img-series-%d-volume-%d", sectionNumber, sample.volume);
            html += toggleRow(
                format("Volume %d", sample.volume), "before", "after", prefix + "-before",
                prefix + "-after", centre, [&](Plane plane, int index, bool after) {
                    return greyPicture(
                        displaySlice(after ? sample.after : sample.before, plane, index, pixelMm),
                        window);
                });
        }
        html += "</div>\n</section>\n";
    }

    html += "<section id=\"numbers\"><h2>Figures</h2>\n";
    html += "<h3>Time</h3>\n" + fieldTable(report.timing);
    html += "<h3>Parameters</h3>\n" + fieldTable(report.parameters);
    html += "<h3>Inputs</h3>\n" + inputTable(report.inputs);
    html += "</section>\n";
    return html + pageEnd(report.command);
}

}  // namespace report
