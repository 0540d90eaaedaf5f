// The registers of the sorts at the AVX2 level (the algorithm is sort/sort-inl.hpp): four
// keys, four argsort tags, or two (key, position) pairs, to a register; partitions by a
// lane permutation from a table (AVX2 has no compress).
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

ZELKON_TARGET_AVX2
namespace zelkon::array_math::keysort::avx2 {
namespace {

constexpr std::size_t vector_bytes = 32;
#include "vectors_per_level.hpp"

// The 32-bit lane indices of a table entry, one nibble each (vpermd reads three bits).
inline __m256i lanes_from_nibbles(std::uint32_t packed)
{
    return _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(packed)), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
}

inline __m256i load256(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline void store256(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
inline unsigned sign_bits(__m256i v) { return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(v))); }
// The vpblendd immediate of the 32-bit lanes of the elements of m, elements of `width`
// 32-bit lanes.
constexpr int blend_lanes(unsigned m, unsigned width)
{
    unsigned imm = 0;
    for (unsigned lane = 0; lane < 8; ++lane)
        imm |= ((m >> (lane / width)) & 1u) << lane;
    return static_cast<int>(imm);
}

// All ones in the lanes before lane `count`, for lanes counted by `first_lanes`.
inline __m256i lanes_before(std::size_t count, __m256i first_lanes)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), first_lanes);
}

struct key_registers {
    using T = std::int64_t;
    using V = __m256i;
    using M = __m256i;  // all ones in the lanes of the mask
    static constexpr std::size_t E = 4;
    static constexpr T pad = INT64_MAX;
    static constexpr std::size_t small_partition = 512;
    static constexpr bool fewest_exchanges = true;
    static constexpr bool copied_out = true;
    static constexpr std::size_t partition_batch = 8;

    static V keys_of(V bits)
    {
        const V negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
        return _mm256_xor_si256(bits, _mm256_and_si256(negative, _mm256_set1_epi64x(INT64_MAX)));
    }
    static M greater(V a, V b) { return _mm256_cmpgt_epi64(a, b); }
    static M equal(V a, V b) { return _mm256_cmpeq_epi64(a, b); }
    static unsigned bits(M m) { return sign_bits(m); }
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
    static V gather(const std::int64_t *base, V at)
    {
        return _mm256_i64gather_epi64(reinterpret_cast<const long long *>(base), at, 8);
    }
    static V following(V a, V b) { return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, b, 0x21), a, 8); }

    static std::int64_t key(T k) { return k; }
    static V load(const T *p) { return load256(p); }
    static void store(T *p, V v) { store256(p, v); }
    // The first `count` elements (at most E); the rest padding. Touches only those.
    static V load_first(const T *p, std::size_t count)
    {
        const V m = lanes_before(count, _mm256_setr_epi64x(0, 1, 2, 3));
        return _mm256_blendv_epi8(_mm256_set1_epi64x(pad), _mm256_maskload_epi64(reinterpret_cast<const long long *>(p), m), m);
    }
    static void store_first(T *p, V v, std::size_t count)
    {
        _mm256_maskstore_epi64(reinterpret_cast<long long *>(p), lanes_before(count, _mm256_setr_epi64x(0, 1, 2, 3)), v);
    }
    static V broadcast(std::int64_t k) { return _mm256_set1_epi64x(k); }
    static unsigned below(V v, V p) { return sign_bits(_mm256_cmpgt_epi64(p, v)); }
    static unsigned at_most(V v, V p) { return ~sign_bits(_mm256_cmpgt_epi64(v, p)) & 0xF; }
    static V select_first(V v, unsigned m) { return _mm256_permutevar8x32_epi32(v, lanes_from_nibbles(keys_4[m])); }
    // Swaps by exclusive or: a and b exchange the lanes where a > b.
    static void order(V &a, V &b)
    {
        const V flip = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_cmpgt_epi64(a, b));
        a = _mm256_xor_si256(a, flip);
        b = _mm256_xor_si256(b, flip);
    }
    template <int J>
    static V partner(V v)
    {
        if constexpr (J == 1)
            return _mm256_shuffle_epi32(v, 0x4E);
        else
            return _mm256_permute4x64_epi64(v, 0x4E);
    }
    template <int J, unsigned smaller>
    static V order_lanes(V v)
    {
        V lo = v, hi = partner<J>(v);
        order(lo, hi);
        return _mm256_blend_epi32(hi, lo, blend_lanes(smaller, 2));
    }

    template <int M>
    static V mirror_lanes(V v)
    {
        return M == 1 ? _mm256_shuffle_epi32(v, 0x4E) : _mm256_permute4x64_epi64(v, 0x1B);
    }
    template <unsigned mask>
    static V blend(V a, V b) { return _mm256_blend_epi32(a, b, blend_lanes(mask, 2)); }
    // Swaps the register bits and the lane bits of four registers, one bit at a time.
    static void transpose(V *v)
    {
        for (std::size_t j = 0; j < 4; j += 2) {
            const V a = v[j], b = v[j + 1];
            v[j] = _mm256_unpacklo_epi64(a, b);
            v[j + 1] = _mm256_unpackhi_epi64(a, b);
        }
        for (std::size_t j = 0; j < 2; ++j) {
            const V a = v[j], b = v[j + 2];
            v[j] = _mm256_permute2x128_si256(a, b, 0x20);
            v[j + 2] = _mm256_permute2x128_si256(a, b, 0x31);
        }
    }
};

// Pairs: the key in the even lane, the position in the odd lane after it.
struct pair_registers {
    using T = keyed_index;
    using V = __m256i;
    static constexpr std::size_t E = 2;
    static constexpr T pad = {INT64_MAX, 0};

    static std::int64_t key(const T &t) { return t.key; }
    static V load(const T *p) { return load256(p); }
    static void store(T *p, V v) { store256(p, v); }
    static V load_first(const T *p, std::size_t count)
    {
        const V m = lanes_before(count, _mm256_setr_epi64x(0, 0, 1, 1));
        const V padding = _mm256_setr_epi64x(INT64_MAX, 0, INT64_MAX, 0);
        return _mm256_blendv_epi8(padding, _mm256_maskload_epi64(reinterpret_cast<const long long *>(p), m), m);
    }
    static void store_first(T *p, V v, std::size_t count)
    {
        _mm256_maskstore_epi64(reinterpret_cast<long long *>(p), lanes_before(count, _mm256_setr_epi64x(0, 0, 1, 1)), v);
    }
    static V broadcast(std::int64_t k) { return _mm256_set1_epi64x(k); }
    static unsigned elements(__m256i compared)
    {
        const unsigned lanes = sign_bits(compared);
        return (lanes & 1) | ((lanes >> 1) & 2);
    }
    // A comparison of the key lanes, spread over each whole pair.
    static V whole(V compared) { return _mm256_shuffle_epi32(compared, 0x44); }
    static unsigned below(V v, V p) { return elements(_mm256_cmpgt_epi64(p, v)); }
    static unsigned at_most(V v, V p) { return ~elements(_mm256_cmpgt_epi64(v, p)) & 3; }
    static V select_first(V v, unsigned m) { return _mm256_permutevar8x32_epi32(v, lanes_from_nibbles(pairs_2[m])); }
    static void order(V &a, V &b)
    {
        const V flip = _mm256_and_si256(_mm256_xor_si256(a, b), whole(_mm256_cmpgt_epi64(a, b)));
        a = _mm256_xor_si256(a, flip);
        b = _mm256_xor_si256(b, flip);
    }
    template <int J, unsigned smaller>
    static V order_lanes(V v)
    {
        static_assert(J == 1);
        const V p = _mm256_permute4x64_epi64(v, 0x4E);
        const V partner_less = whole(_mm256_cmpgt_epi64(v, p)), partner_greater = whole(_mm256_cmpgt_epi64(p, v));
        return _mm256_blendv_epi8(v, p, _mm256_blend_epi32(partner_greater, partner_less, blend_lanes(smaller, 4)));
    }

    template <int M>
    static V mirror_lanes(V v)
    {
        static_assert(M == 1);
        return _mm256_permute4x64_epi64(v, 0x4E);
    }
    template <unsigned mask>
    static V blend(V a, V b) { return _mm256_blend_epi32(a, b, blend_lanes(mask, 4)); }
    static void transpose(V *v)
    {
        const V a = v[0], b = v[1];
        v[0] = _mm256_permute2x128_si256(a, b, 0x20);
        v[1] = _mm256_permute2x128_si256(a, b, 0x31);
    }
};

}  // namespace

#include "sort/sort-inl.hpp"

}  // namespace zelkon::array_math::keysort::avx2
ZELKON_TARGET_END

#endif
