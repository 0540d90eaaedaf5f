// The loops of the level avx512: AVX-512 (F, BW, DQ, VL), 64-byte vectors.
#if defined(__x86_64__)

#include "libm.hpp"
#include "loops.hpp"
#include "sorts.hpp"
#include "targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <immintrin.h>

ZELKON_TARGET_AVX512
namespace zelkon::array_math::avx512 {

constexpr const char *this_level = "avx512";
using keysort::avx512::argsort_by_tags, keysort::avx512::sort_doubles, keysort::avx512::sort_pairs;
// Compiled, but left null until they have run on an AVX-512 machine: the loops for views
// of other strides (the entries then walk them, as the scalar level does) and the math
// library's exact paths (the entries then take the scalar level's, which its tests run).
constexpr bool leaves_out(std::string_view field)
{
    return field.substr(0, 8) == "strided_" || field == "power_sum_2" || field == "power_sum_3" ||
           field == "cabs" || field == "csqrt" || field == "all_close";
}

constexpr std::size_t vector_bytes = 64;
using bits_vector = std::uint64_t __attribute__((vector_size(vector_bytes)));

inline bool is_zero(bits_vector v) { return _mm512_test_epi64_mask((__m512i)v, (__m512i)v) == 0; }
// 256-bit roots: where the divider is 256 bits wide (Zen 4) a 512-bit root takes
// longer than two 256-bit ones (a third, measured); a wider divider gains little.
constexpr std::size_t root_bytes = 32;
inline __m256d sqrt_lanes(__m256d v) { return _mm256_sqrt_pd(v); }

// The exact paths' lanes (libm_per_level.hpp): the square roots' width, and a * b - p in
// one rounding for the exact error of a product.
constexpr std::size_t libm_bytes = root_bytes;
constexpr bool fused_products = true;
inline __m256d product_error_lanes(__m256d a, __m256d b, __m256d p) { return _mm256_fmsub_pd(a, b, p); }

#include "closeness.hpp"
#include "libm_per_level.hpp"
#include "loops_per_level.hpp"

}  // namespace zelkon::array_math::avx512
ZELKON_TARGET_END

namespace zelkon::array_math::simd {
const loops avx512_loops = avx512::table;
}

#endif
