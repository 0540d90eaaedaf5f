// The loops of simd::loops, written once over the vectors of one level and compiled
// once per level: each level's translation unit includes this file inside its own
// namespace, under its target pragma, after defining
//
//     this_level                  the level's name
//     sort_doubles, sort_pairs, argsort_by_tags
//                                 its sorts (simd/sort_<level>.cpp), or null where it has none
//     from_below(field name)      whether the field is left null, to run the level
//                                 below's loop (faster on this level's machines)
//     views_below                 null, or the table of a level below whose loops take
//                                 the views this level reads slower (below_for)
//     walks_from_memory           whether the element-wise maps walk views of an element
//                                 or fewer to a cache line beyond the caches (walked)
//     permute_packs_beyond        the span in bytes beyond which permute packs a view of
//                                 a cache line or more to an element on the machines that
//                                 choose this level; 0: never
//     streamed_below_from, streamed_below_to
//                                 the spans of contiguous views, in bytes, whose integer
//                                 sums take views_below's loops (none where equal)
//     vector_bytes                the width of its vectors
//     is_zero(vec<std::uint64_t>) every bit clear
//     clear_upper_halves()        zeros the upper halves of the vector registers, where
//                                 the level has registers wider than 16 bytes
//     root_bytes                  the width of its square-root vectors
//     sqrt_lanes(vec<double, root_bytes>)
//                                 the correctly rounded square root of each lane
//
// and after including every header used here (this file includes only its own part,
// vectors_per_level.hpp: the vector types, loads and the readers of views). Only
// operations whose results do not depend on the grouping are done lane-wise: integer
// wrap-around arithmetic, comparisons and element-wise maps; no floating-point
// arithmetic is reordered.
//
// No include guard: included once per level.

#include "vectors_per_level.hpp"

// The views that a level reads slower than the level below it, where it names that
// level's table as views_below: those that only single loads serve (strides other than
// those of unit_reader and picked_reader, see with_reader), and descending views of more
// than 8 MiB. (On Zen 5 avx512 read descending views of 16 MiB 1.04-1.19 times as slow
// as avx2, of 24 MiB 1.07-1.44 times, at 8 MiB 0.95-1.07.) The table to run such a
// view's loop from, else null.
template <class T>
inline const simd::loops *below_for(std::ptrdiff_t stride, std::size_t n)
{
    const bool descending_far = stride < 0 && simd::spans_beyond(stride, n, std::size_t(8) << 20);
    return loads_whole_vectors<T>(stride) && !descending_far ? nullptr : views_below;
}

// The same for the element-wise maps, which keep at a level that does not walk them the
// views that the level below walks.
inline const simd::loops *map_below_for(std::ptrdiff_t stride, std::size_t n)
{
    return !walks_from_memory && walked(stride, n) ? nullptr : below_for<double>(stride, n);
}

// The same for a pair of views, which share a reader only at one stride.
template <class T>
inline const simd::loops *below_for(std::ptrdiff_t a_stride, std::ptrdiff_t b_stride, std::size_t n)
{
    return a_stride == b_stride ? below_for<T>(a_stride, n) : views_below;
}

// The same for the integer sum of a contiguous view of `bytes`.
inline const simd::loops *below_for_span(std::size_t bytes)
{
    return bytes >= streamed_below_from && bytes < streamed_below_to ? views_below : nullptr;
}

// ---- Equality -------------------------------------------------------------------------

// The elements before a's first aligned vector one at a time, in order; then four
// vectors a block; the remainder one at a time, in order.
template <class T>
int equal_loop(const char *a, const char *b, std::size_t n)
{
    using V = vec<T>;
    using bits = vec<std::uint64_t>;
    constexpr std::size_t step = lanes<T>, block = 4 * step, size = sizeof(T);
    std::size_t i = 0;
    for (const std::size_t start = head<T>(a, n); i < start; ++i)
        if (!(load_one<T>(a + i * size) == load_one<T>(b + i * size)))
            return 0;
    for (; i + block <= n; i += block) {
        const char *p = a + i * size, *q = b + i * size;
        bits differ;
        if constexpr (std::is_floating_point_v<T>) {
            // The block's vectors are loaded before any compare: compares chained through
            // AVX-512 masks would take the later vectors from memory as masked loads, each
            // waiting for the compares before it (1.4 times as slow from memory, Zen 5).
            V x[4], y[4];
            for (std::size_t k = 0; k < 4; ++k) {
                x[k] = load_vector<V>(p + k * vector_bytes);
                y[k] = load_vector<V>(q + k * vector_bytes);
                asm("" : "+v"(x[k]), "+v"(y[k]));
            }
            // All-ones lanes where equal (ordered: a NaN is unequal).
            const auto same = (x[0] == y[0]) & (x[1] == y[1]) & (x[2] == y[2]) & (x[3] == y[3]);
            differ = ~bitcast<bits>(same);
        } else {
            differ = (load_vector<bits>(p) ^ load_vector<bits>(q)) |
                     (load_vector<bits>(p + vector_bytes) ^ load_vector<bits>(q + vector_bytes)) |
                     (load_vector<bits>(p + 2 * vector_bytes) ^ load_vector<bits>(q + 2 * vector_bytes)) |
                     (load_vector<bits>(p + 3 * vector_bytes) ^ load_vector<bits>(q + 3 * vector_bytes));
        }
        if (!is_zero(differ))
            return 0;
    }
    for (; i < n; ++i)
        if (!(load_one<T>(a + i * size) == load_one<T>(b + i * size)))
            return 0;
    return 1;
}

int equal_32(const char *a, const char *b, std::size_t n) { return equal_loop<std::uint32_t>(a, b, n); }
int equal_64(const char *a, const char *b, std::size_t n) { return equal_loop<std::uint64_t>(a, b, n); }
int equal_float(const char *a, const char *b, std::size_t n) { return equal_loop<float>(a, b, n); }
int equal_double(const char *a, const char *b, std::size_t n) { return equal_loop<double>(a, b, n); }

// Views of any strides, each side read by its own reader, `per_vector` elements to a
// vector: the elements before a's first aligned window in order by same(a, b, i); then a
// step's elements (`vectors` vectors of them) compared together, so that they are read
// past the first unequal pair but never past the n elements; the rest, fewer than a step,
// in order, each loop stopping at the first unequal pair. Views off the alignment (as
// NumPy's large ones are, by 16 bytes) split each 64-byte load over two lines: at
// avx512, 10^7 32-bit integers at a stride of 2 came 1.06 times as slow as at avx2 so,
// and 0.97 times aligned (Zen 5), and 10^3 of them 0.060 against 0.033 ns per element.
// Views of single loads take one vector a step, not equal_loop's blocks of four: the
// addresses of a block's single loads on two sides outnumber the registers (twice as
// slow, measured).
template <class T, std::size_t per_vector, std::size_t vectors = 1, class A, class B, class Same>
int equal_read(A a, B b, std::size_t n, Same same)
{
    using bits = vec<std::uint64_t>;
    constexpr std::size_t step = vectors * per_vector;
    const std::size_t end = a.vector_end(n) < b.vector_end(n) ? a.vector_end(n) : b.vector_end(n);
    std::size_t i = 0;
    for (const std::size_t start = a.unaligned_head(n); i < start; ++i)
        if (!same(a, b, i))
            return 0;
    for (; i + step <= end; i += step) {
        bits differ{};
        for (std::size_t k = 0; k < vectors; ++k) {
            const auto x = a.vector(i + k * per_vector), y = b.vector(i + k * per_vector);
            if constexpr (std::is_floating_point_v<T>)  // all ones where equal (a NaN is unequal)
                differ |= ~bitcast<bits>(x == y);
            else
                differ |= bitcast<bits>(x ^ y);
        }
        if (!is_zero(differ))
            return 0;
    }
    for (; i < n; ++i)
        if (!same(a, b, i))
            return 0;
    return 1;
}

struct same_elements {
    template <class A, class B>
    bool operator()(A a, B b, std::size_t i) const
    {
        return a.one(i) == b.one(i);
    }
};

// Views of windows of one or two vector loads take a step of up to four vectors (256
// bytes of windows), the view of two only within the near cache: one vector a step ran
// at a third to half the speed at 10^3 elements (Zen 5: reversed doubles 0.46 against
// 0.14 ns per element at baseline, 0.10 against 0.06 at avx512; doubles at a stride of 2
// at avx512 0.10 against 0.07), while from the level-3 cache and memory the views of two
// came 3-6 % slower so. Windows of three and four loads gained nothing dependable.
template <class T>
struct equal_at_one_stride {
    const char *b;
    std::size_t n;
    template <class Reader>
    int operator()(const Reader &a) const
    {
        constexpr std::size_t window = Reader::window;
        if constexpr (window == 1 || window == 2) {
            constexpr std::size_t fit = 256 / (window * vector_bytes), vectors = fit < 4 ? fit : 4;
            bool near = true;
            if constexpr (window == 2)
                near = !simd::beyond_near_cache(Reader::stride, n);
            if (near)
                return equal_read<T, lanes<T>, vectors>(a, a.over(b), n, same_elements{});
        }
        return equal_read<T, lanes<T>>(a, a.over(b), n, same_elements{});
    }
};

// Views of one stride of whole vector loads take its reader on both sides; the others
// single loads on both, or the walk: where either is walked, and, in vectors of 32 bytes
// or more, for 32-bit elements within the near cache. Such a vector takes an insert a
// lane: on Zen 5, 10^3 32-bit integers at a stride of 8 took 0.35-0.37 ns per element in
// them against 0.31 walked, while from the level-3 cache they came 3-5 % faster, and
// 64-bit elements compared without vectors 8-19 % slower in the caches. The baseline's
// 16-byte vectors of them came up to 1.17 times as fast as the walk.
template <class T>
int equal_views(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n)
{
    if (a_stride == b_stride && loads_whole_vectors<T>(a_stride))
        return with_reader<T>(a, a_stride, n, equal_at_one_stride<T>{b, n});
    const bool near = !simd::beyond_near_cache(a_stride, n) && !simd::beyond_near_cache(b_stride, n);
    if (walked(a_stride, n) || walked(b_stride, n) || (sizeof(T) == 4 && vector_bytes >= 32 && near))
        return equal_read<T, lanes<T>>(walked_reader<T>{a, a_stride}, walked_reader<T>{b, b_stride}, n,
                                       same_elements{});
    return equal_read<T, lanes<T>>(scattered_reader<T>{a, a_stride}, scattered_reader<T>{b, b_stride}, n,
                                   same_elements{});
}

template <class V, std::size_t... j>
inline auto joined(V low, V high, std::index_sequence<j...>)
{
    return __builtin_shufflevector(low, high, j...);
}

// Complex numbers at any stride, each one's two doubles loaded whole, half a vector's
// lanes of them to a vector: no byte of another element is read. They are compared in
// the blocks of four vectors of unit stride, so that a short vector stops before an
// imaginary part it does not need there too.
struct complex_reader {
    const char *base;
    std::ptrdiff_t stride;

    const char *at(std::size_t i) const { return base + static_cast<std::ptrdiff_t>(i) * stride; }
    template <std::size_t bytes = vector_bytes>
    vec<double, bytes> vector(std::size_t i) const
    {
        if constexpr (bytes == 2 * sizeof(double)) {
            return load_vector<vec<double, bytes>>(at(i));
        } else {
            return joined(vector<bytes / 2>(i), vector<bytes / 2>(i + bytes / 4 / sizeof(double)),
                          std::make_index_sequence<bytes / sizeof(double)>{});
        }
    }
    std::size_t vector_end(std::size_t n) const { return n; }
    std::size_t unaligned_head(std::size_t) const { return 0; }
};

// The real parts decide first; the imaginary parts are read only where those are equal.
struct same_complex {
    bool operator()(complex_reader a, complex_reader b, std::size_t i) const
    {
        return load_one<double>(a.at(i)) == load_one<double>(b.at(i)) &&
               load_one<double>(a.at(i) + sizeof(double)) == load_one<double>(b.at(i) + sizeof(double));
    }
};

int strided_equal_32(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint32_t>(a_stride, b_stride, n))
        return below->strided_equal_32(a, a_stride, b, b_stride, n);
    return equal_views<std::uint32_t>(a, a_stride, b, b_stride, n);
}
int strided_equal_64(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint64_t>(a_stride, b_stride, n))
        return below->strided_equal_64(a, a_stride, b, b_stride, n);
    return equal_views<std::uint64_t>(a, a_stride, b, b_stride, n);
}
int strided_equal_float(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n)
{
    if (const simd::loops *below = below_for<float>(a_stride, b_stride, n))
        return below->strided_equal_float(a, a_stride, b, b_stride, n);
    return equal_views<float>(a, a_stride, b, b_stride, n);
}
int strided_equal_double(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride,
                         std::size_t n)
{
    if (const simd::loops *below = below_for<double>(a_stride, b_stride, n))
        return below->strided_equal_double(a, a_stride, b, b_stride, n);
    return equal_views<double>(a, a_stride, b, b_stride, n);
}
int strided_equal_complex(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride,
                          std::size_t n)
{
    return equal_read<double, lanes<double> / 2, 4>(complex_reader{a, a_stride}, complex_reader{b, b_stride}, n,
                                                     same_complex{});
}

// ---- Integer sums and products --------------------------------------------------------

// Wrap-around arithmetic is associative and commutative: lanes and accumulators may
// fold in any order.
template <class U, class Reader, class Op>
U fold(Reader r, std::size_t n, U identity, Op op)
{
    using V = vec<U>;
    constexpr std::size_t step = lanes<U>;
    V acc[4];
    for (V &a : acc)
        a = V{} + identity;
    U res = identity;
    std::size_t i = 0;
    for (const std::size_t start = r.unaligned_head(n); i < start; ++i)
        res = op(res, r.one(i));
    for (const std::size_t end = r.vector_end(n); i + 4 * step <= end; i += 4 * step)
        for (std::size_t k = 0; k < 4; ++k)
            acc[k] = op(acc[k], r.vector(i + k * step));
    for (const V &a : acc)
        for (std::size_t l = 0; l < step; ++l)
            res = op(res, a[l]);
    for (; i < n; ++i)
        res = op(res, r.one(i));
    return res;
}

struct add_op {
    template <class T>
    T operator()(T a, T b) const { return a + b; }
};
struct mul_op {
    template <class T>
    T operator()(T a, T b) const { return a * b; }
};

// A walk's sum adds in a vector register: on Zen 5, 10^7 64-bit integers a cache line
// apart took 1.49 ns per element so, as NumPy's loop, against 1.53-1.60 added in a
// general register from memory.
template <class U>
U fold(walked_reader<U> r, std::size_t n, U identity, add_op)
{
    using V = vec<U, 16>;
    V acc{};
    acc[0] = identity;
    for (std::size_t i = 0; i < n; ++i) {
        acc += V{r.one(i)};
        asm("" : "+x"(acc));  // kept in the register, not folded back into scalar adds
    }
    return acc[0];
}

template <class U, class Op>
struct folded {
    std::size_t n;
    U identity;
    Op op;
    template <class Reader>
    U operator()(const Reader &r) const
    {
        return fold<U>(r, n, identity, op);
    }
};

// The sums of views a cache line or more apart within the near cache add each element
// in a general register, as the scalar level's loop: on Zen 5, 10^3 64-bit integers at a
// stride of 8 took 0.33-0.37 ns per element in vectors of single loads and 0.26-0.30
// so, at every level; beyond it the vectors came faster (10^5: 0.47 against 0.52). The
// barrier keeps g++ from building vectors of the loads again.
template <class U, class Op>
U fold_view(const char *xs, std::ptrdiff_t stride, std::size_t n, U identity, Op op)
{
    if constexpr (std::is_same_v<Op, add_op>) {
        if (simd::lines_apart(stride) && !simd::beyond_near_cache(stride, n)) {
            const walked_reader<U> r{xs, stride};
            U res = identity;
            for (std::size_t i = 0; i < n; ++i) {
                res += r.one(i);
                asm("" : "+r"(res));
            }
            return res;
        }
    }
    return with_reader<U>(xs, stride, n, folded<U, Op>{n, identity, op});
}

template <class U, class Op>
U fold_unit(const char *xs, std::size_t n, U identity, Op op)
{
    return fold<U>(unit_reader<U>{xs}, n, identity, op);
}

std::uint32_t sum_32(const char *xs, std::size_t n)
{
    if (const simd::loops *below = below_for_span(n * sizeof(std::uint32_t)))
        return below->sum_32(xs, n);
    return fold_unit<std::uint32_t>(xs, n, 0, add_op{});
}
std::uint64_t sum_64(const char *xs, std::size_t n)
{
    if (const simd::loops *below = below_for_span(n * sizeof(std::uint64_t)))
        return below->sum_64(xs, n);
    return fold_unit<std::uint64_t>(xs, n, 0, add_op{});
}
std::uint32_t prod_32(const char *xs, std::size_t n) { return fold_unit<std::uint32_t>(xs, n, 1, mul_op{}); }
std::uint64_t prod_64(const char *xs, std::size_t n) { return fold_unit<std::uint64_t>(xs, n, 1, mul_op{}); }
std::uint32_t strided_sum_32(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint32_t>(stride, n))
        return below->strided_sum_32(xs, stride, n);
    return fold_view<std::uint32_t>(xs, stride, n, 0, add_op{});
}
std::uint64_t strided_sum_64(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint64_t>(stride, n))
        return below->strided_sum_64(xs, stride, n);
    return fold_view<std::uint64_t>(xs, stride, n, 0, add_op{});
}
std::uint32_t strided_prod_32(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint32_t>(stride, n))
        return below->strided_prod_32(xs, stride, n);
    return fold_view<std::uint32_t>(xs, stride, n, 1, mul_op{});
}
std::uint64_t strided_prod_64(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<std::uint64_t>(stride, n))
        return below->strided_prod_64(xs, stride, n);
    return fold_view<std::uint64_t>(xs, stride, n, 1, mul_op{});
}

// ---- Extremes -------------------------------------------------------------------------

inline vec<double> magnitude(vec<double> v)
{
    return bitcast<vec<double>>(bitcast<vec<std::uint64_t>>(v) & 0x7FFFFFFFFFFFFFFFu);
}
inline double magnitude(double x) { return std::fabs(x); }

template <bool magnitudes, class Reader>
inline double scanned(Reader r, std::size_t i)
{
    const double x = r.one(i);
    return magnitudes ? magnitude(x) : x;
}

// The two tests, on lanes and on elements. keep(v, kept) is v where v is strictly below
// (above) kept, else kept: one vector min (max) instruction, which keeps its second
// operand on a tie or a NaN. With `kept` not NaN the result is not NaN, so a NaN element
// never enters. (Classes, not lambdas: g++ does not compile a lambda's body for the
// target of the code around it.)
struct below {
    static constexpr double none = std::numeric_limits<double>::infinity();
    vec<double> keep(vec<double> v, vec<double> kept) const { return v < kept ? v : kept; }
    auto lanes_better(vec<double> a, vec<double> b) const { return a < b; }
    bool operator()(double a, double b) const { return a < b; }
};
struct above {
    static constexpr double none = -std::numeric_limits<double>::infinity();
    vec<double> keep(vec<double> v, vec<double> kept) const { return v > kept ? v : kept; }
    auto lanes_better(vec<double> a, vec<double> b) const { return a > b; }
    bool operator()(double a, double b) const { return a > b; }
};

// The best of a block's vectors, lane by lane, NaN elements left out: `none` (the worst
// value) in a lane of NaNs. Not started from the lanes' running values, so that only the
// last test waits for the block before (7 % faster at AVX-512 in the level-2 cache).
template <bool opaque, class Test, std::size_t count>
inline vec<double> block_best(const vec<double> (&v)[count], Test test)
{
    static_assert(count >= 2 && (count & (count - 1)) == 0);
    // Opaque, so that g++ keeps each test one min or max rather than a compare and a
    // blend against the known infinity (at avx2 1.2 times as slow for both extremes);
    // but not for the magnitudes at 64-byte vectors, where g++ keeps them so and the
    // opaque value came 1.25 times as slow from memory.
    vec<double> none = vec<double>{} + Test::none;
    if constexpr (opaque)
        asm("" : "+v"(none));
    vec<double> t[count / 2];
    for (std::size_t j = 0; j < count / 2; ++j)
        t[j] = test.keep(v[2 * j], test.keep(v[2 * j + 1], none));
    for (std::size_t width = count / 2; width > 1; width /= 2)
        for (std::size_t j = 0; j < width / 2; ++j)
            t[j] = test.keep(t[2 * j], t[2 * j + 1]);
    return t[0];
}

// One running extreme per lane and the block where it last improved, for one test.
struct lane_state {
    vec<double> value;
    vec<std::int64_t> block;  // -1: never improved, the lane holds the value from before the blocks
};

template <std::size_t sets, std::size_t per_block, bool opaque, class Test>
inline void update(lane_state (&state)[sets], std::size_t s, const vec<double> (&v)[per_block],
                   vec<std::int64_t> number, Test test)
{
    const vec<double> best = block_best<opaque>(v, test);
    const auto better = test.lanes_better(best, state[s].value);
    state[s].value = better ? best : state[s].value;
    state[s].block = better ? number : state[s].block;
}

// Where the scan's blocks start: block b at start + b * size, but the last one (number
// `last`) at last_start, which may overlap the block before it.
struct block_starts {
    std::size_t start, size, last, last_start;
    std::size_t operator()(std::size_t b) const { return b == last ? last_start : start + b * size; }
};

// The first index of the scan's extreme, from the lanes' states (see scan_loop); a lane
// that never improved holds element `held`.
template <bool magnitudes, std::size_t per_block, std::size_t sets, class Reader, class Test>
std::size_t first_of_best(Reader xs, block_starts blocks, std::size_t held, const lane_state (&state)[sets],
                          Test test)
{
    constexpr std::size_t step = lanes<double>;
    double best = scanned<magnitudes>(xs, held);
    for (const lane_state &s : state)
        for (std::size_t l = 0; l < step; ++l)
            if (test(s.value[l], best))
                best = s.value[l];
    std::size_t at = SIZE_MAX;
    for (const lane_state &s : state)
        for (std::size_t l = 0; l < step; ++l) {
            if (!(s.value[l] == best))
                continue;
            if (s.block[l] < 0) {
                at = std::min(at, held);
                continue;
            }
            const std::size_t from = blocks(static_cast<std::size_t>(s.block[l])) + l;
            for (std::size_t k = 0; k < per_block; ++k)
                if (scanned<magnitudes>(xs, from + k * step) == best) {
                    at = std::min(at, from + k * step);
                    break;
                }
        }
    return at;
}

// The rule one element at a time, for i in [from, to).
template <bool test_min, bool test_max, bool magnitudes, class Reader>
inline void scan_elements(Reader xs, std::size_t from, std::size_t to, extremes &e)
{
    for (std::size_t i = from; i < to; ++i) {
        const double v = scanned<magnitudes>(xs, i);
        if (test_min && v < e.minimum) {
            e.minimum = v;
            e.argmin_i = i;
        }
        if (test_max && v > e.maximum) {
            e.maximum = v;
            e.argmax_i = i;
        }
    }
}

// Whether a reader reads its view from the top down.
template <class R>
constexpr bool descending_reader = false;
template <class T, std::size_t k>
constexpr bool descending_reader<picked_reader<T, k, true>> = true;

// The vectors of a block, a power of two (block_best halves them): for a reader of whole
// loads (a vector from a window of `window` vector loads), as many as read up to 512
// bytes (256 for descending views below 64-byte vectors), from 2 to 16 (8 for windows of
// more than one load); for single loads 8. Measured on Zen 5: contiguous 32-byte vectors
// came 1.3 times as slow at 256 bytes in the caches (the lanes' states cost more), and
// windows of 16-byte loads 1.07 times at 16 vectors; the min of a reversed view of 1e7
// doubles at 32 bytes 1.8 times as slow at 512 bytes (0.317 against 0.175 ns per
// element). Windows of 64-byte loads read at 512 bytes as fast as at 256 from the
// level-2 cache once their loads keep to address order (scan_block), and 1.3 times as
// fast from the level-1 cache. Both extremes at 32 bytes take 8: 16 vectors and four
// lane states do not fit the 16 registers, so g++ loaded each vector twice, out of
// address order, and 1e7 doubles came 1.2 times as slow (0.234 against 0.194 ns per
// element; as fast in the caches). 16-byte vectors keep 16, 2-3 % faster than 8.
template <class Reader, bool both_extremes>
constexpr std::size_t scan_block_vectors()
{
    constexpr std::size_t window = Reader::window,
                          block_bytes = vector_bytes < 64 && descending_reader<Reader> ? 256 : 512;
    if constexpr (window == 0) {
        return 8;
    } else {
        constexpr std::size_t most = window > 1 || (both_extremes && vector_bytes == 32) ? 8 : 16;
        std::size_t per_block = 2;
        while (per_block < most && 2 * per_block * window * vector_bytes <= block_bytes)
            per_block *= 2;
        return per_block;
    }
}

// Reads the block at `from` into one set's lanes.
template <bool test_min, bool test_max, bool magnitudes, std::size_t per_block, std::size_t sets, class Reader>
inline void scan_block(Reader xs, std::size_t from, lane_state (&lo)[sets], lane_state (&hi)[sets], std::size_t s,
                       vec<std::int64_t> number)
{
    constexpr std::size_t step = lanes<double>;
    vec<double> v[per_block];
    for (std::size_t k = 0; k < per_block; ++k) {
        vec<double> x = xs.vector(from + k * step);
        if constexpr (vector_bytes == 64 && Reader::window > 1) {
            // The next window's loads after this one's: else g++ interleaves the block's
            // loads out of address order, and Zen 5 streams them from the level-2 cache
            // 1.2-1.3 times as slow (the min of a stride-2 view of 1e4 doubles at 512
            // bytes a block: 0.100 against 0.079 ns per element). Not below 64 bytes: the
            // baseline's windows came 3-9 % slower in the level-1 cache.
            asm("" : "+r"(xs.base) : "v"(x));
        }
        if constexpr (magnitudes) {
            // In a register: else g++ at AVX-512 folds the mask into each test as a
            // compare and a masked and, three instructions for a max (1.2-1.4 times as
            // slow).
            x = magnitude(x);
            asm("" : "+v"(x));
        }
        v[k] = x;
    }
    constexpr bool opaque = !(magnitudes && vector_bytes == 64);
    if constexpr (test_min)
        update<sets, per_block, opaque>(lo, s, v, number, below{});
    if constexpr (test_max)
        update<sets, per_block, opaque>(hi, s, v, number, above{});
}

// One pass: the elements before the first aligned vector one at a time, then blocks of
// `per_block` vectors, the last of them overlapping the one before where the vectors do
// not divide into blocks, then the rest one at a time. Each lane keeps the scan rule's
// running value over its own elements (one lane of every `sets`-th block), starting
// from the running value so far, and the block where it last strictly improved. With
// x[0] not NaN no lane ever holds a NaN, so the best lane value is the scan's extreme.
// Its first occurrence is the running one's, or lies in the improving block of the lane
// that first reads it: before that block the lane's elements were all worse or NaN. The
// first element equal to it there (ordered, so the two zeros are equal) in each lane
// that holds it, the smallest of those indices, is the scan's index: every lane reports
// an element equal to it, and a lane that improves in the overlapping block to the
// value of an element read before reports that element or a later one.
template <bool test_min, bool test_max, bool magnitudes, class Reader>
extremes scan_loop(Reader xs, std::size_t n)
{
    using V = vec<double>;
    using I = vec<std::int64_t>;
    constexpr std::size_t step = lanes<double>, sets = 2,
                          per_block = scan_block_vectors<Reader, test_min && test_max>(), block = per_block * step;
    const double first = scanned<magnitudes>(xs, 0);
    extremes e{first, first, 0, 0};
    if (first != first)
        return e;  // every later comparison fails
    const std::size_t start = xs.unaligned_head(n), end = xs.vector_end(n);
    scan_elements<test_min, test_max, magnitudes>(xs, 1, start, e);
    std::size_t i = start < 1 ? 1 : start;
    const std::size_t blocks = end > start ? (end - start) / block : 0;
    if (blocks >= 1) {
        lane_state lo[sets], hi[sets];
        for (std::size_t s = 0; s < sets; ++s) {
            lo[s] = {V{} + e.minimum, I{} - 1};
            hi[s] = {V{} + e.maximum, I{} - 1};
        }
        I number = I{};  // of the block
        std::size_t b = 0;
        for (; b + sets <= blocks; b += sets) {
#pragma GCC unroll 4
            for (std::size_t s = 0; s < sets; ++s) {
                scan_block<test_min, test_max, magnitudes, per_block>(xs, start + (b + s) * block, lo, hi, s, number);
                number += 1;
            }
        }
        for (; b < blocks; ++b, number += 1)
            scan_block<test_min, test_max, magnitudes, per_block>(xs, start + b * block, lo, hi, b % sets, number);
        i = start + blocks * block;
        block_starts starts{start, block, blocks, end - block};
        if (i < end) {
            scan_block<test_min, test_max, magnitudes, per_block>(xs, starts.last_start, lo, hi, blocks % sets, number);
            i = end;
        }
        // The element itself: of two equal zeros, the sign of the one found.
        if constexpr (test_min) {
            e.argmin_i = first_of_best<magnitudes, per_block>(xs, starts, e.argmin_i, lo, below{});
            e.minimum = scanned<magnitudes>(xs, e.argmin_i);
        }
        if constexpr (test_max) {
            e.argmax_i = first_of_best<magnitudes, per_block>(xs, starts, e.argmax_i, hi, above{});
            e.maximum = scanned<magnitudes>(xs, e.argmax_i);
        }
    }
    scan_elements<test_min, test_max, magnitudes>(xs, i, n, e);
    // g++ takes first_of_best, which uses no wide registers, to return with the upper
    // halves clear, so with interprocedural register allocation it clears them neither
    // before the calls (whose arguments it may copy through a wide register) nor after:
    // the scan returned with them in use, and the SSE code that ran after it (the
    // baseline's scan among it) took 3 times as long on Zen 5.
    clear_upper_halves();
    return e;
}

template <bool test_min, bool test_max, bool magnitudes>
struct scanned_view {
    std::size_t n;
    template <class Reader>
    extremes operator()(const Reader &r) const
    {
        return scan_loop<test_min, test_max, magnitudes>(r, n);
    }
};

template <bool test_min, bool test_max, bool magnitudes>
extremes scan_of(const char *xs, std::size_t n)
{
    return scan_loop<test_min, test_max, magnitudes>(unit_reader<double>{xs}, n);
}

template <bool test_min, bool test_max, bool magnitudes>
extremes scan_view(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if constexpr (!(test_min && test_max) && vector_bytes >= 32) {
        if (simd::lines_apart(stride) && !simd::beyond_caches(stride, n))
            return scan_loop<test_min, test_max, magnitudes>(fetching_reader<double>{{xs, stride}}, n);
    }
    return with_reader<double, false>(xs, stride, n, scanned_view<test_min, test_max, magnitudes>{n});
}

extremes scan_min(const char *xs, std::size_t n) { return scan_of<true, false, false>(xs, n); }
extremes scan_max(const char *xs, std::size_t n) { return scan_of<false, true, false>(xs, n); }
extremes scan_both(const char *xs, std::size_t n) { return scan_of<true, true, false>(xs, n); }
extremes magnitude_min(const char *xs, std::size_t n) { return scan_of<true, false, true>(xs, n); }
extremes magnitude_max(const char *xs, std::size_t n) { return scan_of<false, true, true>(xs, n); }
extremes strided_scan_min(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<double>(stride, n))
        return below->strided_scan_min(xs, stride, n);
    return scan_view<true, false, false>(xs, stride, n);
}
extremes strided_scan_max(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<double>(stride, n))
        return below->strided_scan_max(xs, stride, n);
    return scan_view<false, true, false>(xs, stride, n);
}
extremes strided_scan_both(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<double>(stride, n))
        return below->strided_scan_both(xs, stride, n);
    return scan_view<true, true, false>(xs, stride, n);
}
extremes strided_magnitude_min(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<double>(stride, n))
        return below->strided_magnitude_min(xs, stride, n);
    return scan_view<true, false, true>(xs, stride, n);
}
extremes strided_magnitude_max(const char *xs, std::ptrdiff_t stride, std::size_t n)
{
    if (const simd::loops *below = below_for<double>(stride, n))
        return below->strided_magnitude_max(xs, stride, n);
    return scan_view<false, true, true>(xs, stride, n);
}

// ---- Element-wise maps ----------------------------------------------------------------

// f of `count` elements from i through a zero-filled vector, of which only those
// elements are read and written.
template <std::size_t bytes, class Reader, class Out, class F>
inline void map_part(Reader xs, Out *out, std::size_t i, std::size_t count, F f)
{
    const auto r = f(xs.template partial<bytes>(i, count));
    std::memcpy(out + i, &r, count * sizeof(Out));
}

// The elements before the first aligned vector of xs, whole vectors of `bytes`, the
// rest (up to two vectors' worth where the last vector may not be read whole).
template <std::size_t bytes = vector_bytes, class Reader, class Out, class F>
void map_loop(Reader xs, Out *out, std::size_t n, F f)
{
    constexpr std::size_t step = bytes / sizeof(double);
    std::size_t i = xs.template unaligned_head<bytes>(n);
    if (i > 0)
        map_part<bytes>(xs, out, 0, i, f);
    for (const std::size_t end = xs.vector_end(n); i + step <= end; i += step) {
        const auto r = f(xs.template vector<bytes>(i));
        std::memcpy(out + i, &r, sizeof r);
    }
    for (; i < n; i += step)
        map_part<bytes>(xs, out, i, n - i < step ? n - i : step, f);
}

// A walk maps element by element, by the element functions' forms for one element: on
// Zen 5 at avx2, 10^7 doubles a cache line apart took 1.65 ns per element for fabs and
// 1.66-1.76 for sign so, against 2.02-2.08 and 1.93-1.97 through map_part's partial
// vectors (stored, then copied out by count); sqrt 1.96 against 2.01-2.15.
template <std::size_t bytes = vector_bytes, class Out, class F>
void map_loop(walked_reader<double> xs, Out *out, std::size_t n, F f)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = f(xs.one(i));
}

// Element functions as classes, not lambdas (see `below`).

// (x > 0) - (x < 0): ordered tests, so both zeros and NaN give 0. A true test is a lane
// of all ones (-1), hence the order of the difference.
struct sign_lanes {
    using half = std::int32_t __attribute__((vector_size(vector_bytes / 2)));
    half operator()(vec<double> v) const
    {
        const vec<std::int64_t> s = (v < vec<double>{}) - (v > vec<double>{});
        return __builtin_convertvector(s, half);
    }
    int operator()(double x) const { return (x > 0) - (x < 0); }
};
struct magnitude_lanes {
    vec<double> operator()(vec<double> v) const { return magnitude(v); }
    double operator()(double x) const { return magnitude(x); }
};
struct root_lanes {
    vec<double, root_bytes> operator()(vec<double, root_bytes> v) const { return sqrt_lanes(v); }
    double operator()(double x) const { return sqrt_lanes(vec<double, root_bytes>{x})[0]; }  // errno untouched
};

template <std::size_t bytes, class Out, class F>
struct mapped_view {
    Out *out;
    std::size_t n;
    F f;
    template <class Reader>
    void operator()(const Reader &r) const
    {
        map_loop<bytes>(r, out, n, f);
    }
};

template <std::size_t bytes = vector_bytes, class Out, class F>
void map_view(const char *xs, std::ptrdiff_t stride, Out *out, std::size_t n, F f)
{
    with_reader<double, walks_from_memory>(xs, stride, n, mapped_view<bytes, Out, F>{out, n, f});
}

void sign(const char *xs, int *out, std::size_t n) { map_loop(unit_reader<double>{xs}, out, n, sign_lanes{}); }
void fabs(const char *xs, double *out, std::size_t n) { map_loop(unit_reader<double>{xs}, out, n, magnitude_lanes{}); }
void sqrt(const char *xs, double *out, std::size_t n)
{
    map_loop<root_bytes>(unit_reader<double>{xs}, out, n, root_lanes{});
}
void strided_sign(const char *xs, std::ptrdiff_t stride, int *out, std::size_t n)
{
    if (const simd::loops *below = map_below_for(stride, n))
        return below->strided_sign(xs, stride, out, n);
    map_view(xs, stride, out, n, sign_lanes{});
}
void strided_fabs(const char *xs, std::ptrdiff_t stride, double *out, std::size_t n)
{
    if (const simd::loops *below = map_below_for(stride, n))
        return below->strided_fabs(xs, stride, out, n);
    map_view(xs, stride, out, n, magnitude_lanes{});
}
void strided_sqrt(const char *xs, std::ptrdiff_t stride, double *out, std::size_t n)
{
    if (const simd::loops *below = map_below_for(stride, n))
        return below->strided_sqrt(xs, stride, out, n);
    map_view<root_bytes>(xs, stride, out, n, root_lanes{});
}

// ---- Permutation ----------------------------------------------------------------------

// The indices of a vector are checked together before any of them is used. They are
// then read again one by one rather than taken out of the vector, which is slower
// (through memory, for 512-bit vectors); gathers are slower still than single loads.
template <class X, class K>
std::size_t permute_loop(X xs, K inds, std::size_t n, double *out)
{
    using I = vec<std::uint64_t>;
    constexpr std::size_t step = lanes<std::uint64_t>;
    std::size_t i = 0;
    for (const std::size_t end = inds.vector_end(n); i + step <= end; i += step) {
        const auto outside = inds.vector(i) >= (I{} + n);
        if (!is_zero(bitcast<I>(outside)))
            break;
        for (std::size_t l = 0; l < step; ++l)
            out[i + l] = xs.one(inds.one(i + l));
    }
    for (; i < n; ++i) {
        const std::uint64_t k = inds.one(i);
        if (k >= n)
            return i;
        out[i] = xs.one(k);
    }
    return n;
}

template <class X>
struct permuted_view {
    X xs;
    std::size_t n;
    double *out;
    template <class K>
    std::size_t operator()(const K &inds) const
    {
        return permute_loop(xs, inds, n, out);
    }
};

std::size_t permute(const char *xs, const char *inds, std::size_t n, double *out)
{
    return permute_loop(unit_reader<double>{xs}, unit_reader<std::uint64_t>{inds}, n, out);
}

// The elements are read one at a time at any stride; the indices by the reader of theirs.
std::size_t strided_permute(const char *xs, std::ptrdiff_t xs_stride, const char *inds, std::ptrdiff_t inds_stride,
                            std::size_t n, double *out)
{
    if (const simd::loops *below = below_for<std::uint64_t>(inds_stride, n))
        return below->strided_permute(xs, xs_stride, inds, inds_stride, n, out);
    return with_reader<std::uint64_t>(
        inds, inds_stride, n, permuted_view<scattered_reader<double>>{{xs, xs_stride}, n, out});
}

// Filled from the one list by name: each field takes this level's function of its own
// name, converted to the field's exact type, or a null that the level declares (it has no
// such loop) or asks for with from_below (the level below's loop is the faster on this
// level's machines); a null field runs the level below's loop (dispatch.cpp).
#define ZELKON_SIMD_LOOP_OF_(name, ret, params) (from_below(#name) ? nullptr : static_cast<ret(*) params>(name)),
constexpr simd::loops table = {ZELKON_SIMD_LOOPS(ZELKON_SIMD_LOOP_OF_) this_level, permute_packs_beyond};
#undef ZELKON_SIMD_LOOP_OF_
