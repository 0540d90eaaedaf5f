// The one scan rule for extremes: strict ordered comparisons, so the first occurrence
// of an extreme wins, a NaN at index 0 stays to the end, a later NaN is never chosen,
// and of two signed zeros the first one seen is kept.
#pragma once

#include "simd/loops.hpp"
#include "view.hpp"

#include <cmath>
#include <cstddef>

namespace zelkon::array_math {

enum class scan_tests { min, max, both };

// The rule over x[i], or over |x[i]| with `magnitudes`; x must hold at least one
// element. The active level's loops, for unit and for other strides, give the same
// result in one pass.
template <scan_tests tests, bool magnitudes = false>
extremes scan(const strided<double> &x)
{
    static_assert(!magnitudes || tests != scan_tests::both);
    const auto field = tests == scan_tests::min   ? (magnitudes ? &simd::loops::magnitude_min : &simd::loops::scan_min)
                       : tests == scan_tests::max ? (magnitudes ? &simd::loops::magnitude_max : &simd::loops::scan_max)
                                                  : &simd::loops::scan_both;
    const auto strided_field = tests == scan_tests::min
                                   ? (magnitudes ? &simd::loops::strided_magnitude_min : &simd::loops::strided_scan_min)
                               : tests == scan_tests::max
                                   ? (magnitudes ? &simd::loops::strided_magnitude_max : &simd::loops::strided_scan_max)
                                   : &simd::loops::strided_scan_both;
    if (x.unit_stride()) {
        if (const auto loop = simd::loop(field))
            return loop(x.data, x.size());
    } else if (const auto loop = simd::loop(strided_field)) {
        return loop(x.data, x.stride, x.size());
    }
    auto element = [&x](std::size_t i) { return magnitudes ? std::fabs(x[i]) : x[i]; };
    const double first = element(0);
    extremes e{first, first, 0, 0};
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double v = element(i);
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
