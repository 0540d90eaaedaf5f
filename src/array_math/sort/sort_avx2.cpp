// The vectorised sort at the AVX2 level: four keys, four argsort tags, or two (key,
// position) pairs, to a register; partitions by a lane permutation from a table (AVX2
// has no compress).
#if defined(__x86_64__)

#include "sort.hpp"
#include "tables.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "simd/targets.hpp"

ZELKON_TARGET_AVX2
namespace zelkon::array_math::keysort::avx2 {
namespace {

constexpr std::size_t vector_bytes = 32;
#include "simd/vectors_per_level.hpp"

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

// The keys sort_doubles sorts by: key_of less the distance from INT64_MIN to the key of
// -inf. The numbers keep their order, -inf at INT64_MIN; the keys of NaNs with the sign
// bit set, which key_of puts below that of -inf, wrap around to the top, above those of
// the other NaNs. So every NaN sorts behind the numbers without being moved out first,
// and the map is still one to one.
constexpr std::uint64_t nan_shift = 0x000FFFFFFFFFFFFFu;

inline std::int64_t sort_key(std::int64_t bits) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(key_of(bits)) - nan_shift); }
inline std::int64_t bits_of_key(std::int64_t k) { return key_of(static_cast<std::int64_t>(static_cast<std::uint64_t>(k) + nan_shift)); }

// key_of of each lane.
inline __m256i keys_of(__m256i bits)
{
    const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
    return _mm256_xor_si256(bits, _mm256_and_si256(negative, _mm256_set1_epi64x(INT64_MAX)));
}

inline __m256i sort_keys(__m256i bits)
{
    return _mm256_sub_epi64(keys_of(bits), _mm256_set1_epi64x(static_cast<long long>(nan_shift)));
}
inline __m256i bits_of_keys(__m256i keys)
{
    return keys_of(_mm256_add_epi64(keys, _mm256_set1_epi64x(static_cast<long long>(nan_shift))));
}

// The bit patterns of doubles, sorted by sort_key.
struct key_registers {
    using T = std::int64_t;
    using V = __m256i;
    static constexpr std::size_t E = 4;
    static constexpr T pad = INT64_MAX;
    static constexpr std::size_t small_partition = 512;
    static constexpr bool fewest_exchanges = true;
    static constexpr bool copied_out = true;
    static constexpr std::size_t partition_batch = 8;

    static constexpr bool of_values = true;
    static V to_keys(V bits) { return sort_keys(bits); }
    static V to_values(V keys) { return bits_of_keys(keys); }
    static std::int64_t key_of_value(T bits) { return sort_key(bits); }
    static void to_keys(T *a, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            a[i] = sort_key(a[i]);
    }
    static void to_values(T *a, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            store256(a + i, bits_of_keys(load256(a + i)));
        for (; i < n; ++i)
            a[i] = bits_of_key(a[i]);
    }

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

// argsort's tags (sort.hpp): the pivot's low bits are clear, so that below compares the
// upper bits; at_most sets them. Partitions therefore see tags with equal upper bits as
// equal keys, and few distinct values take the quicksort's path for equal keys. Networks
// compare whole tags, which orders them by their upper bits too.
struct tag_registers : key_registers {
    // Tags are made by argsort_by_tags itself, and stay tags until it untags them.
    static constexpr bool of_values = false;
    static std::int64_t key(T t) { return t & ~tag_mask; }
    static unsigned at_most(V v, V p)
    {
        return ~sign_bits(_mm256_cmpgt_epi64(v, _mm256_or_si256(p, _mm256_set1_epi64x(tag_mask)))) & 0xF;
    }
};

#include "elementwise-inl.hpp"
#include "quicksort-inl.hpp"

// Whether the doubles xs[0, n) are in the order of their keys, as far as the first
// descent: each register of keys is compared with the one a lane further on.
bool in_order(const double *xs, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) {
        const __m256i a = sort_keys(load256(xs + i)), a_next = sort_keys(load256(xs + i + 1));
        const __m256i b = sort_keys(load256(xs + i + 4)), b_next = sort_keys(load256(xs + i + 5));
        const __m256i descents = _mm256_or_si256(_mm256_cmpgt_epi64(a, a_next), _mm256_cmpgt_epi64(b, b_next));
        if (!_mm256_testz_si256(descents, descents))
            return false;
    }
    for (; i + 1 < n; ++i) {
        std::int64_t bits, next;
        std::memcpy(&bits, xs + i, sizeof bits);
        std::memcpy(&next, xs + i + 1, sizeof next);
        if (sort_key(next) < sort_key(bits))
            return false;
    }
    return true;
}

}  // namespace

void sort_doubles(double *xs, std::size_t n)
{
    if (!in_order(xs, n))
        quicksort<key_registers>::sort_values(reinterpret_cast<std::int64_t *>(xs), n);
}

void sort_pairs(keyed_index *pairs, std::size_t n) { quicksort<pair_registers>::run(pairs, n); }

namespace {

// The end of the run of tags from tags[i] on with the upper bits of tags[i], up to n.
std::size_t run_end(const std::int64_t *tags, std::size_t i, std::size_t n)
{
    const __m256i first = _mm256_set1_epi64x(tags[i]);
    std::size_t end = i + 1;
    for (; end + 4 <= n; end += 4) {
        const __m256i differ = _mm256_srli_epi64(_mm256_xor_si256(load256(tags + end), first), tag_bits);
        const unsigned same = sign_bits(_mm256_cmpeq_epi64(differ, _mm256_setzero_si256()));
        if (same != 0xF)
            return end + static_cast<std::size_t>(__builtin_ctz(~same));
    }
    while (end < n && (static_cast<std::uint64_t>(tags[end] ^ tags[i]) >> tag_bits) == 0)
        ++end;
    return end;
}

// Whether the elements of the n tags all have the bits of the first.
bool equal_keys(const char *xs, std::ptrdiff_t stride, const std::int64_t *tags, std::size_t n)
{
    auto bits_at = [xs, stride](std::int64_t tag) {
        std::int64_t bits;
        std::memcpy(&bits, xs + (tag & tag_mask) * stride, sizeof bits);
        return bits;
    };
    const std::int64_t first = bits_at(tags[0]);
    std::size_t i = 1;
    if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
        const __m256i expected = _mm256_set1_epi64x(first), positions = _mm256_set1_epi64x(tag_mask);
        const long long *base = reinterpret_cast<const long long *>(xs);
        for (; i + 4 <= n; i += 4) {
            const __m256i bits = _mm256_i64gather_epi64(base, _mm256_and_si256(load256(tags + i), positions), 8);
            if (sign_bits(_mm256_cmpeq_epi64(bits, expected)) != 0xF)
                return false;
        }
    }
    for (; i < n; ++i)
        if (bits_at(tags[i]) != first)
            return false;
    return true;
}

// Leaves the positions alone in tags[i, end); returns end.
std::size_t untag(std::int64_t *tags, std::size_t i, std::size_t end)
{
    const __m256i positions = _mm256_set1_epi64x(tag_mask);
    for (; i + 4 <= end; i += 4)
        store256(tags + i, _mm256_and_si256(load256(tags + i), positions));
    for (; i < end; ++i)
        tags[i] &= tag_mask;
    return end;
}

// What making the tags found out about the numbers among the elements.
struct tag_summary {
    std::size_t numbers;   // elements that are not NaN; their tags come first once sorted
    std::int64_t low_bits;  // the bits of every number, or-ed
};

// The upper bits of a NaN's tag: the largest of all, so that NaNs sort last in both
// directions.
constexpr std::int64_t nan_tag = INT64_MAX & ~tag_mask;

// Tags the n doubles of a view, read by `xs`, into tags[0, n): the upper bits of the key
// complemented with `flip` (a NaN's, nan_tag) and the position in the low bits.
template <class Reader>
tag_summary tags_of(Reader xs, std::size_t n, std::int64_t flip, std::int64_t *tags)
{
    __m256i low = _mm256_setzero_si256(), nans = _mm256_setzero_si256();
    const __m256i upper = _mm256_set1_epi64x(~tag_mask), nan = _mm256_set1_epi64x(nan_tag),
                  flips = _mm256_set1_epi64x(flip);
    __m256i at = _mm256_setr_epi64x(0, 1, 2, 3);
    std::size_t i = 0;
    for (const std::size_t end = xs.vector_end(n); i + 4 <= end; i += 4) {
        const __m256d v = xs.vector(i);
        const __m256i bits = _mm256_castpd_si256(v);
        const __m256i is_nan = _mm256_castpd_si256(_mm256_cmp_pd(v, v, _CMP_UNORD_Q));
        const __m256i key = _mm256_and_si256(_mm256_xor_si256(keys_of(bits), flips), upper);
        store256(tags + i, _mm256_or_si256(_mm256_blendv_epi8(key, nan, is_nan), at));
        low = _mm256_or_si256(low, _mm256_andnot_si256(is_nan, bits));
        nans = _mm256_sub_epi64(nans, is_nan);
        at = _mm256_add_epi64(at, _mm256_set1_epi64x(4));
    }
    std::int64_t lows[4], counts[4];
    store256(lows, low);
    store256(counts, nans);
    tag_summary made = {n - static_cast<std::size_t>(counts[0] + counts[1] + counts[2] + counts[3]),
                        lows[0] | lows[1] | lows[2] | lows[3]};
    for (; i < n; ++i) {
        const std::int64_t bits = bitcast<std::int64_t>(xs.one(i));
        const bool nan = (bits & INT64_MAX) > INT64_C(0x7FF0000000000000);
        tags[i] = (nan ? nan_tag : (key_of(bits) ^ flip) & ~tag_mask) | static_cast<std::int64_t>(i);
        made.numbers -= nan;
        made.low_bits |= nan ? 0 : bits;
    }
    return made;
}

struct tagged {
    std::size_t n;
    std::int64_t flip;
    std::int64_t *tags;
    template <class Reader>
    tag_summary operator()(const Reader &xs) const
    {
        return tags_of(xs, n, flip, tags);
    }
};

// The same for the n doubles at xs, `stride` bytes apart, read as the loops read views.
tag_summary make_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::int64_t *tags)
{
    return with_reader<double>(xs, stride, n, tagged{n, flip, tags});
}

// Sorted tags are in order but among equal upper bits, where the keys may still differ in
// their low bits: such a run is tagged again, with the low bits of the keys as upper bits,
// and sorted once more. Leaves the positions alone in tags[0, n).
void resolve_runs(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, const tag_summary &made,
                  std::int64_t *tags)
{
    const std::size_t numbers = made.numbers;
    std::size_t i = 0;
    // When the low bits of every number are clear, a key's low bits are set by its sign,
    // so equal upper bits mean equal keys and no run needs sorting again (integers, and
    // other short mantissas).
    if ((made.low_bits & tag_mask) != 0) {
        const __m256i positions = _mm256_set1_epi64x(tag_mask);
        auto same_upper = [](std::int64_t a, std::int64_t b) {
            return (static_cast<std::uint64_t>(a ^ b) >> tag_bits) == 0;
        };
        auto key_at = [xs, stride, flip](std::int64_t at) {
            std::int64_t bits;
            std::memcpy(&bits, xs + at * stride, sizeof bits);
            return key_of(bits) ^ flip;
        };
        while (i + 1 < numbers) {
            // Four tags at a time while none has the upper bits of the next.
            for (; i + 4 < numbers; i += 4) {
                const __m256i t = load256(tags + i), next = load256(tags + i + 1);
                const __m256i same = _mm256_cmpeq_epi64(_mm256_srli_epi64(_mm256_xor_si256(t, next), tag_bits),
                                                        _mm256_setzero_si256());
                if (!_mm256_testz_si256(same, same))
                    break;
                store256(tags + i, _mm256_and_si256(t, positions));
            }
            if (i + 1 >= numbers)
                break;
            if (!same_upper(tags[i], tags[i + 1])) {
                tags[i] &= tag_mask;
                ++i;
                continue;
            }
            const std::size_t end = run_end(tags, i, numbers);
            // Repeated values make long runs of equal keys: those need no second sort.
            if (!equal_keys(xs, stride, tags + i, end - i)) {
                for (std::size_t j = i; j < end; ++j) {
                    const std::int64_t at = tags[j] & tag_mask;
                    tags[j] = (key_at(at) & tag_mask) << tag_bits | at;
                }
                quicksort<tag_registers>::run(tags + i, end - i);
            }
            i = untag(tags, i, end);
        }
    }
    untag(tags, i, n);
}

}  // namespace

// Make the tags, sort them, resolve the runs of equal upper bits.
void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds)
{
    std::int64_t *tags = reinterpret_cast<std::int64_t *>(inds);
    const tag_summary made = make_tags(xs, stride, n, flip, tags);
    quicksort<tag_registers>::run(tags, n);
    resolve_runs(xs, stride, n, flip, made, tags);
}

}  // namespace zelkon::array_math::keysort::avx2
ZELKON_TARGET_END

#endif
