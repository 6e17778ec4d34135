/*
 * Holds the process-wide FFT function pointers and fills them by name from the running program.
 * They are null at start, so a binding must succeed before the first transform.
 */
#include "MKLBridge.h"

#include "programsymbols.h"

namespace ktapi {
void* (*kt_fftwf_malloc)(std::size_t) = nullptr;
void (*kt_fftwf_free)(void*) = nullptr;
FftPlan (*kt_fftwf_plan_dft_r2c_3d)(int, int, int, float*, float*, unsigned) = nullptr;
FftPlan (*kt_fftwf_plan_dft_c2r_3d)(int, int, int, float*, float*, unsigned) = nullptr;
void (*kt_fftwf_execute)(FftPlan) = nullptr;
void (*kt_fftwf_destroy_plan)(FftPlan) = nullptr;
}  // namespace ktapi

bool InitMKLAccess() {
    using namespace ktapi;
    const ProgramSymbols program;
    if (!program.isOpen()) {
        return false;
    }
    // The chain stops at the first missing name: that pointer becomes null, and the ones after it
    // keep their former values.
    return program.bind("kt_fftwf_malloc", kt_fftwf_malloc) &&
           program.bind("kt_fftwf_free", kt_fftwf_free) &&
           program.bind("kt_fftwf_plan_dft_r2c_3d", kt_fftwf_plan_dft_r2c_3d) &&
           program.bind("kt_fftwf_plan_dft_c2r_3d", kt_fftwf_plan_dft_c2r_3d) &&
           program.bind("kt_fftwf_execute", kt_fftwf_execute) &&
           program.bind("kt_fftwf_destroy_plan", kt_fftwf_destroy_plan);
}
