/*
 * Picks the process's table of vector loops and reports which one is in use. choose_level takes
 * the lower of the detected level and the cap from the environment, then points chosen_loops at
 * that level's table. active_level_name reads the name back through the same pointer, so until
 * choose_level has succeeded it reports scalar.
 */
#include "dispatch.hpp"

#include "loops.hpp"

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Read by `python -m zelkon.ops` through the shared object's symbol table.
extern "C" __attribute__((visibility("default"))) const char *zelkon_ops_cpu_level(void);

namespace zelkon::array_math::simd {

// Null stands for the scalar level, which has no table, so a reader must test it before use.
const loops *chosen_loops = nullptr;

const char *level_name(level l)
{
    switch (l) {
    case level::baseline:
        return "baseline";
    case level::avx2:
        return "avx2";
    case level::avx512:
        return "avx512";
    case level::scalar:
        break;
    }
    return "scalar";
}

level detected_level()
{
#if defined(__x86_64__)
    // libgcc's detection also checks that the OS saves the wide registers (XGETBV).
    __builtin_cpu_init();
    // The AVX2 group is required here too, which keeps the promise that a level includes those
    // below it.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
        return level::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt"))
        return level::avx2;
    return level::baseline;
#else
    return level::scalar;
#endif
}

bool choose_level()
{
    level cap = level::avx512;
    // An empty setting counts as unset and leaves the cap at the top level.
    if (const char *setting = std::getenv("ZELKON_OPS_CPU"); setting != nullptr && *setting != '\0') {
        bool known = false;
        for (level l : {level::scalar, level::baseline, level::avx2, level::avx512})
            if (std::strcmp(setting, level_name(l)) == 0) {
                cap = l;
                known = true;
            }
        if (!known) {
            PyErr_Format(PyExc_ImportError, "ZELKON_OPS_CPU is '%.50s'; expected scalar, baseline, avx2 or avx512",
                         setting);
            // Returns with the Python exception set and chosen_loops untouched.
            return false;
        }
    }
    const level found = detected_level();
    // The enumerators' numeric order decides: a cap of avx512 (3) on an avx2 machine (2) gives
    // avx2, a cap of scalar (0) gives scalar.
    const level chosen = static_cast<int>(cap) < static_cast<int>(found) ? cap : found;
    switch (chosen) {
#if defined(__x86_64__)
    case level::avx512:
        chosen_loops = &avx512_loops;
        break;
    case level::avx2:
        chosen_loops = &avx2_loops;
        break;
    case level::baseline:
        chosen_loops = &baseline_loops;
        break;
#endif
    // Off x86-64 this is the sole branch, since detection there yields scalar and the minimum
    // cannot exceed it.
    default:
        chosen_loops = nullptr;
    }
    return true;
}

// From the table itself, so that what is reported is what the kernels call.
const char *active_level_name() { return chosen_loops != nullptr ? chosen_loops->level : level_name(level::scalar); }

}  // namespace zelkon::array_math::simd

const char *zelkon_ops_cpu_level(void) { return zelkon::array_math::simd::active_level_name(); }
