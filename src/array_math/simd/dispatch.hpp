// The instruction-set level of the process: chosen once during array_math's exec step,
// before any capsule is made, and read-only afterwards.
#pragma once

namespace zelkon::array_math::simd {

// Ordered: a level includes every level below it.
enum class level : int {
    scalar = 0,    // no vector loops: the element-by-element walk (the only level off x86-64)
    baseline = 1,  // x86-64: SSE2
    avx2 = 2,      // AVX2 and FMA (FMA only for exact error terms: contraction stays off)
    avx512 = 3,    // AVX-512 F, BW, DQ and VL
};

const char *level_name(level l);

// The highest level this CPU and its operating system support.
level detected_level();

// Sets the table of loops (loops.hpp) to that of detected_level(), lowered by the setting
// ZELKON_OPS_CPU (scalar, baseline, avx2 or avx512) when given, with its null fields taken
// from the levels below. A level above the detected one is capped; an unknown name fails
// with ImportError. Runs once, during exec, before any capsule is made.
bool choose_level();

// The name of the level of the table in use ("scalar" without one).
const char *active_level_name();

}  // namespace zelkon::array_math::simd
