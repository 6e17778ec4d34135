// The report page's fixed parts, kept in files of their own beside the code
// (report_page.css, report_page.js) and embedded into the library at build
// time, so that every page stays one self-contained file.
#pragma once

namespace report {

// The page's style sheet.
extern const char kPageStyle[];

// Each .toggle section switches between its "a" and "b" pictures on a click
// of the button or of a picture, and every second while flicker is on.
extern const char kPageScript[];

}  // namespace report
