// What the processor the plug-in runs on can do, for the loops that have a
// vectorised path besides the portable one.
#pragma once

namespace processor {

// Whether the processor has AVX2 (never on other architectures than x86-64).
bool hasAVX2();

}  // namespace processor
