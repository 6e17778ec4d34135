// The estimate report of a BIDS-ordered NIfTI pair, loaded in headless
// Chromium, in both input orders: each image is named by its file and its
// phase-encoding direction and shows that file (the same picture under the
// same name whichever order the pair was given in), the inputs table gives
// the true volume counts and the volume used, no temporary file is named,
// the axial views follow the image's transform (anterior up: the same data
// under a transform whose j axis points the other way is drawn upside
// down), and the mosaic's pictures need no script to be seen.
//
// Usage: report_labels_check PENDRA SCRATCH
// Exit status: 0 the pages are right, 1 they are not, 77 Chromium is not
// installed (the test is skipped).
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base64_text.h"
#include "bids_fixture.h"
#include "headless_chromium.h"
#include "png_codec.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;

class Problems {
  public:
    void add(const std::string& problem) {
        std::cerr << "report labels: " << problem << '\n';
        ++count_;
    }
    int count() const { return count_; }

  private:
    int count_ = 0;
};

struct Image {
    std::string alt, src, tag;
};

// Every img of the rendered DOM with an id, by id.
std::map<std::string, Image> imagesOf(const std::string& dom) {
    std::map<std::string, Image> images;
    const auto attribute = [](const std::string& tag, const std::string& name) {
        const std::string key = " " + name + "=\"";
        const auto start = tag.find(key);
        if (start == std::string::npos) {
            return std::string();
        }
        const auto end = tag.find('"', start + key.size());
        return tag.substr(start + key.size(), end - start - key.size());
    };
    for (auto start = dom.find("<img"); start != std::string::npos;
         start = dom.find("<img", start + 1)) {
        const std::string tag = dom.substr(start, dom.find('>', start) - start + 1);
        const std::string id = attribute(tag, "id");
        if (!id.empty()) {
            images[id] = {attribute(tag, "alt"), attribute(tag, "src"), tag};
        }
    }
    return images;
}

report::Picture pictureOf(const Image& image) {
    const std::string prefix = "data:image/png;base64,";
    return report::decodePng(test_support::decodeBase64(image.src.substr(prefix.size())));
}

// Whether b is a upside down, within a grey level.
bool upsideDown(const report::Picture& a, const report::Picture& b) {
    if (a.width != b.width || a.height != b.height) {
        return false;
    }
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (std::abs(a.pixel(x, y)[0] - b.pixel(x, a.height - 1 - y)[0]) > 1) {
                return false;
            }
        }
    }
    return true;
}

// The pair as a BIDS dataset would hold it: dir-AP has phase encoding j-
// when j points anterior (j when it points posterior), and three volumes.
void writePair(const fs::path& folder, pendra_test::JAxis j,
               const pendra_test::PhantomSeries& series) {
    const bool anterior = j == pendra_test::JAxis::Anterior;
    // The up image moved its signal towards higher j.
    pendra_test::writeImage(folder / "sub-01_dir-AP_epi.nii.gz", anterior ? series.down : series.up,
                            j);
    // Volume 1 of the AP file is used, and the PA file holds the other
    // image of the same volume, so that both datasets hold the same pair.
    pendra_test::writeImage(folder / "sub-01_dir-PA_epi.nii.gz",
                            {anterior ? series.up[1] : series.down[1]}, j);
    pendra_test::writeFile(folder / "sub-01_dir-AP_epi.json",
                           pendra_test::sidecar(anterior ? "j-" : "j"));
    pendra_test::writeFile(folder / "sub-01_dir-PA_epi.json",
                           pendra_test::sidecar(anterior ? "j" : "j-"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: report_labels_check PENDRA SCRATCH\n";
        return 1;
    }
    const std::string chromium = test_support::findChromium();
    if (chromium.empty()) {
        std::cerr << "report labels: Chromium is not installed; skipped\n";
        return kSkipped;
    }
    const fs::path scratch = argv[2];
    fs::remove_all(scratch);
    const pendra_test::PhantomSeries series = pendra_test::phantomSeries(3);
    writePair(scratch / "anterior", pendra_test::JAxis::Anterior, series);
    writePair(scratch / "posterior", pendra_test::JAxis::Posterior, series);
    Problems problems;

    struct Run {
        std::string name;
        fs::path folder;
        std::vector<std::string> order;
        std::string volumeOption;
    };
    const std::vector<Run> runs = {
        {"AP first", scratch / "anterior", {"AP", "PA"}, "--volume-ap"},
        {"PA first", scratch / "anterior", {"PA", "AP"}, "--volume-pa"},
        {"j posterior", scratch / "posterior", {"AP", "PA"}, "--volume-ap"},
    };
    const test_support::HeadlessChromium browser(chromium);
    std::vector<std::map<std::string, Image>> pages;
    for (const Run& run : runs) {
        const fs::path page = scratch / (run.name + ".html");
        std::vector<std::string> arguments = {"estimate"};
        for (const std::string& direction : run.order) {
            arguments.push_back(
                (run.folder / ("sub-01_dir-" + direction + "_epi.nii.gz")).string());
        }
        arguments.insert(arguments.end(),
                         {run.volumeOption, "1", "--fast", "--out",
                          (scratch / (run.name + " maps")).string(), "--report", page.string()});
        const int status =
            pendra_test::runToFiles(argv[1], arguments, (scratch / (run.name + ".out")).string(),
                                    (scratch / (run.name + ".err")).string());
        if (status != 0) {
            problems.add(run.name + ": pendra estimate failed: " +
                         pendra_test::readFile(scratch / (run.name + ".err")));
            return 1;
        }
        const std::string dom = browser.dumpDom(test_support::fileUrl(page));
        if (dom.empty()) {
            problems.add(run.name + ": Chromium rendered nothing");
            return 1;
        }
        for (const std::string temporary : {"forward.fmr", "reverse.fmr", "pendra-"}) {
            if (dom.find(temporary) != std::string::npos) {
                problems.add(run.name + ": the page names a temporary file (" + temporary + ")");
            }
        }
        // The j (forward) image is PA where j points anterior, AP where it
        // points posterior.
        const bool anterior = run.folder == scratch / "anterior";
        const std::string forward =
            anterior ? "sub-01_dir-PA_epi.nii.gz (j)" : "sub-01_dir-AP_epi.nii.gz (j)";
        const std::string reverse =
            anterior ? "sub-01_dir-AP_epi.nii.gz (j-)" : "sub-01_dir-PA_epi.nii.gz (j-)";
        std::map<std::string, Image> images = imagesOf(dom);
        for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
                 {"img-before-ap-axial", forward},
                 {"img-before-pa-axial", reverse},
                 {"img-after-ap-axial", "corrected " + forward},
                 {"img-after-pa-axial", "corrected " + reverse}}) {
            if (images[id].alt.rfind(name + ", ", 0) != 0) {
                problems.add(run.name + ": " + id + " is labelled \"" + images[id].alt +
                             "\", not " + name);
            }
        }
        const std::string direction = anterior ? "towards anterior" : "towards posterior";
        if (dom.find("shows the tissue shifted by that many voxels " + direction) ==
            std::string::npos) {
            problems.add(run.name + ": the map's legend does not say " + direction);
        }
        if (dom.find("axial views with anterior up") == std::string::npos) {
            problems.add(run.name + ": the page does not say how it draws the slices");
        }
        // The AP file has three volumes, of which volume 1 was used.
        const std::string apRow =
            "sub-01_dir-AP_epi.nii.gz</td><td>NIfTI</td><td>32 \u00d7 32 "
            "\u00d7 16</td><td>2.5 \u00d7 2.5 \u00d7 2.5 mm</td><td "
            "class=\"number\">3</td><td class=\"number\">1</td>";
        if (dom.find(apRow) == std::string::npos) {
            problems.add(run.name +
                         ": the inputs table does not give the AP file's 3 volumes "
                         "and the volume used, 1");
        }
        int mosaics = 0;
        for (const auto& [id, image] : images) {
            if (id.rfind("img-mosaic-", 0) == 0) {
                ++mosaics;
                if (image.tag.find(" class=") != std::string::npos) {
                    problems.add(run.name + ": " + id + " is shown only by the page's script");
                }
            }
        }
        if (mosaics != 12) {
            problems.add(run.name + ": " + std::to_string(mosaics) +
                         " mosaics, not 4 images in 3 planes");
        }
        pages.push_back(std::move(images));
    }
    if (problems.count() > 0) {
        return 1;
    }
    // The same file under the same name in either order.
    for (const std::string id : {"img-before-ap-axial", "img-before-pa-axial"}) {
        if (pages[0][id].src != pages[1][id].src) {
            problems.add(id + " differs between the two input orders");
        }
    }
    // The up image is the j image of both datasets: drawn from transforms
    // whose j axes point opposite ways, it is upside down.
    if (!upsideDown(pictureOf(pages[0]["img-before-ap-axial"]),
                    pictureOf(pages[2]["img-before-ap-axial"]))) {
        problems.add("the axial view does not follow the image's transform");
    }
    if (problems.count() > 0) {
        return 1;
    }
    std::cout << "report labels: both input orders named and drawn as the files say\n";
    return 0;
}
