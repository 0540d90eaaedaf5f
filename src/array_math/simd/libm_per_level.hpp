// Exact stand-ins for calls of the system math library, and value_math's closeness rule,
// written once over the lanes of a vector and compiled once per level (and once over
// single-lane vectors for the scalar level, in libm_exact.cpp). Each level's translation
// unit includes this file inside its namespace, under its target pragma and before
// loops_per_level.hpp, whose table takes the loops at the end of this file by name,
// after defining
//
//     libm_bytes              the width of the lanes used here
//     sqrt_lanes(lanes)       the correctly rounded square root of each lane
//     sign_bits(lanes)        bit l set where lane l's sign bit is (a movemask)
//     fused_products          whether product_error_lanes(a, b, p) exists: a * b - p in
//                             one rounding (an FMA instruction, used only for this exact
//                             error term); without it Dekker's product gives the same value
//     close_rule              closeness.hpp, included in the same namespace
//     far_moduli_below        null, or the table of a level below whose cabs takes the
//                             views of a cache line or more to a number that span more
//                             than the caches
//
// and after including <algorithm>, <cmath>, <cstdint>, <cstring>, <limits>,
// <type_traits>, <utility> and libm.hpp.
// Everything is built with contraction off, so every operation written here is rounded
// on its own, as in the library's own code.
//
// The paths compute a candidate for every lane and a test that proves it is the
// library's result; a lane that fails the test is computed by the library, element by
// element, from the element itself. A lane outside a path's domain (overflow, underflow,
// zero, infinity, NaN) is replaced by a harmless value before any arithmetic, so the
// lanes raise no floating-point exception that the library's own operations on that
// element would not (the inexact flag aside), and errno is only ever set by the library.
//
// No include guard: included once per level.

namespace exact {

using lanes = double __attribute__((vector_size(libm_bytes)));
using lane_bits = std::uint64_t __attribute__((vector_size(libm_bytes)));
using lane_mask = std::int64_t __attribute__((vector_size(libm_bytes)));  // all ones or zero
constexpr std::size_t width = libm_bytes / sizeof(double);

inline lanes splat(double x) { return lanes{} + x; }
inline lane_bits bits_of(lanes v)
{
    lane_bits u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}
inline lanes of_bits(lane_bits u)
{
    lanes v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}
inline lanes magnitude(lanes v) { return of_bits(bits_of(v) & 0x7FFFFFFFFFFFFFFFu); }
// Lanes of finite values, told by their bits: an ordered comparison of a NaN would raise
// the invalid exception, which the library does not raise for a quiet NaN. Every lane
// that fails is replaced before any comparison.
inline lane_mask finite_lanes(lanes v)
{
    return (bits_of(v) & 0x7FF0000000000000u) != 0x7FF0000000000000u;
}
inline lanes copy_sign(lanes v, lanes sign)
{
    return of_bits((bits_of(v) & 0x7FFFFFFFFFFFFFFFu) | (bits_of(sign) & 0x8000000000000000u));
}
inline lanes load_lanes(const char *address)
{
    lanes v;
    std::memcpy(&v, address, sizeof v);
    return v;
}
inline void store_lanes(void *address, lanes v) { std::memcpy(address, &v, sizeof v); }
inline double load_double(const char *address)
{
    double x;
    std::memcpy(&x, address, sizeof x);
    return x;
}
// Bit l set where lane l of m is, through the level's movemask (a loop over the lanes
// would move each lane to a general register); whether every lane is.
constexpr std::uint64_t every_lane = (std::uint64_t(1) << width) - 1;
inline std::uint64_t lanes_set(lane_mask m) { return sign_bits(of_bits(lane_bits(m))); }
inline bool all_set(lane_mask m) { return lanes_set(m) == every_lane; }
// |v|'s bits as integers, which order non-negative doubles as their values (NaNs above
// infinity): range tests on them need no replacement of NaN lanes, whose ordered
// comparison would raise the invalid exception.
inline lane_mask magnitude_bits(lanes v) { return lane_mask(bits_of(v) & 0x7FFFFFFFFFFFFFFFu); }

// a * b - p exactly, for p = a * b rounded, with no overflow or underflow in the
// products (the callers keep a and b in ranges that ensure it). Dekker's product: the
// Veltkamp split gives halves of 26 bits, whose products and sums are all exact.
template <class L>
inline L product_error(L a, L b, L p)
{
    if constexpr (fused_products) {
        return product_error_lanes(a, b, p);
    } else {
        const L split = L{} + 134217729.0;  // 2^27 + 1
        const L ca = split * a, cb = split * b;
        const L a_hi = ca - (ca - a), b_hi = cb - (cb - b);
        const L a_lo = a - a_hi, b_lo = b - b_hi;
        return (((a_hi * b_hi - p) + a_hi * b_lo) + a_lo * b_hi) + a_lo * b_lo;
    }
}

// ---- pow(a, 2.0) and pow(a, 3.0) ------------------------------------------------------
//
// Why a candidate is the library's result. The library's pow (glibc 2.28 on) computes
// exp(y log x); by its own stated error analysis, log x is accurate to 1.5 * 2^-68
// relative (1.3 * 2^-68 in the FMA build) and exp to 0.511 ULP (0.509) including the final
// rounding, so before that rounding the result is within E = 0.011 + 1.5 * 2^-15 * |ln p|
// ULP of the exact power (the log's relative error, times |y log x| = |ln p|, is the
// result's relative error, 2^53 times that in ULP), for results in the normal range: the
// path keeps to [2^-968, DBL_MAX], clear of the library's handling of the subnormal
// range. Older glibc rounds pow correctly, which is within any such bound. If the exact
// power X lies within (0.5 - E) of the gap between a double c and its neighbour on X's
// side, the library's value before rounding lies within half that gap of c, and rounds to
// c. So c is returned when |X - c| < (0.5 - E) * gap. Here c and X - c are computed
// exactly (the residual of a square is exact, the cube's is its double-double sum,
// accurate to 2^-50 ULP, covered by a further 2^-40), and the gap is taken as the smaller
// of the two around c when c is a power of two, the ULP of c otherwise. E, rounded up:
// 0.0131 for p in [2^-65, 2^65] (|ln p| <= 65 ln 2), 0.0435 elsewhere (|ln p| <= 709.8).
// Outside [2^-968, DBL_MAX] (underflow, overflow, zero), for infinities and NaN, and
// inside the band around each midpoint (exact ties included: the library does not round
// them to even) the library is called. libm_exact.cpp's self-test checks this process's
// pow on inputs just inside the band.

struct candidate {
    lanes value;
    lane_mask proven;
};

// |r| < (0.5 - E - extra) * gap(c), for c in the normal range.
inline lane_mask within_band(lanes c, lanes r, double extra)
{
    const double near = (0.5 - 0.0131 - extra) * 0x1p-52, far = (0.5 - 0.0435 - extra) * 0x1p-52;
    const lanes binade = of_bits(bits_of(c) & 0x7FF0000000000000u);  // 2^e <= c < 2^(e+1)
    const lanes per_ulp = (c >= splat(0x1p-65)) & (c <= splat(0x1p65)) ? splat(near) : splat(far);
    const lanes limit = (c == binade ? per_ulp * 0.5 : per_ulp) * binade;  // exact: powers of two
    return magnitude(r) < limit;
}

// Candidates for pow(a, 2.0), a = |x|: a in [2^-484, 2^512) gives a * a in [2^-968, DBL_MAX].
struct square_test {
    candidate operator()(lanes a) const
    {
        const lane_mask b = magnitude_bits(a);
        const lane_mask inside = (b >= (1023 - 484LL) << 52) & (b < (1023 + 512LL) << 52);
        const lanes s = inside ? a : splat(1.0);
        const lanes p = s * s;
        const lanes r = product_error(s, s, p);
        return {p, inside & within_band(p, r, 0.0)};
    }
};

// Candidates for pow(a, 3.0): a in [2^-322, 2^341) gives a^3 in [2^-966, 2^1023) and
// a * a in [2^-644, 2^682). a^3 = a * a * a exactly as p2 + e2 (times a) = hi + lo1 +
// e2 * a, summed to res + rr.
struct cube_test {
    candidate operator()(lanes a) const
    {
        const lane_mask b = magnitude_bits(a);
        const lane_mask inside = (b >= (1023 - 322LL) << 52) & (b < (1023 + 341LL) << 52);
        const lanes s = inside ? a : splat(1.0);
        const lanes p2 = s * s;
        const lanes e2 = product_error(s, s, p2);
        const lanes hi = p2 * s;
        const lanes lo1 = product_error(p2, s, hi);
        const lanes lo2 = e2 * s;
        const lanes t = lo1 + lo2;
        const lanes res = hi + t;
        const lanes rr = (hi - res) + t;
        return {res, inside & within_band(res, rr, 0x1p-40)};
    }
};

// The power sums' blocks, and how many blocks ahead of the additions their terms are made
// (power_sum). Four-lane vectors wait on the additions, one after the other, so their
// terms are made ahead in blocks of 64; narrower lanes are bound by their own arithmetic,
// and keep blocks of four vectors, made as they are added (blocks of 64 made ahead were
// 10-20 % slower at the scalar level).
constexpr std::size_t sum_block = width >= 4 ? 64 : 4 * width;
constexpr std::size_t terms_ahead = width >= 4 ? 2 : 0;

// Where a loop's elements lie: one after the other (packed doubles, packed pairs of
// complex numbers, each also reversed), every second of packed doubles (picked), or
// `step` bytes apart (spaced). A strided view is read where it lies, in the one call,
// rather than gathered by chunks first, so that its reads run beside the arithmetic. When
// each element is a cache line of its own (Far), the line far_ahead elements on is asked
// for as each element is read: the line prefetchers alone fall behind, and requests made
// one an element never pile up in the miss buffers, as those for a whole gathered piece
// do. On Zen 5, 10^7 elements at a stride of 8, ns per element: norm 2 at avx2 1.58,
// against 2.22 without the prefetch and 2.84 gathered by chunks (64 to 160 elements
// ahead: within 5 % of 128; 10^5 and 10^3, 1.25 and 1.18, unchanged by it); cnorm at
// avx512 3.31, against 5.63 gathered by chunks and 4.2 to 6.1 with the lines of each
// gathered piece of 64 asked for at once.
constexpr std::size_t far_ahead = 128;

// Lane l of the result is lane width - 1 - l of v.
template <std::size_t... I>
inline lanes turned(lanes v, std::index_sequence<I...>)
{
    return __builtin_shufflevector(v, v, (width - 1 - I)...);
}
// The real and the imaginary parts of `width` complex numbers held in lo, hi, in order
// (Order 1) or in reverse (Order -1: the last number first).
template <int Order = 1, std::size_t... I>
inline void split_parts(lanes lo, lanes hi, lanes &re, lanes &im, std::index_sequence<I...>)
{
    constexpr auto at = [](std::size_t l) { return Order > 0 ? l : width - 1 - l; };
    re = __builtin_shufflevector(lo, hi, (2 * at(I))...);
    im = __builtin_shufflevector(lo, hi, (2 * at(I) + 1)...);
}
// A view descending through memory is read as the packed one beneath it, turned around
// by a shuffle: on Zen 5 at avx512, cabs of 10^3 reversed took 0.75 ns per element so,
// against 0.87 read as spaced, and norm 2 of 10^5 0.95 against 1.02 (csqrt 1.84 against
// 1.74, as slow as contiguous: its shuffles set its pace).
struct reversed {
    static constexpr std::ptrdiff_t step = -std::ptrdiff_t(sizeof(double));
    static constexpr std::size_t beyond = 0;
    static lanes load(const char *x)
    {
        return turned(load_lanes(x - (width - 1) * sizeof(double)), std::make_index_sequence<width>{});
    }
};
// Every second element of packed ones (at width 4 or more): whole vectors over the
// elements and the gaps between them, the elements picked by a shuffle. The gap after the
// last element is read too, so that a loop reads such vectors only while an element of
// the view lies beyond them (`beyond`, 0 for the other layouts). On Zen 5 at avx512,
// allclose of 10^5 doubles at a stride of 2 took 0.28 ns per element so, against 0.42
// read as spaced, and norm 2 0.94 against 1.01. (Complex numbers so came slower, at avx2
// by 7 %.)
template <std::size_t... I>
inline lanes picked_doubles(lanes a, lanes b, std::index_sequence<I...>)
{
    return __builtin_shufflevector(a, b, (2 * I)...);
}
struct picked {
    static constexpr std::ptrdiff_t step = 2 * sizeof(double);
    static constexpr std::size_t beyond = 1;
    static lanes load(const char *x)
    {
        return picked_doubles(load_lanes(x), load_lanes(x + libm_bytes), std::make_index_sequence<width>{});
    }
};
struct packed {
    using turned_around = reversed;
    using every_second = picked;
    static constexpr std::size_t beyond = 0;
    static constexpr std::ptrdiff_t step = sizeof(double);
    static lanes load(const char *x) { return load_lanes(x); }
};
struct reversed_pairs {
    static constexpr std::ptrdiff_t step = -2 * std::ptrdiff_t(sizeof(double));
    static constexpr std::size_t beyond = 0;
    static void load_parts(const char *z, lanes &re, lanes &im)
    {
        const char *const lowest = z - (width - 1) * 2 * sizeof(double);
        split_parts<-1>(load_lanes(lowest), load_lanes(lowest + libm_bytes), re, im, std::make_index_sequence<width>{});
    }
};
struct packed_pairs {
    using turned_around = reversed_pairs;
    using every_second = void;
    static constexpr std::ptrdiff_t step = 2 * sizeof(double);
    static constexpr std::size_t beyond = 0;
    static void load_parts(const char *z, lanes &re, lanes &im)
    {
        split_parts(load_lanes(z), load_lanes(z + libm_bytes), re, im, std::make_index_sequence<width>{});
    }
};
template <bool Far>
struct spaced {
    static constexpr std::size_t beyond = 0;
    std::ptrdiff_t step;
    const char *element(const char *x, std::size_t l) const
    {
        const char *at = x + std::ptrdiff_t(l) * step;
        if constexpr (Far)  // in integers: the address may lie past the view, and is only a hint
            __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(at) +
                                                              far_ahead * std::uintptr_t(step)));
        return at;
    }
    // The lanes in one initializer: eight assigned one by one went through memory, and
    // the power sum of a view at a stride of 8 took 3.0 ns per element against 1.12.
    lanes load(const char *x) const { return load_each(x, std::make_index_sequence<width>{}); }
    void load_parts(const char *z, lanes &re, lanes &im) const
    {
        load_parts_each(z, re, im, std::make_index_sequence<width>{});
    }

private:
    template <std::size_t... I>
    lanes load_each(const char *x, std::index_sequence<I...>) const
    {
        return lanes{load_double(element(x, I))...};
    }
    template <std::size_t... I>
    void load_parts_each(const char *z, lanes &re, lanes &im, std::index_sequence<I...>) const
    {
        const char *const at[] = {element(z, I)...};
        re = lanes{load_double(at[I])...};
        im = lanes{load_double(at[I] + sizeof(double))...};
    }
};

// f(layout) for the elements of a view of n `stride` bytes apart: Packed where they are
// packed, its turned_around where they are reversed, its every_second (if any) where
// every second of packed ones, else spaced, Far where they lie a line or more apart over
// more than the near cache. A branch in each element's read would cost 10 % at every
// stride; one here costs nothing. Within the near cache the prefetches only take issue
// slots: on Zen 5 at avx512, 10^3 numbers at a stride of 8, cabs took 0.84 ns per number
// without them against 0.86, and csqrt 1.86 against 1.98.
template <class Packed, class F>
inline auto with_layout(std::ptrdiff_t stride, std::size_t n, F f)
{
    if (stride == Packed::step)
        return f(Packed{});
    if (stride == -Packed::step)
        return f(typename Packed::turned_around{});
    using every_second = typename Packed::every_second;
    if constexpr (width >= 4 && !std::is_void_v<every_second>)
        if (stride == every_second::step)
            return f(every_second{});
    if (simd::lines_apart(stride) && simd::beyond_near_cache(stride, n))
        return f(spaced<true>{stride});
    return f(spaced<false>{stride});
}

// The terms pow(|x|, order) of `count` <= sum_block elements at x, of which sum_block
// are readable: the proven candidates, the library's pow for the rest. A lane fails the
// test at random (1 in 38 of random doubles), so the lanes left to the library are taken
// from one mask of the block: with a branch a lane, mispredicted that often, the sum of
// 10^7 random doubles took 1.6 times as long as that of 10^5 summed again and again,
// whose branches the predictor learns.
template <class Test, class Layout>
inline void power_terms(const char *x, Layout at, std::size_t count, double order, double *terms, Test test)
{
    static_assert(sum_block % width == 0 && sum_block <= 64);
    std::uint64_t unproven = 0;
    for (std::size_t k = 0; k < sum_block / width; ++k) {
        const candidate c = test(magnitude(at.load(x + std::ptrdiff_t(k * width) * at.step)));
        store_lanes(terms + k * width, c.value);
        unproven |= lanes_set(~c.proven) << (k * width);
    }
    if (count < sum_block)
        unproven &= (std::uint64_t(1) << count) - 1;
    for (; unproven != 0; unproven &= unproven - 1) {
        const std::size_t l = static_cast<std::size_t>(__builtin_ctzll(unproven));
        terms[l] = std::pow(std::fabs(load_double(x + std::ptrdiff_t(l) * at.step)), order);
    }
}

// res + pow(|x[0]|, order) + ... + pow(|x[n-1]|, order), added one after the other in
// index order. `order` is the order itself (2.0 or 3.0, as the test assumes), passed at
// run time so that the library's pow is called with it (a constant 2.0 would be folded
// into a multiplication). The terms are made terms_ahead blocks before they are added:
// the additions wait on each other, and meanwhile the library's calls for the blocks
// ahead run beside them. On Zen 5 at avx2, random doubles never summed before took
// 1.12-1.23 ns per element so, against 1.58 with the terms made as they were added (and
// 1.12 against 0.95 for 10^5 doubles summed again and again, the old branches learnt).
template <class Test, class Layout>
double power_sum_over(const char *xs, Layout at, std::size_t n, double res, double order, Test test)
{
    constexpr std::size_t ahead = terms_ahead, ring = ahead + 1;
    const std::ptrdiff_t block_bytes = std::ptrdiff_t(sum_block) * at.step;
    double terms[ring][sum_block];
    auto make = [&](std::size_t block) {
        power_terms(xs + std::ptrdiff_t(block) * block_bytes, at, sum_block, order, terms[block % ring], test);
    };
    const std::size_t blocks = n > at.beyond ? (n - at.beyond) / sum_block : 0;
    for (std::size_t b = 0; b < ahead && b < blocks; ++b)
        make(b);
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b + ahead < blocks)
            make(b + ahead);
        for (const double term : terms[b % ring])
            res += term;
    }
    if (const std::size_t i = blocks * sum_block; i < n) {
        double rest[sum_block];
        for (std::size_t k = 0; k < sum_block; ++k)
            rest[k] = k < n - i ? load_double(xs + std::ptrdiff_t(i + k) * at.step) : 1.0;
        power_terms(reinterpret_cast<const char *>(rest), packed{}, n - i, order, terms[0], test);
        for (std::size_t k = 0; k < n - i; ++k)
            res += terms[0][k];
    }
    return res;
}

// The power sum of the n elements at xs, `stride` bytes apart.
template <class Test>
double power_sum(const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order, Test test)
{
    return with_layout<packed>(stride, n, [&](auto at) { return power_sum_over(xs, at, n, res, order, test); });
}

// ---- hypot, and so cabs ---------------------------------------------------------------
//
// The library's algorithm (glibc 2.35 on, the build without FMA that x86-64 runs;
// Borges, "An Improved Algorithm for hypot(a,b)", corrected variant), operation for
// operation, both correction branches computed and one kept per lane. The lanes cover
// finite parts whose larger magnitude ax lies in [2^-1022, 2^1023), or two zeros: the
// result is then normal (or zero) and finite, so no lane can overflow or underflow where
// the library would set errno or force an underflow. libm_exact.cpp's self-test checks
// that this process's library gives the same bits on a table of inputs on which the
// other known algorithms differ.

// The kernel for kernel-range ax >= ay: h = sqrt(ax^2 + ay^2) with its correction.
inline lanes hypot_kernel(lanes ax, lanes ay)
{
    const lanes h = sqrt_lanes(ax * ax + ay * ay);
    const lane_mask near = h <= 2.0 * ay;
    const lanes d_near = h - ay;
    const lanes t1_near = ax * (2.0 * d_near - ax);
    const lanes t2_near = (d_near - 2.0 * (ax - ay)) * d_near;
    const lanes d_far = h - ax;
    const lanes t1_far = 2.0 * d_far * (ax - 2.0 * ay);
    const lanes t2_far = (4.0 * d_far - ay) * ay + d_far * d_far;
    const lanes t1 = near ? t1_near : t1_far, t2 = near ? t2_near : t2_far;
    return h - (t1 + t2) / (2.0 * h);
}

struct moduli {
    lanes value;
    lane_mask done;  // lanes left to the library are clear
};

inline moduli hypot_lanes(lanes x, lanes y)
{
    // Most often every lane takes the branch without scaling: the same operations as
    // below, with fewer selections, and a test on the bits (the bound of 2^511 on the
    // larger leaves out the lanes not finite).
    {
        const lane_mask bx = magnitude_bits(x), by = magnitude_bits(y);
        const lane_mask swap = bx < by;
        const lane_mask big = swap ? by : bx, small = swap ? bx : by;
        constexpr std::int64_t ceiling = (1023 + 511LL) << 52, floor = (1023 - 459LL) << 52;  // 2^511, 2^-459
        if (all_set((big <= ceiling) & (small >= floor))) {
            // smaller <= larger * 2^-54, the product exact for larger >= 2^-459: the
            // exponent's bits less 54.
            const lane_mask direct = small <= big - (std::int64_t(54) << 52);
            const lanes larger = of_bits(lane_bits(big)), smaller = of_bits(lane_bits(small));
            const lanes h = hypot_kernel(direct ? splat(1.0) : larger, direct ? splat(0.0) : smaller);
            return {direct ? larger + smaller : h, lane_mask{} - 1};
        }
    }
    const lane_mask finite = finite_lanes(x) & finite_lanes(y);
    const lanes mx = magnitude(finite ? x : splat(1.0)), my = magnitude(finite ? y : splat(0.0));
    const lane_mask swap = mx < my;
    const lanes larger = swap ? my : mx, smaller = swap ? mx : my;
    const lane_mask done =
        finite & (larger < splat(0x1p1023)) & ((larger >= splat(0x1p-1022)) | (larger == splat(0.0)));
    const lanes ax = done ? larger : splat(1.0), ay = done ? smaller : splat(0.0);
    const lane_mask large = ax > splat(0x1p511);
    const lane_mask tiny = ~large & (ay < splat(0x1p-459));
    // ay <= ax * 2^-54 (above 2^-459) or ax >= ay / 2^-54 (below): the sum is the result.
    const lane_mask direct = tiny ? ax >= (tiny ? ay : splat(0.0)) * 0x1p54 : ay <= (tiny ? splat(1.0) : ax) * 0x1p-54;
    const lanes scale_in = direct ? splat(1.0) : large ? splat(0x1p-600) : tiny ? splat(0x1p600) : splat(1.0);
    const lanes scale_out = direct ? splat(1.0) : large ? splat(0x1p600) : tiny ? splat(0x1p-600) : splat(1.0);
    const lanes h = hypot_kernel(direct ? splat(1.0) : ax * scale_in, direct ? splat(0.0) : ay * scale_in);
    return {direct ? ax + ay : h * scale_out, done};
}

// ---- csqrt ----------------------------------------------------------------------------
//
// The library's sequence (glibc): zero parts and non-finite parts by class, a scaling by
// 2^-2 when a part exceeds DBL_MAX / 4 or by 2^54 when both lie below 2 DBL_MIN, the
// modulus d = hypot(re, im), then r = sqrt(0.5 (d + re)) and s = 0.5 (im / r) for re > 0,
// else s = sqrt(0.5 (d - re)) and r = |0.5 (im / s)|, except that after a scaling by
// 2^-2 with |im| < 1 the quotient is not halved and the root is doubled at once; then
// the scaling is undone and s takes the sign of im. Multiplications by powers of two
// stand for the library's scalbn: both round once, the same way. Lanes whose parts are
// not finite, and lanes whose result has a part below DBL_MIN (where the library forces
// an underflow), go to the library.

struct roots {
    lanes re, im;
    lane_mask done;
};

inline roots csqrt_lanes(lanes re_in, lanes im_in)
{
    const lanes dbl_max = splat(std::numeric_limits<double>::max()), dbl_min = splat(0x1p-1022);
    // Most often no lane is zero, none is scaled (and none infinite or NaN): the same
    // operations as below, without the other classes, and a test on the bits.
    {
        const lane_mask bre = magnitude_bits(re_in), bim = magnitude_bits(im_in);
        constexpr std::int64_t low = 2LL << 52, high = (2045LL << 52) - 1;  // 2 DBL_MIN, DBL_MAX / 4
        if (all_set((bre >= low) & (bre <= high) & (bim >= low) & (bim <= high))) {
            const moduli d = hypot_lanes(re_in, im_in);
            const lane_mask positive = re_in > splat(0.0);
            const lanes w = sqrt_lanes(0.5 * (positive ? d.value + re_in : d.value - re_in));
            const lanes v = 0.5 * (im_in / w);
            const lanes r = positive ? w : magnitude(v), s = positive ? v : w;
            return {r, copy_sign(s, im_in), d.done & (r >= dbl_min) & (magnitude(s) >= dbl_min)};
        }
    }
    const lane_mask finite = finite_lanes(re_in) & finite_lanes(im_in);
    const lanes re = finite ? re_in : splat(1.0), im = finite ? im_in : splat(0.0);
    const lanes are = magnitude(re), aim = magnitude(im);
    const lane_mask zero_im = finite & (im == splat(0.0));
    const lane_mask zero_re = finite & ~zero_im & (re == splat(0.0));
    const lane_mask general = finite & ~zero_im & ~zero_re;

    // im == 0: re < 0 gives (0, sqrt(-re)), else (|sqrt(re)|, 0); s then takes im's sign.
    const lanes root_re = sqrt_lanes(zero_im ? are : splat(1.0));
    const lane_mask negative = re < splat(0.0);
    const lanes r_zero_im = negative ? splat(0.0) : root_re, s_zero_im = negative ? root_re : splat(0.0);

    // re == 0: r = sqrt(0.5 |im|) from |im| >= 2 DBL_MIN on, else 0.5 sqrt(2 |im|); s = r.
    const lanes m = zero_re ? aim : splat(2.0);
    const lane_mask above = m >= 2.0 * dbl_min;
    const lanes w_zero_re = sqrt_lanes(m * (above ? splat(0.5) : splat(2.0)));
    const lanes r_zero_re = above ? w_zero_re : 0.5 * w_zero_re;

    // Neither part zero.
    const lanes x = general ? re : splat(1.0), y = general ? im : splat(0.0);
    const lanes ax = magnitude(x), ay = magnitude(y);
    const lane_mask down_re = ax > 0.25 * dbl_max;
    const lane_mask down = down_re | (ay > 0.25 * dbl_max);
    const lane_mask up = ~down & (ax < 2.0 * dbl_min) & (ay < 2.0 * dbl_min);
    const lanes scale_in = down ? splat(0.25) : up ? splat(0x1p54) : splat(1.0);
    // Scaled down for im alone, a real part below 4 DBL_MIN becomes +0.
    const lanes x1 = (down & ~down_re & (ax < 4.0 * dbl_min) ? splat(0.0) : x) * scale_in;
    const lanes y1 = y * scale_in;
    const moduli d = hypot_lanes(x1, y1);
    const lane_mask positive = x1 > splat(0.0);
    const lanes w = sqrt_lanes(0.5 * (positive ? d.value + x1 : d.value - x1));
    const lane_mask at_once = down & (magnitude(y1) < splat(1.0));
    const lanes v = (y1 / w) * (at_once ? splat(1.0) : splat(0.5));
    const lanes first = w * (at_once ? splat(2.0) : splat(1.0));
    const lanes scale_out = at_once ? splat(1.0) : down ? splat(2.0) : up ? splat(0x1p-27) : splat(1.0);
    const lanes r_general = (positive ? first : magnitude(v)) * scale_out;
    const lanes s_general = (positive ? v : first) * scale_out;
    const lane_mask general_done = general & d.done & (r_general >= dbl_min) & (magnitude(s_general) >= dbl_min);

    const lanes r = zero_im ? r_zero_im : zero_re ? r_zero_re : r_general;
    const lanes s = zero_im ? s_zero_im : zero_re ? r_zero_re : s_general;
    return {r, copy_sign(s, im), zero_im | zero_re | general_done};
}

// ---- The loops over complex numbers ---------------------------------------------------

// The complex numbers re[l] + im[l] i in order, as lo, hi.
template <std::size_t... I>
inline void join_parts(lanes re, lanes im, lanes &lo, lanes &hi, std::index_sequence<I...>)
{
    lo = __builtin_shufflevector(re, im, ((I % 2) * width + I / 2)...);
    hi = __builtin_shufflevector(re, im, (((I + width) % 2) * width + (I + width) / 2)...);
}

// Complex number l of those at z.
template <class Layout>
inline complex_t complex_at(const char *z, Layout at, std::size_t l)
{
    const char *element = z + std::ptrdiff_t(l) * at.step;
    return {load_double(element), load_double(element + sizeof(double))};
}

// The library's results for the `count` lanes whose bit in `done` is clear, from the
// complex numbers at z themselves, into values (Map::per_result doubles each). Out of
// line and cold: inlined, it kept the parts read into the lanes live, through the stack
// where the numbers are spaced (cabs at a stride of 2 at avx512, Zen 5: 0.92 ns per
// element against 0.89 out of line).
template <class Map, class Layout>
[[gnu::noinline, gnu::cold]] void by_library(const char *z, Layout at, std::uint64_t done, std::size_t count,
                                             double *values)
{
    for (std::size_t l = 0; l < count; ++l)
        if (!(done >> l & 1))
            Map::library(complex_at(z, at, l), values + l * Map::per_result);
}

// The table to take cabs of a view of n numbers `stride` bytes apart from, else null.
inline const simd::loops *moduli_below_for(std::ptrdiff_t stride, std::size_t n)
{
    return simd::lines_apart(stride) && simd::beyond_caches(stride, n) ? far_moduli_below : nullptr;
}

// `count` <= width elements of a map over the complex numbers at z, read as re, im
// (`width` of them readable), into out (`count` results of `per_result` doubles each).
// A map whose `reads_ahead` is set is given each vector's parts read before the previous
// vector's arithmetic (complex_map).
struct modulus_lanes {
    static constexpr std::size_t per_result = 1;
    static constexpr bool reads_ahead = true;
    static void library(complex_t z, double *result) { *result = libm_cabs(z); }
    template <class Layout>
    void operator()(const char *z, Layout at, lanes re, lanes im, double *out, std::size_t count) const
    {
        const moduli h = hypot_lanes(re, im);
        double values[width];
        store_lanes(values, h.value);
        if (const std::uint64_t done = lanes_set(h.done); done != every_lane)
            by_library<modulus_lanes>(z, at, done, count, values);
        std::memcpy(out, values, count * sizeof(double));
    }
};

struct root_lanes_of_complex {
    static constexpr std::size_t per_result = 2;
    static constexpr bool reads_ahead = false;
    static void library(complex_t z, double *result)
    {
        const complex_t root = libm_csqrt(z);
        result[0] = root.real;
        result[1] = root.imag;
    }
    template <class Layout>
    void operator()(const char *z, Layout at, lanes re, lanes im, double *out, std::size_t count) const
    {
        const roots c = csqrt_lanes(re, im);
        double values[2 * width];
        lanes lo, hi;
        join_parts(c.re, c.im, lo, hi, std::make_index_sequence<width>{});
        store_lanes(values, lo);
        store_lanes(values + width, hi);
        if (const std::uint64_t done = lanes_set(c.done); done != every_lane)
            by_library<root_lanes_of_complex>(z, at, done, count, values);
        std::memcpy(out, values, count * 2 * sizeof(double));
    }
};

// f over the n complex numbers at zs, `stride` bytes apart, the first of view_n read
// so, `width` at a time; the last few through a packed, padded copy. cabs's lanes wait
// on their root and quotient, so the reads of the vector after are placed before them,
// where the processor reaches them sooner: on Zen 5, 10^3 numbers, ns per number, at
// avx512 0.75 -> 0.70 packed, 0.87 -> 0.82 at a stride of 2 and 0.90 -> 0.86 at a stride
// of 8, and at avx2 1.46 -> 1.39 packed and 1.51 -> 1.43 at a stride of 8 (beyond the
// caches, the same). csqrt's came 0 to 7 % faster at avx512 and up to 6 % slower at
// avx2 (a stride of 8), and reads each vector where it is used.
template <class F>
void complex_map(const char *zs, std::ptrdiff_t stride, double *out, std::size_t n, std::size_t view_n, F f)
{
    with_layout<packed_pairs>(stride, view_n, [&](auto at) {
        static_assert(at.beyond == 0);
        const auto number = [&](std::size_t i) { return zs + std::ptrdiff_t(i) * at.step; };
        std::size_t i = 0;
        lanes re, im;
        if constexpr (F::reads_ahead) {
            if (n >= width)
                at.load_parts(zs, re, im);
            for (; i + width <= n; i += width) {
                lanes next_re = re, next_im = im;
                if (i + 2 * width <= n)
                    at.load_parts(number(i + width), next_re, next_im);
                f(number(i), at, re, im, out + i * F::per_result, width);
                re = next_re;
                im = next_im;
            }
        } else {
            for (; i + width <= n; i += width) {
                at.load_parts(number(i), re, im);
                f(number(i), at, re, im, out + i * F::per_result, width);
            }
        }
        if (i < n) {
            double rest[2 * width] = {};  // zeros: a lane the map handles itself
            for (std::size_t k = 0; k < n - i; ++k)
                std::memcpy(rest + 2 * k, number(i + k), 2 * sizeof(double));
            const char *const packed = reinterpret_cast<const char *>(rest);
            packed_pairs{}.load_parts(packed, re, im);
            f(packed, packed_pairs{}, re, im, out + i * F::per_result, n - i);
        }
    });
}

// ---- allclose: value_math's closeness rule --------------------------------------------

struct magnitude_of {
    lanes operator()(lanes v) const { return magnitude(v); }
    double operator()(double x) const { return std::fabs(x); }
};

// 1 if every a[i] is close to b[i] by close_rule (closeness.hpp), else 0: blocks of four
// vectors, the first block that holds a pair not close answering 0; a remainder shorter
// than a block in order, stopping at the first such pair.
template <class LayoutA, class LayoutB>
int all_close_over(const char *a, LayoutA la, const char *b, LayoutB lb, std::size_t n, double rtol, double atol)
{
    constexpr std::size_t block = 4 * width;
    std::size_t i = 0;
    const lanes rt = splat(rtol), at = splat(atol);
    for (; i + block + std::max(la.beyond, lb.beyond) <= n; i += block) {
        // The block's vectors are loaded before any test: tests chained through AVX-512
        // masks would take the later vectors as masked loads, each waiting for the tests
        // before it (10^7 doubles off the lines' alignment, as NumPy's are, 1.18 times as
        // slow as avx2's loop, Zen 5).
        lanes x[4], y[4];
        for (std::size_t k = 0; k < 4; ++k) {
            x[k] = la.load(a + std::ptrdiff_t(i + k * width) * la.step);
            y[k] = lb.load(b + std::ptrdiff_t(i + k * width) * lb.step);
            if constexpr (width > 1)  // a vector register each (a single lane is no vector)
                asm("" : "+x"(x[k]), "+x"(y[k]));
        }
        lane_mask close = close_rule(x[0], y[0], rt, at, magnitude_of{});
        for (std::size_t k = 1; k < 4; ++k)
            close &= close_rule(x[k], y[k], rt, at, magnitude_of{});
        if (!all_set(close))
            return 0;
    }
    for (; i < n; ++i)
        if (!close_rule(load_double(a + std::ptrdiff_t(i) * la.step), load_double(b + std::ptrdiff_t(i) * lb.step),
                        rtol, atol, magnitude_of{}))
            return 0;
    return 1;
}

}  // namespace exact

// The loops of simd::loops (loops.hpp states what each does).
double power_sum_2(const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order)
{
    return exact::power_sum(xs, stride, n, res, order, exact::square_test{});
}
double power_sum_3(const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order)
{
    return exact::power_sum(xs, stride, n, res, order, exact::cube_test{});
}
void cabs(const char *zs, std::ptrdiff_t stride, double *out, std::size_t n, std::size_t view_n)
{
    if (const simd::loops *below = exact::moduli_below_for(stride, view_n))
        return below->cabs(zs, stride, out, n, view_n);
    exact::complex_map(zs, stride, out, n, view_n, exact::modulus_lanes{});
}
void csqrt(const char *zs, std::ptrdiff_t stride, double *out, std::size_t n)
{
    exact::complex_map(zs, stride, out, n, n, exact::root_lanes_of_complex{});
}
int all_close(const char *a, const char *b, std::size_t n, double rtol, double atol)
{
    return exact::all_close_over(a, exact::packed{}, b, exact::packed{}, n, rtol, atol);
}
int strided_all_close(const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n,
                      double rtol, double atol)
{
    return exact::with_layout<exact::packed>(a_stride, n, [&](auto la) {
        return exact::with_layout<exact::packed>(
            b_stride, n, [&](auto lb) { return exact::all_close_over(a, la, b, lb, n, rtol, atol); });
    });
}
