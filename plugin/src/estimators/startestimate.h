// The map the full estimate starts from: the column-wise fit of scale and
// shift, or the transport estimate, which captures fields of any size.
#pragma once

#include <glm/glm.hpp>

#include "TNKTLog.h"
#include "estimatefigures.h"
#include "estimateoptions.h"
#include "transportestimate.h"
#include "volume.h"

struct StartSettings {
    StartEstimate kind = StartEstimate::ColumnWise;
    // The column-wise fit's prefilter and the smoothing of its map, voxels.
    glm::dvec3 prefilterSigma{0.5, 1.6, 0.5};
    glm::dvec3 columnWiseSmoothing{1.5, 1.5, 1.5};
    TransportSettings transport;
};

// The first map of the pair (AP corrected forwards, PA in reverse); the
// estimate it runs writes its own lines to the log, and its figures to
// figures when given.
Volume<float> startingMap(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                          const StartSettings& settings, TNKTLog& log,
                          EstimateFigures* figures = nullptr);
