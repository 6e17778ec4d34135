// The host's FFT service: the FFTW3 single-precision interface under the
// prefix kt_, bound by name from the main program. Complex arrays are pairs
// of floats (real part first); plans are opaque.
#pragma once

#include <cstddef>

namespace ktapi {
using FftPlan = void*;
extern void* (*kt_fftwf_malloc)(std::size_t bytes);
extern void (*kt_fftwf_free)(void* memory);
extern FftPlan (*kt_fftwf_plan_dft_r2c_3d)(int nz, int ny, int nx, float* in, float* out_complex,
                                           unsigned flags);
extern FftPlan (*kt_fftwf_plan_dft_c2r_3d)(int nz, int ny, int nx, float* in_complex, float* out,
                                           unsigned flags);
extern void (*kt_fftwf_execute)(FftPlan plan);
extern void (*kt_fftwf_destroy_plan)(FftPlan plan);
}  // namespace ktapi

// The planner flag FFTW_ESTIMATE: plan without measuring runs.
constexpr unsigned kFftEstimate = 64;

// Binds the six FFT functions in the order above; fails at the first one missing.
bool InitMKLAccess();

// Points the six FFT functions straight at FFTW3f, for a program outside the
// host. Defined in the library pendra_fftw_binding, which links FFTW3f; the
// plug-in itself binds through the host only.
void bindFftService();
