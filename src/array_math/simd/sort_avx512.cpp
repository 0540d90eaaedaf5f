// The registers of the sorts at the AVX-512 level (the algorithm is sort/sort-inl.hpp):
// eight keys, eight argsort tags, or four (key, position) pairs, to a register;
// partitions by a lane permutation from a table, compare masks in the mask registers.
#if defined(__x86_64__)

#include "loops.hpp"
#include "sorts.hpp"
#include "sort/tables.hpp"
#include "targets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <immintrin.h>

ZELKON_TARGET_AVX512
namespace zelkon::array_math::keysort::avx512 {
namespace {

constexpr std::size_t vector_bytes = 64;
#include "vectors_per_level.hpp"

inline __m512i lanes_from_bytes(std::uint64_t packed) { return _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(packed))); }

struct key_registers {
    using T = std::int64_t;
    using V = __m512i;
    using M = __mmask8;
    static constexpr std::size_t E = 8;
    static constexpr T pad = INT64_MAX;
    // Random doubles on Zen 5, against the defaults (ns per element, with a copy in):
    // 2.78 to 2.40 at 1e5 and 4.8 to 4.3 at 1e7. Eight registers a batch gained in the
    // caches and lost from memory (5.3 at 1e7) until the partitions prefetched ahead:
    // 8 KiB ahead, 4.26 to 3.9 at 1e7 (four registers a batch beyond 8 MiB and no
    // prefetch before), and nothing lost in the caches; 4 KiB ahead 2 % faster than 8
    // (3.84 to 3.77), 2 KiB as fast as 8. The columns of the networks by fewest
    // exchanges: 2.33 to 2.29 at 1e5.
    static constexpr std::size_t small_partition = 512, partition_batch = 8, prefetch_ahead = 512;
    static constexpr bool fewest_exchanges = true;
    // A sampled pivot: random doubles at 1e7 2.5-3 % faster (3.75 to 3.65; the elements
    // partitioned per element 17.2 to 16.6), four distinct values at 1e5 14-17 %; from
    // 8192 to 65536 alike, from 1M only 1.3 %; below 65536 the organ pipe lost (5 % at 1e5
    // from 16384 on). At AVX2 it gained 2.3 % at 1e7 but cost four distinct values 13 % at 1e5.
    static constexpr std::size_t sampled_from = 65536;

    static V keys_of(V bits)
    {
        return _mm512_xor_si512(bits, _mm512_and_si512(_mm512_srai_epi64(bits, 63), _mm512_set1_epi64(INT64_MAX)));
    }
    static M greater(V a, V b) { return _mm512_cmpgt_epi64_mask(a, b); }
    static M equal(V a, V b) { return _mm512_cmpeq_epi64_mask(a, b); }
    static unsigned bits(M m) { return m; }
    static V select(M m, V a, V b) { return _mm512_mask_blend_epi64(m, b, a); }
    static V gather(const std::int64_t *base, V at) { return _mm512_i64gather_epi64(at, base, 8); }
    static V following(V a, V b) { return _mm512_alignr_epi64(b, a, 1); }

    static std::int64_t key(T k) { return k; }
    static V load(const T *p) { return _mm512_loadu_si512(p); }
    static void store(T *p, V v) { _mm512_storeu_si512(p, v); }
    // The first `count` elements (at most E); the rest padding. Touches only those.
    static V load_first(const T *p, std::size_t count)
    {
        return _mm512_mask_loadu_epi64(_mm512_set1_epi64(pad), static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(count))), p);
    }
    static void store_first(T *p, V v, std::size_t count)
    {
        _mm512_mask_storeu_epi64(p, static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(count))), v);
    }
    static V broadcast(std::int64_t k) { return _mm512_set1_epi64(k); }
    static unsigned below(V v, V p) { return _mm512_cmplt_epi64_mask(v, p); }
    static unsigned at_most(V v, V p) { return _mm512_cmple_epi64_mask(v, p); }
    static V select_first(V v, unsigned m) { return _mm512_permutexvar_epi64(lanes_from_bytes(keys_8[m]), v); }
    static void order(V &a, V &b)
    {
        const V lo = _mm512_min_epi64(a, b);
        b = _mm512_max_epi64(a, b);
        a = lo;
    }
    template <int J>
    static V partner(V v)
    {
        if constexpr (J == 1)
            return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
        else if constexpr (J == 2)
            return _mm512_permutex_epi64(v, 0x4E);
        else
            return _mm512_shuffle_i64x2(v, v, 0x4E);
    }
    template <int J, unsigned smaller>
    static V order_lanes(V v)
    {
        const V p = partner<J>(v);
        return _mm512_mask_min_epi64(_mm512_max_epi64(v, p), static_cast<__mmask8>(smaller), v, p);
    }

    // Lane e takes lane e ^ M, for M = 2^k - 1.
    template <int M>
    static V mirror_lanes(V v)
    {
        if constexpr (M == 1)
            return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
        else if constexpr (M == 3)
            return _mm512_permutex_epi64(v, 0x1B);
        else
            return _mm512_permutexvar_epi64(_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), v);
    }
    // The lanes of `mask` from b, the others from a.
    template <unsigned mask>
    static V blend(V a, V b) { return _mm512_mask_blend_epi64(static_cast<__mmask8>(mask), a, b); }

    // Swaps the register bits and the lane bits of eight registers, one bit at a time.
    static void transpose(V *v)
    {
        for (std::size_t j = 0; j < 8; j += 2) {
            const V a = v[j], b = v[j + 1];
            v[j] = _mm512_unpacklo_epi64(a, b);
            v[j + 1] = _mm512_unpackhi_epi64(a, b);
        }
        const V low2 = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), high2 = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (std::size_t j : {0, 1, 4, 5}) {
            const V a = v[j], b = v[j + 2];
            v[j] = _mm512_permutex2var_epi64(a, low2, b);
            v[j + 2] = _mm512_permutex2var_epi64(a, high2, b);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            const V a = v[j], b = v[j + 4];
            v[j] = _mm512_shuffle_i64x2(a, b, 0x44);
            v[j + 4] = _mm512_shuffle_i64x2(a, b, 0xEE);
        }
    }
};

// Pairs: the key in the even lane, the position in the odd lane after it.
struct pair_registers {
    using T = keyed_index;
    using V = __m512i;
    static constexpr std::size_t E = 4;
    static constexpr T pad = {INT64_MAX, 0};
    static constexpr __mmask8 key_lanes = 0x55;

    static std::int64_t key(const T &t) { return t.key; }
    static V load(const T *p) { return _mm512_loadu_si512(p); }
    static void store(T *p, V v) { _mm512_storeu_si512(p, v); }
    static V load_first(const T *p, std::size_t count)
    {
        const V padding = _mm512_set_epi64(0, INT64_MAX, 0, INT64_MAX, 0, INT64_MAX, 0, INT64_MAX);
        return _mm512_mask_loadu_epi64(padding, static_cast<__mmask8>(_bzhi_u32(0xFF, 2 * static_cast<unsigned>(count))), p);
    }
    static void store_first(T *p, V v, std::size_t count)
    {
        _mm512_mask_storeu_epi64(p, static_cast<__mmask8>(_bzhi_u32(0xFF, 2 * static_cast<unsigned>(count))), v);
    }
    static V broadcast(std::int64_t k) { return _mm512_set1_epi64(k); }
    static unsigned elements(__mmask8 lanes) { return _pext_u32(lanes, key_lanes); }
    static __mmask8 whole(unsigned lanes) { return static_cast<__mmask8>(lanes | (lanes << 1)); }
    static unsigned below(V v, V p) { return elements(_mm512_mask_cmplt_epi64_mask(key_lanes, v, p)); }
    static unsigned at_most(V v, V p) { return elements(_mm512_mask_cmple_epi64_mask(key_lanes, v, p)); }
    static V select_first(V v, unsigned m) { return _mm512_permutexvar_epi64(lanes_from_bytes(pairs_4[m]), v); }
    static void order(V &a, V &b)
    {
        const __mmask8 swap = whole(_mm512_mask_cmpgt_epi64_mask(key_lanes, a, b));
        const V lo = _mm512_mask_blend_epi64(swap, a, b);
        b = _mm512_mask_blend_epi64(swap, b, a);
        a = lo;
    }
    template <int J>
    static V partner(V v)
    {
        if constexpr (J == 1)
            return _mm512_permutex_epi64(v, 0x4E);
        else
            return _mm512_shuffle_i64x2(v, v, 0x4E);
    }
    // The key lanes of the elements of m.
    static constexpr unsigned key_lanes_of(unsigned m)
    {
        unsigned w = 0;
        for (unsigned e = 0; e < E; ++e)
            w |= ((m >> e) & 1u) << (2 * e);
        return w;
    }
    template <int J, unsigned smaller>
    static V order_lanes(V v)
    {
        const V p = partner<J>(v);
        constexpr unsigned w = key_lanes_of(smaller);
        const unsigned lt = _mm512_mask_cmplt_epi64_mask(key_lanes, p, v);
        const unsigned gt = _mm512_mask_cmpgt_epi64_mask(key_lanes, p, v);
        return _mm512_mask_blend_epi64(whole((w & lt) | (~w & gt)), v, p);
    }

    // Element e takes element e ^ M, for M = 1 or 3.
    template <int M>
    static V mirror_lanes(V v)
    {
        return _mm512_shuffle_i64x2(v, v, M == 1 ? 0xB1 : 0x1B);
    }
    // The elements of `mask` from b, the others from a.
    template <unsigned mask>
    static V blend(V a, V b) { return _mm512_mask_blend_epi64(whole(key_lanes_of(mask)), a, b); }

    // One bit at a time, as for the keys.
    static void transpose(V *v)
    {
        const V even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (std::size_t j = 0; j < 4; j += 2) {
            const V a = v[j], b = v[j + 1];
            v[j] = _mm512_permutex2var_epi64(a, even, b);
            v[j + 1] = _mm512_permutex2var_epi64(a, odd, b);
        }
        for (std::size_t j = 0; j < 2; ++j) {
            const V a = v[j], b = v[j + 2];
            v[j] = _mm512_shuffle_i64x2(a, b, 0x44);
            v[j + 2] = _mm512_shuffle_i64x2(a, b, 0xEE);
        }
    }
};

}  // namespace

#include "sort/sort-inl.hpp"

}  // namespace zelkon::array_math::keysort::avx512
ZELKON_TARGET_END

#endif
