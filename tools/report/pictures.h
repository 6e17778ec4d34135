// The report's pictures made from display slices: grey images, the signed map
// in colour (alone and over an image), contours of one image over another,
// and the colour bar.
#pragma once

#include <vector>

#include "colour_map.h"
#include "png_codec.h"
#include "slices.h"

namespace report {

// One grey sample per pixel, through the window.
Picture greyPicture(const Slice& slice, const Window& window);

// The map in colour: value v has divergingColour(v / limit); limit > 0.
Picture mapPicture(const Slice& map, double limit);

// The map's colour laid over the grey image, the more opaque the larger the
// displacement: from clear at zero to maxOpacity (0 to 1) from half the limit
// on, so that the anatomy shows where nothing moves. Both slices have the same
// size.
Picture mapOverlay(const Slice& map, double limit, const Slice& image, const Window& window,
                   double maxOpacity);

// Draws the iso-contours of edges at each level onto an RGB picture of the
// same size: a pixel at or above a level with a 4-neighbour below it.
void drawContours(Picture& picture, const Slice& edges, const std::vector<float>& levels,
                  const Rgb& colour);

// The grey image of background with the iso-contours of edges drawn in
// colour (drawContours). Both slices have the same size.
Picture contourPicture(const Slice& edges, const std::vector<float>& levels, const Rgb& colour,
                       const Slice& background, const Window& window);

// RGB pictures side by side, top-aligned, gap black pixels between them: a
// mosaic of slices.
Picture sideBySide(const std::vector<Picture>& pictures, int gap);

// The diverging scale from -1 (left) to +1 (right), the same in every row.
Picture colourBar(int width, int height);

}  // namespace report
