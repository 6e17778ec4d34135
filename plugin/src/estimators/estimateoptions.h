// What steers the full estimate, chosen once by the caller and passed down
// typed: the similarity measure, the intensity model of the comparison and
// the first map.
#pragma once

// The measure that steers the local trials and is reported in the log.
enum class Measure {
    NCC,  // normalised cross-correlation
    SSD,  // sum (whole images: mean) of squared differences
};

// The map the full estimate starts from.
enum class StartEstimate {
    ColumnWise,  // the column-wise fit of scale and shift, smoothed
    // The transport estimate (transportestimate.h), which captures fields of
    // any size; the levels then smooth only their own change of it.
    Transport,
};

struct EstimateOptions {
    Measure measure = Measure::NCC;
    // Modulates both inputs by the stretch of the map before every
    // measurement; ignored with jacobian, which models the same change.
    bool intensityCorrection = false;
    // Compares the corrected images multiplied by their Jacobian factors.
    bool jacobian = false;
    StartEstimate start = StartEstimate::ColumnWise;
};
