// The stand-in host's FFT service: the six kt_fftwf_* entry points that the
// plug-in binds by name from the main program, forwarded to the
// single-precision FFTW3 library. Complex arrays travel as float pointers
// (pairs of floats, real part first), which is FFTW's own fftwf_complex layout.
#include <fftw3.h>

#include <cstddef>

static_assert(sizeof(fftwf_complex) == 2 * sizeof(float), "complex values are two floats");

extern "C" {

void* kt_fftwf_malloc(std::size_t bytes) {
    return fftwf_malloc(bytes);
}

void kt_fftwf_free(void* memory) {
    fftwf_free(memory);
}

void* kt_fftwf_plan_dft_r2c_3d(int nz, int ny, int nx, float* in, float* out_complex,
                               unsigned flags) {
    return fftwf_plan_dft_r2c_3d(nz, ny, nx, in, reinterpret_cast<fftwf_complex*>(out_complex),
                                 flags);
}

void* kt_fftwf_plan_dft_c2r_3d(int nz, int ny, int nx, float* in_complex, float* out,
                               unsigned flags) {
    return fftwf_plan_dft_c2r_3d(nz, ny, nx, reinterpret_cast<fftwf_complex*>(in_complex), out,
                                 flags);
}

void kt_fftwf_execute(void* plan) {
    fftwf_execute(static_cast<fftwf_plan>(plan));
}

void kt_fftwf_destroy_plan(void* plan) {
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
}

}  // extern "C"
