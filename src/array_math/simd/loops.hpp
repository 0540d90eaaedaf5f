// The inner loops that differ by instruction-set level, as one table per level. Each
// loop works on n elements that lie one after another from a byte address of any
// alignment, and gives exactly the result of the element-by-element walk. The entries
// keep everything else (lengths, strides, the lock, result vectors, errors) and call
// through the table of the level chosen at exec, so that internal calls (the norms'
// and widths' scans) run at the same level as the entries.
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

namespace simd {

struct loops {
    // 1 if the n elements of a and b are equal, else 0. The integer loops compare bits;
    // the float loops use IEEE equality (NaN unequal to everything, 0.0 == -0.0). Reads
    // whole blocks past the first unequal pair, never past the n elements; a short
    // remainder (fewer than one block) is compared in order, stopping at the first
    // unequal pair.
    int (*equal_32)(const char *a, const char *b, std::size_t n);
    int (*equal_64)(const char *a, const char *b, std::size_t n);
    int (*equal_float)(const char *a, const char *b, std::size_t n);
    int (*equal_double)(const char *a, const char *b, std::size_t n);

    // Wrapping sums and products of unsigned integers of 32 and 64 bits.
    std::uint32_t (*sum_32)(const char *xs, std::size_t n);
    std::uint64_t (*sum_64)(const char *xs, std::size_t n);
    std::uint32_t (*prod_32)(const char *xs, std::size_t n);
    std::uint64_t (*prod_64)(const char *xs, std::size_t n);

    // The scan of doubles (n >= 1) with the minimum test, the maximum test or both, and
    // of their absolute values with one test; only the fields of the tests made are set.
    extremes (*scan_min)(const char *xs, std::size_t n);
    extremes (*scan_max)(const char *xs, std::size_t n);
    extremes (*scan_both)(const char *xs, std::size_t n);
    extremes (*magnitude_min)(const char *xs, std::size_t n);
    extremes (*magnitude_max)(const char *xs, std::size_t n);

    // out[i] = f(xs[i]) for sign, fabs and the correctly rounded square root.
    void (*sign)(const char *xs, int *out, std::size_t n);
    void (*fabs)(const char *xs, double *out, std::size_t n);
    void (*sqrt)(const char *xs, double *out, std::size_t n);

    // out[i] = xs[inds[i]] for 64-bit indices, each checked against n before it is
    // used; returns the position of the first index >= n (the elements of out from that
    // block on are unset), or n when every index is in range.
    std::size_t (*permute)(const char *xs, const char *inds, std::size_t n, double *out);
};

// One table per level, defined in that level's translation unit.
extern const loops baseline_loops;
extern const loops avx2_loops;
extern const loops avx512_loops;

// The table of the active level, set with it by choose_level() during exec.
extern const loops *chosen_loops;
inline const loops &active_loops() { return *chosen_loops; }

}  // namespace simd
}  // namespace zelkon::array_math
