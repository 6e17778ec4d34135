// The full estimate's first map.
#include "startestimate.h"

#include "simplevdmestimate.h"
#include "volumegauss.h"

// Returns the transport map as it comes, already smoothed inside its own estimate, or else smooths
// the column-wise map here.
Volume<float> startingMap(const Volume<float>& vol_ap, const Volume<float>& vol_pa,
                          const StartSettings& settings, TNKTLog& log, EstimateFigures* figures) {
    if (settings.kind == StartEstimate::Transport) {
        return transportVDMestimate(vol_ap, vol_pa, settings.transport, log, figures);
    }
    Volume<float> vdm = simpleVDMestimate(vol_ap, vol_pa, settings.prefilterSigma, log, figures);
    // The column-wise SSD in the log and figures was measured before this smoothing.
    applyGauss(vdm, settings.columnWiseSmoothing, glm::ivec3(0, 0, 0), true);
    return vdm;
}
