// The participant's page and the group's table and page; see bids_pages.h.
#include "bids_pages.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "html.h"

namespace pendra {
namespace {

using report::escapeHtml;

// Formats with a fixed number of decimals, so 12.34 with decimals 1 gives "12.3". An empty
// optional gives a word instead of a number, so a figure that was never measured cannot be read as
// a zero.
std::string figure(const std::optional<double>& value, int decimals) {
    if (!value) {
        return "n/a";
    }
    // The buffer's size bounds the write: a number longer than 63 characters would be cut short,
    // not run past the end.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Three outcomes: the outer test asks whether there is a verdict at all, the inner one what it is.
// Testing the optional alone would turn a verdict of false into "yes". estimateField leaves it
// unset when the estimate gave no reliability.
std::string reliability(const std::optional<bool>& reliable) {
    return reliable ? (*reliable ? "yes" : "no") : "n/a";
}

// Goes into the style element of both pages as it stands, without escaping, so the pages need no
// stylesheet file beside them. A table wider than its section scrolls inside it because of
// overflow-x.
const char* kStyle = R"(
body { margin: 0; background: #f3f4f6; color: #1d2330;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 1160px; margin: 0 auto; padding: 20px 24px 40px; }
section { background: #fff; border: 1px solid #d9dde3; border-radius: 8px;
  padding: 14px 18px 18px; margin: 16px 0; overflow-x: auto; }
h1 { font-size: 26px; margin: 6px 0 2px; }
h2 { font-size: 19px; margin: 0 0 4px; }
h3 { font-size: 15px; margin: 12px 0 2px; }
figure { margin: 6px 0 12px; }
img.thumbnail { width: 320px; }
p.hint { color: #5b6472; margin: 0 0 10px; max-width: 62em; }
table { border-collapse: collapse; margin: 6px 0 14px; font-size: 14px; }
th, td { text-align: left; padding: 4px 12px 4px 0; border-bottom: 1px solid #d9dde3;
  vertical-align: top; }
th { color: #5b6472; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
img { display: block; max-width: 100%; height: auto; background: #000; }
code { overflow-wrap: anywhere; }
)";

// Opens html, body and main, which pageEnd closes, so a page needs both. The title is taken as
// plain text and escaped here for its two places; a caller that escaped it first would show the
// entities to the reader.
std::string pageStart(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           escapeHtml(title) + "</title>\n<style>" + kStyle +
           "</style>\n</head>\n<body>\n<main>\n<h1>" + escapeHtml(title) + "</h1>\n";
}

// Must be appended last, after every section is closed. Takes the command as plain text and
// escapes it.
std::string pageEnd(const std::string& command) {
    return "<footer><p class=\"hint\">Made by " + escapeHtml(command) +
           ".</p></footer>\n</main>\n</body>\n</html>\n";
}

// The heading form, with a space: "sub-01 ses-1", or "sub-01" without a session. File names join
// the same parts with "_" instead. The result is not escaped yet.
std::string sessionName(const SessionRecord& record) {
    return "sub-" + record.participant + (record.session ? " ses-" + *record.session : "");
}

// A file name from OUTPUT_DIR as the page beside sub-01/ links it.
std::string link(const std::string& relative, const std::string& text) {
    // Both arguments are escaped here, so callers pass them plain.
    return "<a href=\"" + escapeHtml(relative) + "\">" + escapeHtml(text) + "</a>";
}

// Drops the folders and keeps the whole extension: "sub-01/func/sub-01_task-rest_bold.nii.gz"
// becomes "sub-01_task-rest_bold.nii.gz".
std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

// Takes the records of any number of participants and keeps the matching ones, in the order given,
// one section per session. With no match the page still has its heading and footer, but no
// section.
std::string participantPage(const std::string& participant,
                            const std::vector<SessionRecord>& records, const std::string& command) {
    std::string html = pageStart("Distortion correction of sub-" + participant);
    html +=
        "<p class=\"hint\">Slices are drawn from each image's voxel-to-world transform: "
        "anterior up and the subject's left on the left (neurological convention).</p>\n";
    for (const SessionRecord& record : records) {
        if (record.participant != participant) {
            continue;
        }
        html += "<section><h2>" + escapeHtml(sessionName(record)) + "</h2>\n";
        for (const FieldFigures& field : record.fields) {
            // The record holds no picture paths, so they are rebuilt here: participant 01, session
            // 1 and label X give "sub-01_ses-1_fmapid-X". This has to stay in step with
            // fieldmapFigurePath and fieldReportPath, under which the session stored the files, or
            // the picture and the link below break.
            const std::string prefix = "sub-" + record.participant +
                                       (record.session ? "_ses-" + *record.session : "") +
                                       "_fmapid-" + fieldLabel(field.identifier);
            const std::string figures = "sub-" + record.participant + "/figures/";
            html += "<h3>Field map " + escapeHtml(field.identifier) + "</h3>\n";
            html += "<p class=\"hint\">Estimated from " + escapeHtml(fileName(field.first)) +
                    " (PhaseEncodingDirection " + escapeHtml(field.firstEncoding) + ") and " +
                    escapeHtml(fileName(field.second)) + " (" + escapeHtml(field.secondEncoding) +
                    "), found by " + escapeHtml(field.source) + ".</p>\n";
            // estimateField leaves the range and the NCC unset together when no voxel of the head
            // has a finite field value. Motion is unset when the estimate returned none, so its
            // unit is added only beside a number.
            html += "<table>\n<tr><th>Field range inside the head</th><td>" +
                    figure(field.fieldLowHz, 1) + " to " + figure(field.fieldHighHz, 1) +
                    " Hz</td></tr>\n<tr><th>Correlation of the corrected pair (NCC)</th><td>" +
                    figure(field.finalNcc, 4) +
                    "</td></tr>\n<tr><th>Motion between the pair</th><td>" +
                    figure(field.motion, 2) + (field.motion ? " mm" : "") +
                    "</td></tr>\n<tr><th>Reliable</th><td>" + reliability(field.reliable) +
                    "</td></tr>\n</table>\n";
            html += "<figure><img src=\"" +
                    escapeHtml(figures + prefix + "_desc-pepolar_fieldmap.png") +
                    "\" alt=\"Field map " + escapeHtml(field.identifier) +
                    "\"><figcaption class=\"hint\">The field over " +
                    escapeHtml(fileName(field.first)) +
                    ", axial slices through the head: red positive, blue negative (up to the "
                    "largest magnitude), the head's outline in blue.</figcaption></figure>\n";
            html += "<p>" +
                    link(figures + prefix + "_desc-sdc_report.html",
                         "The full report of this estimate") +
                    " (both images before and after, the map in voxels and Hz, contours, the "
                    "figures of each stage).</p>\n";
            // estimateField lists a series only after its picture and corrected image are staged,
            // so each entry here had a picture made for it.
            for (const std::string& series : field.corrected) {
                std::filesystem::path picture(series);
                std::string name = picture.filename().string();
                // Cuts at the first dot because ".nii.gz" has two:
                // "sub-01_task-rest_desc-sdc_bold.nii.gz" gives
                // "sub-01_task-rest_desc-sdc_bold.png". Removing only the last extension would
                // leave ".nii" in the name. The result must match correctedFigurePath.
                name = name.substr(0, name.find('.')) + ".png";
                html += "<h3>" + escapeHtml(fileName(series)) + "</h3>\n";
                html += "<figure><img src=\"" + escapeHtml(figures + name) + "\" alt=\"" +
                        escapeHtml(fileName(series)) +
                        " before and after\"><figcaption class=\"hint\">Its middle volume as "
                        "acquired (upper row) and corrected (lower row), under the outline of "
                        "the corrected head.</figcaption></figure>\n";
            }
        }
        // The notes are the plan's own plus the reasons estimateField adds for unreliable field
        // maps. Without any, the heading is left out too.
        if (!record.notes.empty()) {
            html += "<h3>Notes</h3>\n<ul>\n";
            for (const std::string& note : record.notes) {
                html += "<li>" + escapeHtml(note) + "</li>\n";
            }
            html += "</ul>\n";
        }
        html += "</section>\n";
    }
    return html + pageEnd(command);
}

// The cells of a row must follow the order of the header. Text goes in without quoting or
// escaping, so it must hold no tab or line feed. A session without field maps adds no row, and no
// records at all give the header alone.
std::string groupTable(const std::vector<SessionRecord>& records) {
    std::string table =
        "participant_id\tsession_id\tfmapid\tfound_by\tfield_low_hz\tfield_high_hz\tfinal_ncc\t"
        "motion_mm\treliable\tcorrected\n";
    for (const SessionRecord& record : records) {
        for (const FieldFigures& field : record.fields) {
            // Keeps more decimals than the pages for the range and the motion: a motion of 0.1234
            // mm is 0.123 here and 0.12 there. A missing session is written "n/a" so that the
            // column is never blank, while the group page leaves its cell empty.
            table += "sub-" + record.participant + "\t" +
                     (record.session ? "ses-" + *record.session : std::string("n/a")) + "\t" +
                     fieldLabel(field.identifier) + "\t" + field.source + "\t" +
                     figure(field.fieldLowHz, 2) + "\t" + figure(field.fieldHighHz, 2) + "\t" +
                     figure(field.finalNcc, 4) + "\t" + figure(field.motion, 3) + "\t" +
                     reliability(field.reliable) + "\t" + std::to_string(field.corrected.size()) +
                     "\n";
        }
    }
    return table;
}

// Walks the records as groupTable does, so rows come in the same order in both. Links and pictures
// are relative paths, so the page works only from the top of OUTPUT_DIR.
std::string groupPage(const std::vector<SessionRecord>& records, const std::string& command) {
    std::string html = pageStart("Distortion correction of the group");
    html +=
        "<section><p class=\"hint\">One row per field map; the same figures are in "
        "group_qc.tsv. The field's range is taken inside the head, and the final NCC is the "
        "correlation of the pair once corrected, inside the "
        "head.</p>\n<table>\n<tr><th>Participant</th><th>Session</th><th>Field "
        "map</th><th>Found by</th><th>Field range in the head (Hz)</th><th>Final "
        "NCC</th><th>Motion "
        "(mm)</th><th>Reliable</th><th>Series corrected</th><th>The field over its "
        "image</th></tr>\n";
    for (const SessionRecord& record : records) {
        for (const FieldFigures& field : record.fields) {
            // The thumbnail is the participant page's own field picture, narrowed by the
            // img.thumbnail style, so no smaller file is made. Its path is built as plain text and
            // escaped once as a whole, and has to match fieldmapFigurePath just as on the
            // participant page.
            html += "<tr><td>" +
                    link(participantReportPath(record.participant), "sub-" + record.participant) +
                    "</td><td>" + escapeHtml(record.session ? "ses-" + *record.session : "") +
                    "</td><td>" + escapeHtml(field.identifier) + "</td><td>" +
                    escapeHtml(field.source) + "</td><td class=\"number\">" +
                    figure(field.fieldLowHz, 1) + " to " + figure(field.fieldHighHz, 1) +
                    "</td><td class=\"number\">" + figure(field.finalNcc, 4) +
                    "</td><td class=\"number\">" + figure(field.motion, 2) + "</td><td>" +
                    reliability(field.reliable) + "</td><td class=\"number\">" +
                    std::to_string(field.corrected.size()) +
                    "</td><td><img class=\"thumbnail\" src=\"" +
                    escapeHtml("sub-" + record.participant + "/figures/sub-" + record.participant +
                               (record.session ? "_ses-" + *record.session : "") + "_fmapid-" +
                               fieldLabel(field.identifier) + "_desc-pepolar_fieldmap.png") +
                    "\" alt=\"Field map " + escapeHtml(field.identifier) + " of sub-" +
                    escapeHtml(record.participant) + "\"></td></tr>\n";
        }
    }
    html += "</table>\n</section>\n";
    return html + pageEnd(command);
}

}  // namespace pendra
