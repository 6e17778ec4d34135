/*
 * Asks the processor at run time, whatever instruction set the build targets.
 */
#include "processor.h"

namespace processor {

bool hasAVX2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace processor
