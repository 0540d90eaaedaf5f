// The loops of the level baseline: x86-64 (SSE2), 16-byte vectors.
#if defined(__x86_64__)

#include "libm.hpp"
#include "loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

namespace zelkon::array_math::baseline {

constexpr const char *this_level = "baseline";
// No vector sort: SSE2 has no 64-bit integer compare, which the key partitions are built on.
constexpr std::nullptr_t sort_doubles = nullptr, sort_pairs = nullptr, argsort_by_tags = nullptr;
// Null fields run the scalar level's code. The exact paths of the power sums, cabs and
// csqrt (the same code over single lanes there, Dekker's products both) and permute came
// slower over SSE2's two lanes on a Zen 5: norm 2 and 3 1.8-2.1 times, cnorm 1.3-2.3,
// csqrt 1.25-1.7, cabs 1.03-2.5, permute 1.08-1.43; allclose of strided views 1.01-1.05
// times the scalar level's walk, and fabs of strided views 1.0-1.16 times (10^3 doubles
// at a stride of 2: 0.208 against 0.184 ns per element), where a lane's shuffle costs
// what its two lanes save.
constexpr bool from_below(std::string_view field)
{
    return field == "power_sum_2" || field == "power_sum_3" || field == "cabs" || field == "csqrt" ||
           field == "permute" || field == "strided_permute" || field == "strided_all_close" ||
           field == "strided_fabs";
}
constexpr const simd::loops *views_below = nullptr;
constexpr std::size_t streamed_below_from = 0, streamed_below_to = 0;
constexpr bool walks_from_memory = true;
constexpr std::size_t permute_packs_beyond = 0;  // its permute is the scalar level's

constexpr std::size_t vector_bytes = 16;
using bits_vector = std::uint64_t __attribute__((vector_size(vector_bytes)));

inline bool is_zero(bits_vector v) { return _mm_movemask_epi8(_mm_cmpeq_epi8((__m128i)v, _mm_setzero_si128())) == 0xFFFF; }
inline void clear_upper_halves() {}
constexpr std::size_t root_bytes = vector_bytes;
inline __m128d sqrt_lanes(__m128d v) { return _mm_sqrt_pd(v); }
inline std::uint64_t sign_bits(__m128d v) { return static_cast<unsigned>(_mm_movemask_pd(v)); }

// The exact paths' lanes (libm_per_level.hpp): no FMA, so Dekker's product gives the
// exact error of a product.
constexpr std::size_t libm_bytes = root_bytes;
constexpr bool fused_products = false;
constexpr const simd::loops *far_moduli_below = nullptr;

#include "closeness.hpp"
#include "libm_per_level.hpp"
#include "loops_per_level.hpp"

}  // namespace zelkon::array_math::baseline

namespace zelkon::array_math::simd {
const loops baseline_loops = baseline::table;
}

#endif
