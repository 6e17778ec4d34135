// What an FMR or DMR project says when its header cannot give its data:
// an empty, garbage or directory header is named in the message, which
// would otherwise name only the derived ".stc" or ".dwi".
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mydmr.h"
#include "myfmr.h"
#include "project_test_files.h"

namespace {

// Loads header and data, and turns the outcome into one string to compare. The project itself is
// discarded; what matters is which exception its constructor throws. Any type other than
// OpenFileError gets a prefix, so the right words in the wrong type still fail the comparison.
std::string messageOnLoading(const std::string& path) {
    try {
        // The length test comes first because size() - 4 is unsigned and would wrap around for a
        // shorter path, making compare throw std::out_of_range.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".dmr") == 0) {
            DMR project(path, true);
        } else {
            FMR project(path, true);
        }
    } catch (const OpenFileError& error) {
        // This handler has to stay ahead of the std::exception one, which would otherwise catch
        // OpenFileError too and add the prefix.
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not an OpenFileError: ") + error.what();
    }
    return "no exception";
}

TEST(ProjectHeaderMessages, NameTheHeaderWhenItGivesNoUsablePrefix) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::string expected;  // @ stands for the scratch directory
    };
    // The length is given explicitly: 17 takes in the sixteen characters and the literal's
    // terminating null, so the header also contains a zero byte.
    const std::string garbage("\x7f\x01 binary \xff junk", 17);
    // With no prefix the derived name is just the extension, as in @/.stc, and the header is added
    // in brackets. The named cases have a prefix but no data file, so the bracket must be absent
    // there.
    const Case cases[] = {
        {"empty.fmr", [](const std::string& p) { writeFile(p, ""); },
         "Failed opening STC for reading: @/.stc (the header @/empty.fmr has no usable Prefix)"},
        {"garbage.fmr", [&](const std::string& p) { writeFile(p, garbage); },
         "Failed opening STC for reading: @/.stc (the header @/garbage.fmr has no usable Prefix)"},
        {"quoted.fmr", [](const std::string& p) { writeFile(p, "NrOfVolumes: 1\nPrefix: \"\"\n"); },
         "Failed opening STC for reading: @/.stc (the header @/quoted.fmr has no usable Prefix)"},
        {"folder.fmr", [](const std::string& p) { std::filesystem::create_directory(p); },
         "Failed opening for reading: @/folder.fmr (a directory)"},
        {"named.fmr", [](const std::string& p) { writeFile(p, "Prefix: \"run\"\n"); },
         "Failed opening STC for reading: @/run.stc"},
        {"empty.dmr", [](const std::string& p) { writeFile(p, ""); },
         "Failed opening for reading: @/.dwi (the header @/empty.dmr has no usable Prefix)"},
        {"garbage.dmr", [&](const std::string& p) { writeFile(p, garbage); },
         "Failed opening for reading: @/.dwi (the header @/garbage.dmr has no usable Prefix)"},
        {"folder.dmr", [](const std::string& p) { std::filesystem::create_directory(p); },
         "Failed opening for reading: @/folder.dmr (a directory)"},
        {"named.dmr", [](const std::string& p) { writeFile(p, "Prefix: \"dwi\"\n"); },
         "Failed opening for reading: @/dwi.dwi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps a file made by one from being found by the next.
        ScratchDirectory dir;
        c.make(dir / c.name);
        std::string expected = c.expected;
        // Messages that name both the derived file and the header hold two @ signs, so one
        // replacement would not be enough.
        for (std::size_t at = expected.find('@'); at != std::string::npos;
             at = expected.find('@', at)) {
            expected.replace(at, 1, dir.path().string());
        }
        EXPECT_EQ(messageOnLoading(dir / c.name), expected);
    }
}

}  // namespace
