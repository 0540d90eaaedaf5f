// The instruction-set level of the process: chosen once during array_math's exec step,
// before any capsule is made, and read-only afterwards.
#pragma once

namespace zelkon::array_math::simd {

// Ordered: a level includes every level below it.
enum class level : int {
    baseline = 0,  // x86-64: SSE2
    avx2 = 1,      // AVX2 (with FMA present, never used for arithmetic: contraction stays off)
    avx512 = 2,    // AVX-512 F, BW, DQ and VL
};

const char *level_name(level l);

// The highest level this CPU and its operating system support.
level detected_level();

// Sets the active level from detected_level(), lowered by the setting ZELKON_OPS_CPU
// (baseline, avx2 or avx512) when given, and with it the table of loops (loops.hpp). A
// level above the detected one is capped; an unknown name fails with ImportError. Runs
// once, during exec, before any capsule is made.
bool choose_level();

// The chosen level; baseline until choose_level() has run.
level active_level();

}  // namespace zelkon::array_math::simd
