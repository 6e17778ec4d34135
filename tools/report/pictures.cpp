/*
 * Turns display slices into 8-bit pictures, one channel for plain grey and three for anything
 * coloured. Values pass through a grey window or are divided by a limit for the diverging scale,
 * and contours are then painted over the finished pixels. The single tiles can be joined into a
 * mosaic, which accepts RGB pictures only. Sizes and channel counts that do not fit raise
 * std::logic_error before any pixel is written.
 */
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace report {
namespace {

// The callers walk both slices with one index, so a difference in size would pair wrong pixels or
// read past the end.
void requireSameSize(const Slice& a, const Slice& b) {
    if (a.width != b.width || a.height != b.height) {
        throw std::logic_error("slices of different sizes cannot be combined");
    }
}

}  // namespace

Picture greyPicture(const Slice& slice, const Window& window) {
    Picture picture(slice.width, slice.height, 1);
    for (std::size_t i = 0; i < slice.values.size(); ++i) {
        picture.samples[i] = greyLevel(slice.values[i], window.low, window.high);
    }
    return picture;
}

Picture mapPicture(const Slice& map, double limit) {
    Picture picture(map.width, map.height, 3);
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        // Dividing by limit brings the map to the scale's range of -1 to 1; values beyond the
        // limit take the end colours.
        const Rgb colour = divergingColour(map.values[i] / limit);
        for (int c = 0; c < 3; ++c) {
            picture.samples[3 * i + c] = colour[c];
        }
    }
    return picture;
}

Picture mapOverlay(const Slice& map, double limit, const Slice& image, const Window& window,
                   double maxOpacity) {
    requireSameSize(map, image);
    Picture picture(map.width, map.height, 3);
    for (std::size_t i = 0; i < map.values.size(); ++i) {
        const double t = map.values[i] / limit;
        const Rgb colour = divergingColour(t);
        // With a limit of 8, a value of 2 gives t = 0.25 and half of maxOpacity, and a value of 4
        // or more gives all of it. A value that is not finite gets opacity 0, so only the grey
        // image shows there.
        const double opacity =
            std::isfinite(t) ? maxOpacity * std::min(1.0, 2.0 * std::abs(t)) : 0.0;
        const double grey = greyLevel(image.values[i], window.low, window.high);
        for (int c = 0; c < 3; ++c) {
            // A weighted mean of two values from 0 to 255, so it fits a byte while maxOpacity lies
            // in 0 to 1. Opacity 0.7 with colour 200 over grey 100 gives 170.
            picture.samples[3 * i + c] = static_cast<std::uint8_t>(
                std::lround(opacity * colour[c] + (1.0 - opacity) * grey));
        }
    }
    return picture;
}

void drawContours(Picture& picture, const Slice& edges, const std::vector<float>& levels,
                  const Rgb& colour) {
    if (picture.width != edges.width || picture.height != edges.height || picture.channels != 3) {
        throw std::logic_error("contours need an RGB picture of the slice's size");
    }
    for (int r = 0; r < edges.height; ++r) {
        for (int c = 0; c < edges.width; ++c) {
            const float value = edges.at(c, r);
            for (float level : levels) {
                // Written as a negation so that NaN is skipped as well, since each comparison with
                // NaN is false.
                if (!(value >= level)) {
                    continue;
                }
                // Neighbours outside the slice are not counted, so a head cut off by the picture's
                // edge gets no line along that edge. The line lies on the inner side, on pixels
                // that reach the level themselves.
                const bool below = (c > 0 && edges.at(c - 1, r) < level) ||
                                   (c + 1 < edges.width && edges.at(c + 1, r) < level) ||
                                   (r > 0 && edges.at(c, r - 1) < level) ||
                                   (r + 1 < edges.height && edges.at(c, r + 1) < level);
                if (below) {
                    std::uint8_t* pixel = picture.pixel(c, r);
                    pixel[0] = colour[0];
                    pixel[1] = colour[1];
                    pixel[2] = colour[2];
                }
            }
        }
    }
}

Picture contourPicture(const Slice& edges, const std::vector<float>& levels, const Rgb& colour,
                       const Slice& background, const Window& window) {
    requireSameSize(edges, background);
    Picture picture(background.width, background.height, 3);
    for (std::size_t i = 0; i < background.values.size(); ++i) {
        const std::uint8_t grey = greyLevel(background.values[i], window.low, window.high);
        picture.samples[3 * i] = picture.samples[3 * i + 1] = picture.samples[3 * i + 2] = grey;
    }
    // Last, because the grey fill above writes every pixel and would cover the lines.
    drawContours(picture, edges, levels, colour);
    return picture;
}

Picture sideBySide(const std::vector<Picture>& pictures, int gap) {
    int width = 0, height = 0;
    for (const Picture& picture : pictures) {
        if (picture.channels != 3) {
            throw std::logic_error("a mosaic is made of RGB pictures");
        }
        // The gap is counted only between pictures: three tiles of 160 with a gap of 2 make 484.
        width += picture.width + (width > 0 ? gap : 0);
        height = std::max(height, picture.height);
    }
    // An empty list gives a picture of one pixel and not one without size.
    Picture mosaic(std::max(width, 1), std::max(height, 1), 3);
    int left = 0;
    for (const Picture& picture : pictures) {
        for (int y = 0; y < picture.height; ++y) {
            // Rows are copied from the top, so below a shorter picture the mosaic keeps its
            // initial pixels.
            std::copy(picture.pixel(0, y), picture.pixel(0, y) + 3 * picture.width,
                      mosaic.pixel(left, y));
        }
        left += picture.width + gap;
    }
    return mosaic;
}

Picture colourBar(int width, int height) {
    Picture picture(width, height, 3);
    for (int c = 0; c < width; ++c) {
        // The first and last columns hit the ends exactly: a width of 5 gives -1, -0.5, 0, 0.5 and
        // 1. A single column takes the centre, which avoids dividing by zero.
        const double t = width > 1 ? -1.0 + 2.0 * c / (width - 1) : 0.0;
        const Rgb colour = divergingColour(t);
        for (int r = 0; r < height; ++r) {
            std::uint8_t* pixel = picture.pixel(c, r);
            pixel[0] = colour[0];
            pixel[1] = colour[1];
            pixel[2] = colour[2];
        }
    }
    return picture;
}

}  // namespace report
