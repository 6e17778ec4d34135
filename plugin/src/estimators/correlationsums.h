// Running sums of pairs of samples, for the normalised cross-correlation of
// two images over a region that the caller chooses sample by sample (the
// head, the bright voxels of either image).
#pragma once

struct CorrelationSums {
    double n = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;

    void add(double x, double y) {
        n += 1.0;
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }

    // The correlation of the samples added; 0 for fewer than two samples or
    // when either side is constant.
    double ncc() const;
};
