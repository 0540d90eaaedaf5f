// How code for a level above the baseline is compiled. A setuptools extension has one
// flag list, so per-level code is compiled under these pragmas instead of -m flags:
//
//     #include <every standard and intrinsics header the code needs>
//     ZELKON_TARGET_AVX2
//     namespace zelkon::array_math::avx2 { ...kernels for this level... }
//     ZELKON_TARGET_END
//
// Headers come first, so that their inline functions keep the baseline target (they
// still inline into the wider code). Everything compiled for a level lives in that
// level's namespace, so that no inline function or template instantiation built for a
// higher level can be picked by the linker for a baseline caller. Nothing at namespace
// scope in per-level code may need a dynamic initialiser: a higher level's code must
// never run on a CPU without it, not even at load time. -ffp-contract=off applies at
// every level: the levels above the baseline enable FMA only for the explicit
// instructions that give the exact error of a product (libm_per_level.hpp); the compiler
// never fuses an operation of its own.
#pragma once

// g++ 12 warns of the deliberately undefined registers inside the intrinsics (for example
// _mm512_undefined_pd) when they are inlined under a target pragma instead of -m flags.
#define ZELKON_TARGET_BEGIN_(targets)                                                  \
    _Pragma("GCC push_options") _Pragma(targets) _Pragma("GCC diagnostic push")        \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")                          \
            _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define ZELKON_TARGET_AVX2 ZELKON_TARGET_BEGIN_("GCC target(\"avx2,fma,bmi,bmi2,popcnt,lzcnt\")")
#define ZELKON_TARGET_AVX512 \
    ZELKON_TARGET_BEGIN_("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,bmi,bmi2,popcnt,lzcnt\")")
#define ZELKON_TARGET_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")
