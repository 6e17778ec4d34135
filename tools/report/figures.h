// Pictures for pages that keep them in files beside them (the participant's
// page of pendra bids): mosaics of axial slices through the head, anterior
// up, as the report draws them.
#pragma once

#include "png_codec.h"
#include "slices.h"

namespace report {

// The field over the image it was estimated from: in each slice the field's
// colour (blue negative, red positive, up to the largest |value|) laid over
// the grey image, and the head's outline. Both on one grid.
Picture fieldFigure(const Volume3& field, const Volume3& image, int slices);

// A series before (upper row) and after (lower row) its correction, each
// slice under the outline of the corrected head. Both on one grid.
Picture beforeAfterFigure(const Volume3& before, const Volume3& after, int slices);

}  // namespace report
