#include "dispatch.hpp"

#include "loops.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Read by `python -m zelkon.ops` through the shared object's symbol table.
extern "C" __attribute__((visibility("default"))) const char *zelkon_ops_cpu_level(void);

namespace zelkon::array_math::simd {

const loops *chosen_loops = nullptr;

#if defined(__x86_64__)
namespace {

// The table in use: the chosen level's, each null field taken from the level under it,
// and so on down to the baseline. A field left null by a level therefore means "this
// level has no loop of its own": it runs the one below, and is null in use only where no
// level has one. Written once during exec, read-only afterwards.
loops in_use{};

loops filled_from_below(const loops *const *levels, std::size_t count)
{
    loops table = *levels[count - 1];
    for (std::size_t below = count - 1; below-- > 0;) {
#define ZELKON_SIMD_FILL_(name, ret, params) \
    if (table.name == nullptr)              \
        table.name = levels[below]->name;
        ZELKON_SIMD_LOOPS(ZELKON_SIMD_FILL_)
#undef ZELKON_SIMD_FILL_
    }
    return table;
}

}  // namespace
#endif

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
            return false;
        }
    }
    const level found = detected_level();
    [[maybe_unused]] const level chosen = static_cast<int>(cap) < static_cast<int>(found) ? cap : found;
    chosen_loops = nullptr;
#if defined(__x86_64__)
    // In order: a level's table, then those below it.
    const loops *const levels[] = {&baseline_loops, &avx2_loops, &avx512_loops};
    if (chosen != level::scalar) {
        in_use = filled_from_below(levels, static_cast<std::size_t>(chosen));
        // Whether permute packs is a property of the machine, measured on those that
        // choose each level, so a level run below the machine's own keeps the machine's
        // choice: on Zen 5, which chooses avx512, avx2's loops read in place 1.3 times as
        // fast as through the packed copy.
        in_use.permute_packs_beyond = levels[static_cast<std::size_t>(found) - 1]->permute_packs_beyond;
        chosen_loops = &in_use;
    }
#endif
    return true;
}

// From the table itself, so that what is reported is what the kernels call.
const char *active_level_name() { return chosen_loops != nullptr ? chosen_loops->level : level_name(level::scalar); }

}  // namespace zelkon::array_math::simd

const char *zelkon_ops_cpu_level(void) { return zelkon::array_math::simd::active_level_name(); }
