// What steers the full estimate, chosen once by the caller and passed down
// typed: the similarity measure and the intensity model of the comparison.
#pragma once

// The measure that steers the local trials and is reported in the log.
enum class Measure {
    NCC,  // normalised cross-correlation
    SSD,  // sum (whole images: mean) of squared differences
};

struct EstimateOptions {
    Measure measure = Measure::NCC;
    // Modulates both inputs by the stretch of the map before every
    // measurement; ignored with jacobian, which models the same change.
    bool intensityCorrection = false;
    // Compares the corrected images multiplied by their Jacobian factors.
    bool jacobian = false;
};
