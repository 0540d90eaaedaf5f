// The sorts of a vector level, written once over its registers: sort_doubles, sort_pairs
// and argsort_by_tags (simd/sorts.hpp), with their drivers (the check for ordered input,
// the key map, the tags and the second sort of their runs) and the quicksort they share.
// Included once per level, inside that level's namespace under its target pragma, after
// vectors_per_level.hpp and, in an anonymous namespace, the level's two register traits:
//
//   key_registers   64-bit keys (T = std::int64_t), the register operations and settings
//                   quicksort-inl.hpp names, and for the drivers here:
//                     keys_of(v)        key_of (sort.hpp) of each lane
//                     M                 a mask of lanes; greater(a, b) and equal(a, b)
//                                       the lanes where a > b or a == b, bits(m) its
//                                       lanes as the low E bits of an integer, and
//                                       select(m, a, b) the lanes of m from a, the others
//                                       from b
//                     gather(base, v)   the 64-bit elements of base at the positions v
//                     following(a, b)   lanes 1 to E - 1 of a, then lane 0 of b
//   pair_registers  keyed_index records, with quicksort-inl.hpp's operations
//
// The arithmetic on registers here is GCC's on vector types; vec<> and bitcast<> come
// from vectors_per_level.hpp. Includes only the other parts of the algorithm, no level's
// code; no include guard.

namespace {

#include "elementwise-inl.hpp"
#include "quicksort-inl.hpp"

using V = key_registers::V;
constexpr std::size_t E = key_registers::E;
constexpr unsigned all_lanes = (1u << E) - 1;
using lanes_u64 = vec<std::uint64_t, sizeof(V)>;

// The lanes in reverse order.
inline V mirror(V v) { return key_registers::mirror_lanes<static_cast<int>(E) - 1>(v); }

// Wrapping lane arithmetic, on unsigned lanes.
inline V plus(V a, V b) { return V(lanes_u64(a) + lanes_u64(b)); }
inline V minus(V a, V b) { return V(lanes_u64(a) - lanes_u64(b)); }
inline V splat(std::int64_t k) { return key_registers::broadcast(k); }
inline V splat(std::uint64_t k) { return key_registers::broadcast(static_cast<std::int64_t>(k)); }

// Doubles sorted by their bit patterns, as the keys sort_key gives: the first partition
// maps the values it reads to keys, and each part is mapped back where it is finished.
struct value_registers : key_registers {
    static constexpr bool of_values = true;
    static V to_keys(V bits) { return minus(keys_of(bits), splat(nan_shift)); }
    static V to_values(V keys) { return keys_of(plus(keys, splat(nan_shift))); }
    static std::int64_t key_of_value(T bits) { return sort_key(bits); }
    static void to_keys(T *a, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + E <= n; i += E)
            store(a + i, to_keys(load(a + i)));
        for (; i < n; ++i)
            a[i] = sort_key(a[i]);
    }
    static void to_values(T *a, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + E <= n; i += E)
            store(a + i, to_values(load(a + i)));
        for (; i < n; ++i)
            a[i] = bits_of_key(a[i]);
    }
};

// argsort's tags: the pivot's low bits are clear, so that below compares the upper bits;
// at_most sets them. Partitions therefore see tags with equal upper bits as equal keys, and
// few distinct values take the quicksort's path for equal keys. Networks compare whole
// tags, which orders them by their upper bits too.
struct tag_registers : key_registers {
    static std::int64_t key(T t) { return t & ~tag_mask; }
    static unsigned at_most(V v, V p) { return key_registers::at_most(v, p | splat(tag_mask)); }
};

using R = key_registers;

// Whether the doubles with the bit patterns xs[0, n) are in the order of their keys, as
// far as the first descent. Reads only: the two halves at once, two streams of reads from
// memory rather than one (sorted doubles at 1e7, with a copy in: 0.53 to 0.49 ns per
// element on Zen 5); each key is compared with the next, taken from the register after it
// by `following` rather than by a load one element on (a load across two cache lines).
// The registers are read from register boundaries, the elements before the first one
// checked alone: loads across cache lines took the scan of 1e7 sorted doubles 16 bytes
// off a boundary from 0.18 to 0.28 ns per element.
bool in_order(const std::int64_t *xs, std::size_t n)
{
    const std::size_t head = (std::size_t(0) - reinterpret_cast<std::uintptr_t>(xs)) % sizeof(V) / sizeof(*xs);
    if (n > head) {
        for (std::size_t k = 0; k < head; ++k)
            if (sort_key(xs[k + 1]) < sort_key(xs[k]))
                return false;
        xs += head;
        n -= head;
    }
    using K = value_registers;
    std::size_t i = 0;
    const std::size_t half = n / 2 / E * E;
    if (half >= 2 * E) {
        const std::int64_t *ys = xs + half;
        V a = K::to_keys(R::load(xs)), c = K::to_keys(R::load(ys));
        for (; i + 2 * E <= half; i += E) {
            const V b = K::to_keys(R::load(xs + i + E)), d = K::to_keys(R::load(ys + i + E));
            if (R::below(R::following(a, b), a) | R::below(R::following(c, d), c))
                return false;
            a = b, c = d;
        }
        // The pairs of the first half from i on (the last one reaches into the second),
        // then those of the second from i on.
        for (std::size_t k = i; k < half; ++k)
            if (sort_key(xs[k + 1]) < sort_key(xs[k]))
                return false;
        i += half;
    }
    for (; i + 1 < n; ++i)
        if (sort_key(xs[i + 1]) < sort_key(xs[i]))
            return false;
    return true;
}

// Whether the keys of the doubles with the bit patterns xs[0, n) never ascend; if so,
// reverses them, which sorts them (equal keys are equal bit patterns). The check runs
// from both ends inwards and swaps each pair of registers once they are checked, so that
// reversed input takes a single pass; an ascent found on the way leaves the ends swapped,
// a permutation still, for the quicksort to sort.
bool reversed_in_place(std::int64_t *xs, std::size_t n)
{
    using K = value_registers;
    std::size_t lo = 0, hi = n;
    if (n >= 2 * E) {
        // The front register at lo, the back one at hi - E in mirrored lanes (so that the
        // keys of both ends ascend through the lanes), each with its keys; every register is
        // read before either end is written.
        V front = R::load(xs), front_keys = K::to_keys(front);
        V back = mirror(R::load(xs + n - E)), back_keys = K::to_keys(back);
        for (; hi - lo >= 2 * E; lo += E, hi -= E) {
            const V next = R::load(xs + lo + E), next_keys = K::to_keys(next);
            const V before = mirror(R::load(xs + hi - 2 * E)), before_keys = K::to_keys(before);
            if (R::below(front_keys, R::following(front_keys, next_keys)) |
                R::below(R::following(back_keys, before_keys), back_keys))
                return false;
            R::store(xs + lo, back);
            R::store(xs + hi - E, mirror(front));
            front = next, front_keys = next_keys, back = before, back_keys = before_keys;
        }
    }
    // The middle, from memory: fewer than 2 E elements, whose neighbours outside are checked.
    for (std::size_t k = lo; k + 1 < hi; ++k)
        if (sort_key(xs[k]) < sort_key(xs[k + 1]))
            return false;
    for (; hi - lo >= 2; ++lo, --hi) {
        const std::int64_t t = xs[lo];
        xs[lo] = xs[hi - 1];
        xs[hi - 1] = t;
    }
    return true;
}

// ---- argsort by tags -----------------------------------------------------------------

// The end of the run of tags from tags[i] on with the upper bits of tags[i], up to n.
std::size_t run_end(const std::int64_t *tags, std::size_t i, std::size_t n)
{
    const V first = splat(tags[i] & ~tag_mask), upper = splat(~tag_mask);
    std::size_t end = i + 1;
    for (; end + E <= n; end += E) {
        const unsigned same = R::bits(R::equal(R::load(tags + end) & upper, first));
        if (same != all_lanes)
            return end + static_cast<std::size_t>(__builtin_ctz(~same));
    }
    while (end < n && ((tags[end] ^ tags[i]) & ~tag_mask) == 0)
        ++end;
    return end;
}

// Whether the elements of the n tags all have the bits of the first.
bool equal_keys(const char *xs, std::ptrdiff_t stride, const std::int64_t *tags, std::size_t n)
{
    auto bits_at = [xs, stride](std::int64_t tag) { return load_one<std::int64_t>(xs + (tag & tag_mask) * stride); };
    const std::int64_t first = bits_at(tags[0]);
    std::size_t i = 1;
    if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
        const V expected = splat(first), positions = splat(tag_mask);
        const std::int64_t *base = reinterpret_cast<const std::int64_t *>(xs);
        for (; i + E <= n; i += E)
            if (R::bits(R::equal(R::gather(base, R::load(tags + i) & positions), expected)) != all_lanes)
                return false;
    }
    for (; i < n; ++i)
        if (bits_at(tags[i]) != first)
            return false;
    return true;
}

// Leaves the positions alone in tags[i, end); returns end.
std::size_t untag(std::int64_t *tags, std::size_t i, std::size_t end)
{
    const V positions = splat(tag_mask);
    for (; i + E <= end; i += E)
        R::store(tags + i, R::load(tags + i) & positions);
    for (; i < end; ++i)
        tags[i] &= tag_mask;
    return end;
}

// What making the tags found out about the numbers among the elements.
struct tag_summary {
    std::size_t numbers;    // elements that are not NaN; their tags come first once sorted
    std::int64_t low_bits;  // the bits of every number, or-ed
};

// Tags the n doubles of a view, read by `xs`, into tags[0, n): the upper bits of the key
// complemented with `flip` (a NaN's, nan_tag) and the position in the low bits.
template <class Reader>
tag_summary tags_of(Reader xs, std::size_t n, std::int64_t flip, std::int64_t *tags)
{
    static_assert(sizeof(xs.vector(0)) == sizeof(V));
    alignas(64) static constexpr std::int64_t first_positions[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    static_assert(E <= 8);
    const V upper = splat(~tag_mask), nan = splat(nan_tag), flips = splat(flip), magnitude = splat(INT64_MAX),
            infinity = splat(INT64_C(0x7FF0000000000000)), zero = splat(std::int64_t(0)), step = splat(std::int64_t(E));
    V low = zero, at = R::load(first_positions);
    std::size_t nans = 0, i = 0;
    for (const std::size_t end = xs.vector_end(n); i + E <= end; i += E) {
        const V bits = bitcast<V>(xs.vector(i));
        const typename R::M is_nan = R::greater(bits & magnitude, infinity);
        const V key = (R::keys_of(bits) ^ flips) & upper;
        R::store(tags + i, R::select(is_nan, nan, key) | at);
        low = low | R::select(is_nan, zero, bits);
        nans += static_cast<std::size_t>(__builtin_popcount(R::bits(is_nan)));
        at = plus(at, step);
    }
    std::int64_t lows[E];
    R::store(lows, low);
    tag_summary made = {n - nans, 0};
    for (std::size_t l = 0; l < E; ++l)
        made.low_bits |= lows[l];
    for (; i < n; ++i) {
        const std::int64_t bits = bitcast<std::int64_t>(xs.one(i));
        const bool is_nan = (bits & INT64_MAX) > INT64_C(0x7FF0000000000000);
        tags[i] = (is_nan ? nan_tag : (key_of(bits) ^ flip) & ~tag_mask) | static_cast<std::int64_t>(i);
        made.numbers -= is_nan;
        made.low_bits |= is_nan ? 0 : bits;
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
        const V positions = splat(tag_mask), upper = splat(~tag_mask), zero = splat(std::int64_t(0));
        auto key_at = [xs, stride, flip](std::int64_t at) {
            return key_of(load_one<std::int64_t>(xs + at * stride)) ^ flip;
        };
        while (i + 1 < numbers) {
            // A register at a time while no tag has the upper bits of the next.
            for (; i + E < numbers; i += E) {
                const V t = R::load(tags + i), next = R::load(tags + i + 1);
                if (R::bits(R::equal((t ^ next) & upper, zero)) != 0)
                    break;
                R::store(tags + i, t & positions);
            }
            if (i + 1 >= numbers)
                break;
            if (((tags[i] ^ tags[i + 1]) & ~tag_mask) != 0) {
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

void sort_doubles(double *xs, std::size_t n)
{
    std::int64_t *bits = reinterpret_cast<std::int64_t *>(xs);
    if (!in_order(bits, n) && !reversed_in_place(bits, n))
        quicksort<value_registers>::sort_values(bits, n);
}

void sort_pairs(keyed_index *pairs, std::size_t n) { quicksort<pair_registers>::run(pairs, n); }

// Make the tags, sort them, resolve the runs of equal upper bits.
void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds)
{
    std::int64_t *tags = reinterpret_cast<std::int64_t *>(inds);
    const tag_summary made = make_tags(xs, stride, n, flip, tags);
    quicksort<tag_registers>::run(tags, n);
    resolve_runs(xs, stride, n, flip, made, tags);
}
