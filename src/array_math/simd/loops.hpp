// The inner loops that differ by instruction-set level, as one table per level: the only
// way the kernels reach a level. Each loop works on elements that lie one after another
// from a byte address of any alignment, and gives exactly the result of the
// element-by-element walk. The entries keep everything else (lengths, strides, the lock,
// result vectors, errors) and call through the table of the level chosen at exec, so
// that internal calls (the norms' and widths' scans) run at the same level as the entries.
//
// The scalar level has no table: every kernel then walks element by element, and sorts
// with the standard library. A level may leave a field null: the table in use then holds
// the loop of the level below (dispatch.cpp), and is null there only where no level has
// that loop. simd::loop() is the one question a call site asks about both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkon::array_math {

// The state of the scan for extremes (scan.hpp states its rule).
struct extremes {
    double minimum;
    double maximum;
    std::size_t argmin_i;
    std::size_t argmax_i;
};

namespace keysort {
struct keyed_index;
}

namespace simd {

// Whether the elements of a view `stride` bytes apart each lie in a cache line of their
// own (of 64 bytes), or further apart.
constexpr bool lines_apart(std::ptrdiff_t stride) { return stride >= 64 || stride <= -64; }

// Whether a view of n elements `stride` bytes apart spans more than `bytes`.
constexpr bool spans_beyond(std::ptrdiff_t stride, std::size_t n, std::size_t bytes)
{
    const std::size_t step = static_cast<std::size_t>(stride < 0 ? -stride : stride);
    return step != 0 && n > bytes / step;
}

// Whether it spans more than the caches hold.
constexpr bool beyond_caches(std::ptrdiff_t stride, std::size_t n)
{
    return spans_beyond(stride, n, std::size_t(32) << 20);
}

// Whether it spans more than the cache next to each core is sure to hold (the L2 of the
// machines measured holds 512 KiB or more).
constexpr bool beyond_near_cache(std::ptrdiff_t stride, std::size_t n)
{
    return spans_beyond(stride, n, std::size_t(256) << 10);
}

// The table's fields, in order: X(name, return type, parameter list). Each level's table
// is filled from this list by name (loops_per_level.hpp), so a field always receives the
// level's function of its own name, of exactly this type, or null.
//
// equal_*: 1 if the n elements of a and b are equal, else 0. The integer loops compare
// bits; the float loops use IEEE equality (NaN unequal to everything, 0.0 == -0.0). Reads
// whole blocks past the first unequal pair, never past the n elements; a short remainder
// (fewer than one block) is compared in order, stopping at the first unequal pair.
//
// sum_*, prod_*: wrapping sums and products of unsigned integers of 32 and 64 bits.
//
// scan_*, magnitude_*: the scan of doubles (n >= 1) with the minimum test, the maximum
// test or both, and of their absolute values with one test; only the fields of the tests
// made are set.
//
// sign, fabs, sqrt: out[i] = f(xs[i]), the square root correctly rounded.
//
// permute: out[i] = xs[inds[i]] for 64-bit indices, each checked against n before it is
// used; returns the position of the first index >= n (the elements of out from that block
// on are unset), or n when every index is in range.
//
// strided_*: the loops above for views of any stride in bytes (zero, negative, not a
// multiple of the element size), element i at xs + i * stride, with the same results and
// the same rules of what is read: never a byte outside the view's span (the bytes between
// its elements may be read). The pairs of views of strided_equal_* have a stride each;
// strided_equal_complex compares n complex numbers (two doubles each), the real parts
// first. strided_permute reads element k of xs at xs + k * xs_stride.
//
// sort_doubles: sorts n doubles (aligned to 8 bytes) in place, the numbers ascending, then
// the NaNs; allocates nothing. sort_pairs: sorts n records by ascending key, the order of
// equal keys open. argsort_by_tags: argsort through tags of key and position, for n <=
// 2^keysort::tag_bits (simd/sorts.hpp).
//
// The exact paths (libm_per_level.hpp), each giving the bits of the element-by-element
// walk with the system math library's functions (libm_exact.cpp chooses whether they are
// used): power_sum_2, power_sum_3: res + pow(|x[0]|, order) + ... + pow(|x[n-1]|, order),
// x[i] at xs + i * stride, added in index order, for the order 2.0 or 3.0 (passed on to
// the library's pow for the elements it computes). cabs, csqrt: out[i] = cabs(z[i]) or
// csqrt(z[i]) for n complex numbers, z[i] at zs + i * stride, csqrt's out holding 2n
// doubles; cabs's n numbers are the first of view_n (at least n) that its caller takes
// through it, in calls one after another (cnorm's chunks), and its reads are chosen for
// them all. all_close: 1 if a[i] is close to b[i] by value_math's rule (closeness.hpp)
// for each of n doubles, else 0; blocks as equal_*. strided_all_close: the same, a[i] at
// a + i * a_stride and b[i] at b + i * b_stride.
#define ZELKON_SIMD_LOOPS(X)                                                                                  \
    X(equal_32, int, (const char *a, const char *b, std::size_t n))                                          \
    X(equal_64, int, (const char *a, const char *b, std::size_t n))                                          \
    X(equal_float, int, (const char *a, const char *b, std::size_t n))                                       \
    X(equal_double, int, (const char *a, const char *b, std::size_t n))                                      \
    X(sum_32, std::uint32_t, (const char *xs, std::size_t n))                                                \
    X(sum_64, std::uint64_t, (const char *xs, std::size_t n))                                                \
    X(prod_32, std::uint32_t, (const char *xs, std::size_t n))                                               \
    X(prod_64, std::uint64_t, (const char *xs, std::size_t n))                                               \
    X(scan_min, extremes, (const char *xs, std::size_t n))                                                   \
    X(scan_max, extremes, (const char *xs, std::size_t n))                                                   \
    X(scan_both, extremes, (const char *xs, std::size_t n))                                                  \
    X(magnitude_min, extremes, (const char *xs, std::size_t n))                                              \
    X(magnitude_max, extremes, (const char *xs, std::size_t n))                                              \
    X(sign, void, (const char *xs, int *out, std::size_t n))                                                 \
    X(fabs, void, (const char *xs, double *out, std::size_t n))                                              \
    X(sqrt, void, (const char *xs, double *out, std::size_t n))                                              \
    X(permute, std::size_t, (const char *xs, const char *inds, std::size_t n, double *out))                  \
    X(strided_equal_32, int, (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride,    \
                              std::size_t n))                                                             \
    X(strided_equal_64, int, (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride,    \
                              std::size_t n))                                                             \
    X(strided_equal_float, int, (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, \
                                 std::size_t n))                                                          \
    X(strided_equal_double, int,                                                                             \
      (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n))       \
    X(strided_equal_complex, int,                                                                            \
      (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n))       \
    X(strided_sum_32, std::uint32_t, (const char *xs, std::ptrdiff_t stride, std::size_t n))                 \
    X(strided_sum_64, std::uint64_t, (const char *xs, std::ptrdiff_t stride, std::size_t n))                 \
    X(strided_prod_32, std::uint32_t, (const char *xs, std::ptrdiff_t stride, std::size_t n))                \
    X(strided_prod_64, std::uint64_t, (const char *xs, std::ptrdiff_t stride, std::size_t n))                \
    X(strided_scan_min, extremes, (const char *xs, std::ptrdiff_t stride, std::size_t n))                    \
    X(strided_scan_max, extremes, (const char *xs, std::ptrdiff_t stride, std::size_t n))                    \
    X(strided_scan_both, extremes, (const char *xs, std::ptrdiff_t stride, std::size_t n))                   \
    X(strided_magnitude_min, extremes, (const char *xs, std::ptrdiff_t stride, std::size_t n))               \
    X(strided_magnitude_max, extremes, (const char *xs, std::ptrdiff_t stride, std::size_t n))               \
    X(strided_sign, void, (const char *xs, std::ptrdiff_t stride, int *out, std::size_t n))                  \
    X(strided_fabs, void, (const char *xs, std::ptrdiff_t stride, double *out, std::size_t n))               \
    X(strided_sqrt, void, (const char *xs, std::ptrdiff_t stride, double *out, std::size_t n))               \
    X(strided_permute, std::size_t,                                                                          \
      (const char *xs, std::ptrdiff_t xs_stride, const char *inds, std::ptrdiff_t inds_stride, std::size_t n, \
       double *out))                                                                                          \
    X(sort_doubles, void, (double *xs, std::size_t n))                                                       \
    X(sort_pairs, void, (keysort::keyed_index * pairs, std::size_t n))                                       \
    X(argsort_by_tags, void,                                                                                 \
      (const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds))         \
    X(power_sum_2, double, (const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order)) \
    X(power_sum_3, double, (const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order)) \
    X(cabs, void, (const char *zs, std::ptrdiff_t stride, double *out, std::size_t n, std::size_t view_n))   \
    X(csqrt, void, (const char *zs, std::ptrdiff_t stride, double *out, std::size_t n))                      \
    X(all_close, int, (const char *a, const char *b, std::size_t n, double rtol, double atol))              \
    X(strided_all_close, int,                                                                                \
      (const char *a, std::ptrdiff_t a_stride, const char *b, std::ptrdiff_t b_stride, std::size_t n,       \
       double rtol, double atol))

struct loops {
#define ZELKON_SIMD_LOOP_FIELD_(name, ret, params) ret(*name) params;
    ZELKON_SIMD_LOOPS(ZELKON_SIMD_LOOP_FIELD_)
#undef ZELKON_SIMD_LOOP_FIELD_
    const char *level;  // the name of the level whose table this is
    // permute reads a view of a cache line or more to an element through a copy packed to
    // unit stride when the view spans more than this many bytes; 0: never (ordering.cpp).
    // In use, the value of the machine's own level, whichever level runs (dispatch.cpp).
    std::size_t permute_packs_beyond;
};

// One table per level above the scalar one, defined in that level's translation unit.
// Only an x86-64 build has them.
extern const loops baseline_loops;
extern const loops avx2_loops;
extern const loops avx512_loops;

// The table in use (null at the scalar level): the active level's, its null fields
// filled from the levels below; set with it by choose_level() during exec.
extern const loops *chosen_loops;

// The loop `field` in use, or null where there is none: at the scalar level, or where
// neither the active level nor one below it has a vector version of it.
template <class Loop>
inline Loop loop(Loop loops::*field)
{
    return chosen_loops != nullptr ? chosen_loops->*field : nullptr;
}

}  // namespace simd
}  // namespace zelkon::array_math
