#include "MKLBridge.h"

#include <dlfcn.h>

namespace ktapi {
void* (*kt_fftwf_malloc)(std::size_t) = nullptr;
void (*kt_fftwf_free)(void*) = nullptr;
FftPlan (*kt_fftwf_plan_dft_r2c_3d)(int, int, int, float*, float*, unsigned) = nullptr;
FftPlan (*kt_fftwf_plan_dft_c2r_3d)(int, int, int, float*, float*, unsigned) = nullptr;
void (*kt_fftwf_execute)(FftPlan) = nullptr;
void (*kt_fftwf_destroy_plan)(FftPlan) = nullptr;
}  // namespace ktapi

namespace {
template <typename Function>
bool bind(void* program, const char* name, Function& pointer) {
    pointer = reinterpret_cast<Function>(dlsym(program, name));
    return pointer != nullptr;
}
}  // namespace

bool InitMKLAccess() {
    using namespace ktapi;
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) {
        return false;
    }
    return bind(program, "kt_fftwf_malloc", kt_fftwf_malloc) &&
           bind(program, "kt_fftwf_free", kt_fftwf_free) &&
           bind(program, "kt_fftwf_plan_dft_r2c_3d", kt_fftwf_plan_dft_r2c_3d) &&
           bind(program, "kt_fftwf_plan_dft_c2r_3d", kt_fftwf_plan_dft_c2r_3d) &&
           bind(program, "kt_fftwf_execute", kt_fftwf_execute) &&
           bind(program, "kt_fftwf_destroy_plan", kt_fftwf_destroy_plan);
}
