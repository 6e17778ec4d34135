// Mosaics for pages with pictures in files; see figures.h.
#include "figures.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "pictures.h"
#include "report_page.h"

namespace report {
namespace {

constexpr int kTilePixels = 160;
constexpr int kGap = 2;
constexpr double kOpacity = 0.7;
const Rgb kOutline = {64, 200, 255};

// The head's outline: a third of the grey window.
std::vector<float> outlineLevel(const Window& window) {
    // A window from 100 to 400 puts the outline at 199.
    return {window.low + 0.33f * (window.high - window.low)};
}

// Rows of RGB pictures one under the other, gap black rows between them.
Picture stacked(const std::vector<Picture>& rows) {
    int width = 0, height = 0;
    for (const Picture& row : rows) {
        width = std::max(width, row.width);
        // The gap is added only once a row has given height, so two rows of 160 pixels make 322.
        height += row.height + (height > 0 ? kGap : 0);
    }
    // At least one pixel each way, so an empty list still gives a valid picture.
    Picture picture(std::max(width, 1), std::max(height, 1), 3);
    int top = 0;
    for (const Picture& row : rows) {
        for (int y = 0; y < row.height; ++y) {
            // Copies three samples per pixel; a row narrower than the widest leaves the rest of
            // its line untouched.
            std::copy(row.pixel(0, y), row.pixel(0, y) + 3 * row.width, picture.pixel(0, top + y));
        }
        top += row.height + kGap;
    }
    return picture;
}

void requireSameGrid(const Volume3& a, const Volume3& b) {
    if (!a.sameGrid(b)) {
        throw std::invalid_argument("the figure's volumes differ in size");
    }
}

}  // namespace

Picture fieldFigure(const Volume3& field, const Volume3& image, int slices) {
    requireSameGrid(field, image);
    const Window window = robustWindow({&image});
    const double pixelMm = displayPixelMm(image, kTilePixels);
    // One limit for the whole volume, taken before the loop, so that a colour means the same value
    // in every tile.
    const double limit = headMapLimit(field, {&image});
    std::vector<Picture> tiles;
    for (int index : mosaicIndices(image, window, Plane::Axial, slices)) {
        const Slice grey = displaySlice(image, Plane::Axial, index, pixelMm);
        Picture tile = mapOverlay(displaySlice(field, Plane::Axial, index, pixelMm), limit, grey,
                                  window, kOpacity);
        // Drawn after the overlay, so the outline keeps its full colour and is not blended with
        // the map.
        drawContours(tile, grey, outlineLevel(window), kOutline);
        tiles.push_back(std::move(tile));
    }
    return sideBySide(tiles, kGap);
}

Picture beforeAfterFigure(const Volume3& before, const Volume3& after, int slices) {
    requireSameGrid(before, after);
    // One window over both volumes, so that equal values have equal grey in the upper and lower
    // rows.
    const Window window = robustWindow({&before, &after});
    const double pixelMm = displayPixelMm(after, kTilePixels);
    // The slices are chosen once, from the corrected volume, so that each column shows the same
    // position before and after.
    const std::vector<int> indices = mosaicIndices(after, window, Plane::Axial, slices);
    std::vector<Picture> rows;
    for (const Volume3* volume : {&before, &after}) {
        std::vector<Picture> tiles;
        for (int index : indices) {
            // The contour comes from after in both rows and only the background changes, so a
            // shift of the uncorrected head shows against a fixed outline.
            tiles.push_back(contourPicture(
                displaySlice(after, Plane::Axial, index, pixelMm), outlineLevel(window), kOutline,
                displaySlice(*volume, Plane::Axial, index, pixelMm), window));
        }
        rows.push_back(sideBySide(tiles, kGap));
    }
    return stacked(rows);
}

}  // namespace report
