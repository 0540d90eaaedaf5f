// The one scan rule for extremes: strict ordered comparisons, so the first occurrence
// of an extreme wins, a NaN at index 0 stays to the end, a later NaN is never chosen,
// and of two signed zeros the first one seen is kept.
#pragma once

#include "view.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <emmintrin.h>

namespace zelkon::array_math {

struct extremes {
    double minimum;
    double maximum;
    std::size_t argmin_i;
    std::size_t argmax_i;
};

enum class scan_tests { min, max, both };

namespace scan_detail {

// Index of the first element equal to `value` (ordered equality), which must be there.
inline std::size_t first_equal(const double *p, std::size_t n, double value)
{
    const __m128d wanted = _mm_set1_pd(value);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const int mask = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(p + i), wanted));
        if (mask != 0)
            return i + ((mask & 1) ? 0 : 1);
    }
    return i;  // the odd last element
}

inline double lane_max(__m128d v) { return std::max(_mm_cvtsd_f64(v), _mm_cvtsd_f64(_mm_unpackhi_pd(v, v))); }
inline double lane_min(__m128d v) { return std::min(_mm_cvtsd_f64(v), _mm_cvtsd_f64(_mm_unpackhi_pd(v, v))); }

// The same rule on contiguous doubles, two at a time. With x[0] not NaN the running
// maximum ends at the first element equal to the largest non-NaN value (an equal value
// never replaces it, a larger one always does), so: find that value, then its first
// occurrence, whose bits (the sign of a zero) are the result. Likewise the minimum.
template <scan_tests tests>
extremes scan_contiguous(const double *p, std::size_t n)
{
    extremes e{p[0], p[0], 0, 0};
    if (std::isnan(p[0]))
        return e;
    // maxpd/minpd return their second operand when either is NaN, so with the running
    // value second a NaN element never wins. Four accumulators: max and min are exact,
    // so the grouping cannot change the value found.
    __m128d hi[4], lo[4];
    for (int k = 0; k < 4; ++k)
        hi[k] = lo[k] = _mm_set1_pd(p[0]);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 4; ++k) {
            const __m128d v = _mm_loadu_pd(p + i + 2 * k);
            if constexpr (tests != scan_tests::min)
                hi[k] = _mm_max_pd(v, hi[k]);
            if constexpr (tests != scan_tests::max)
                lo[k] = _mm_min_pd(v, lo[k]);
        }
    }
    for (; i < n; ++i) {
        const __m128d v = _mm_set1_pd(p[i]);
        if constexpr (tests != scan_tests::min)
            hi[0] = _mm_max_pd(v, hi[0]);
        if constexpr (tests != scan_tests::max)
            lo[0] = _mm_min_pd(v, lo[0]);
    }
    if constexpr (tests != scan_tests::min) {
        hi[0] = _mm_max_pd(_mm_max_pd(hi[0], hi[1]), _mm_max_pd(hi[2], hi[3]));
        e.argmax_i = first_equal(p, n, lane_max(hi[0]));
        e.maximum = p[e.argmax_i];
    }
    if constexpr (tests != scan_tests::max) {
        lo[0] = _mm_min_pd(_mm_min_pd(lo[0], lo[1]), _mm_min_pd(lo[2], lo[3]));
        e.argmin_i = first_equal(p, n, lane_min(lo[0]));
        e.minimum = p[e.argmin_i];
    }
    return e;
}

}  // namespace scan_detail

// x must hold at least one element.
template <scan_tests tests>
extremes scan(const strided<double> &x)
{
    if (simd_paths && x.contiguous())
        return scan_detail::scan_contiguous<tests>(reinterpret_cast<const double *>(x.data), x.size());
    extremes e{x[0], x[0], 0, 0};
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double v = x[i];
        if constexpr (tests != scan_tests::max) {
            if (v < e.minimum) {
                e.minimum = v;
                e.argmin_i = i;
            }
        }
        if constexpr (tests != scan_tests::min) {
            if (v > e.maximum) {
                e.maximum = v;
                e.argmax_i = i;
            }
        }
    }
    return e;
}

}  // namespace zelkon::array_math
