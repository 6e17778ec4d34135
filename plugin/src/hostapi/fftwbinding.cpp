// bindFftService (MKLBridge.h): the FFT service taken straight from FFTW3f,
// for programs that link it. Kept out of the plug-in, which gets its FFT from
// the host only.
#include <fftw3.h>

#include "MKLBridge.h"

static_assert(sizeof(fftwf_complex) == 2 * sizeof(float), "complex values are two floats");

void bindFftService() {
    using namespace ktapi;
    kt_fftwf_malloc = [](std::size_t bytes) { return fftwf_malloc(bytes); };
    kt_fftwf_free = [](void* memory) { fftwf_free(memory); };
    kt_fftwf_plan_dft_r2c_3d = [](int nz, int ny, int nx, float* in, float* out_complex,
                                  unsigned flags) -> FftPlan {
        return fftwf_plan_dft_r2c_3d(nz, ny, nx, in, reinterpret_cast<fftwf_complex*>(out_complex),
                                     flags);
    };
    kt_fftwf_plan_dft_c2r_3d = [](int nz, int ny, int nx, float* in_complex, float* out,
                                  unsigned flags) -> FftPlan {
        return fftwf_plan_dft_c2r_3d(nz, ny, nx, reinterpret_cast<fftwf_complex*>(in_complex), out,
                                     flags);
    };
    kt_fftwf_execute = [](FftPlan plan) { fftwf_execute(static_cast<fftwf_plan>(plan)); };
    kt_fftwf_destroy_plan = [](FftPlan plan) { fftwf_destroy_plan(static_cast<fftwf_plan>(plan)); };
}
