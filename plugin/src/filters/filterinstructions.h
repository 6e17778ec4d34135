// Which instructions the loops with a vectorised path take.
#pragma once

// AVX2 where the processor has it (Fastest), or never (Portable); both give
// the same bytes.
enum class FilterInstructions { Fastest, Portable };
