// The loops of the level avx2: AVX2, 32-byte vectors.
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

ZELKON_TARGET_AVX2
namespace zelkon::array_math::avx2 {

constexpr const char *this_level = "avx2";
using keysort::avx2::argsort_by_tags, keysort::avx2::sort_doubles, keysort::avx2::sort_pairs;
constexpr bool from_below(std::string_view) { return false; }
constexpr const simd::loops *views_below = nullptr;
constexpr std::size_t streamed_below_from = 0, streamed_below_to = 0;
constexpr bool walks_from_memory = true;
// permute of 10^5 doubles at a stride of 64 bytes on Zen 3: 4 to 13 ns per element read in
// place, 2 to 3 through the packed copy (eight elements to a line instead of one). (On
// machines that choose avx512 the choice is avx512's, at every level: dispatch.cpp.)
constexpr std::size_t permute_packs_beyond = std::size_t(1) << 20;

constexpr std::size_t vector_bytes = 32;
using bits_vector = std::uint64_t __attribute__((vector_size(vector_bytes)));

inline bool is_zero(bits_vector v) { return _mm256_testz_si256((__m256i)v, (__m256i)v) != 0; }
inline void clear_upper_halves() { _mm256_zeroupper(); }
constexpr std::size_t root_bytes = vector_bytes;
inline __m256d sqrt_lanes(__m256d v) { return _mm256_sqrt_pd(v); }
inline std::uint64_t sign_bits(__m256d v) { return static_cast<unsigned>(_mm256_movemask_pd(v)); }

// The exact paths' lanes (libm_per_level.hpp): the square roots' width, and a * b - p in
// one rounding for the exact error of a product.
constexpr std::size_t libm_bytes = root_bytes;
constexpr bool fused_products = true;
inline __m256d product_error_lanes(__m256d a, __m256d b, __m256d p) { return _mm256_fmsub_pd(a, b, p); }
constexpr const simd::loops *far_moduli_below = nullptr;

#include "closeness.hpp"
#include "libm_per_level.hpp"
#include "loops_per_level.hpp"

}  // namespace zelkon::array_math::avx2
ZELKON_TARGET_END

namespace zelkon::array_math::simd {
const loops avx2_loops = avx2::table;
}

#endif
