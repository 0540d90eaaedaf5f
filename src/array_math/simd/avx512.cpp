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
// Null fields take avx2's loops (dispatch.cpp), which run on every AVX-512 machine; the
// figures are of an AMD Zen 5.
// No field is left to avx2 by name: with the exact paths' lanes 512 bits wide (below),
// this level's power sums came 3-12 % faster than avx2's and its allclose 28 % (both 7-16 %
// slower with 256-bit lanes), its strided allclose 7-35 %.
constexpr bool from_below(std::string_view) { return false; }
// Views read by single loads, and descending views beyond 8 MiB: this level's 512-bit
// vectors of them came slower than avx2's (at a stride of 8 elements fabs and sign 2-2.6
// times from memory, the integer sums 1.2-1.3 times, the scans 1.1-1.3 times; equal and
// the scans of reversed views from memory 1.1-1.2 times, permute's indices 1.07 times),
// the other views faster.
constexpr const simd::loops *views_below = &simd::avx2_loops;
// But the maps of views of an element or fewer to a cache line, from memory, read them by
// this level's single loads (map_below_for): walked, as avx2 does, sqrt and sign at a
// stride of 8 doubles came 1.16 and 1.05-1.09 times as slow (1.88 and 1.62-1.69 against
// 1.62 and 1.55 ns per element), fabs as fast. (The 2-2.6 times above were before the
// scattered reader addressed each vector from its first element; the sums and the scans
// gained nothing dependable so.)
constexpr bool walks_from_memory = false;
// permute's views of a cache line or more to an element are read in place: through
// avx2's packed copy, at a stride of 64 bytes, 10^5 doubles came 1.6 times as slow (1.70
// against 1.06 ns per element) and 10^7 1.12 times (8.83 against 7.86).
constexpr std::size_t permute_packs_beyond = 0;
// Contiguous integer sums of spans from the level-1 cache's size to the level-2 cache's:
// streamed from the level-2 cache, this level's 64-byte loads came 1.1-1.2 times as slow
// as avx2's 32-byte ones, while in the level-1 cache they are 1.6-1.8 times as fast and
// beyond the level-2 cache as fast or faster. (The bytes, Zen 5's 48 KiB and 1 MiB.)
constexpr std::size_t streamed_below_from = std::size_t(48) << 10, streamed_below_to = std::size_t(1) << 20;

constexpr std::size_t vector_bytes = 64;
using bits_vector = std::uint64_t __attribute__((vector_size(vector_bytes)));

inline bool is_zero(bits_vector v) { return _mm512_test_epi64_mask((__m512i)v, (__m512i)v) == 0; }
inline void clear_upper_halves() { _mm256_zeroupper(); }
// 256-bit roots: where the divider is 256 bits wide (Zen 4) a 512-bit root takes
// longer than two 256-bit ones (a third, measured); a wider divider gains little.
constexpr std::size_t root_bytes = 32;
inline __m256d sqrt_lanes(__m256d v) { return _mm256_sqrt_pd(v); }

// The exact paths' lanes (libm_per_level.hpp): 512 bits, and a * b - p in one rounding
// for the exact error of a product. Their roots and quotients are a few of many
// operations a lane: on Zen 5 cabs took 0.76 ns per element so, against 1.46 with 256-bit
// lanes, and csqrt 1.56 against 3.17. (Where 512-bit operations take two passes, as on
// Zen 4, the rest of the lane's operations, not its roots, set the pace either way.)
constexpr std::size_t libm_bytes = 64;
inline __m512d sqrt_lanes(__m512d v) { return _mm512_sqrt_pd(v); }
inline std::uint64_t sign_bits(__m512d v) { return _mm512_movepi64_mask((__m512i)v); }
constexpr bool fused_products = true;
inline __m512d product_error_lanes(__m512d a, __m512d b, __m512d p) { return _mm512_fmsub_pd(a, b, p); }
// cabs of views of a cache line or more to a number beyond the caches: avx2's loop. This
// level's came 1.07-1.11 times as slow there (10^7 numbers at a stride of 8: 2.30-2.38
// against 2.10-2.14 ns per number), 1.05 times with its prefetches 64 numbers ahead rather
// than 128 (which its csqrt and the power sums need); its csqrt there is faster than
// avx2's. cnorm's moduli of such views, taken chunk by chunk, go there too (2.70 ns per
// number at either level's, against 2.76 at this level's).
constexpr const simd::loops *far_moduli_below = &simd::avx2_loops;

#include "closeness.hpp"
#include "libm_per_level.hpp"
#include "loops_per_level.hpp"

}  // namespace zelkon::array_math::avx512
ZELKON_TARGET_END

namespace zelkon::array_math::simd {
const loops avx512_loops = avx512::table;
}

#endif
