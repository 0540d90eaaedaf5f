// The one scan rule for extremes: strict ordered comparisons, so the first occurrence
// of an extreme wins, a NaN at index 0 stays to the end, a later NaN is never chosen,
// and of two signed zeros the first one seen is kept.
#pragma once

#include "view.hpp"

#include <cstddef>

namespace zelkon::array_math {

struct extremes {
    double minimum;
    double maximum;
    std::size_t argmin_i;
    std::size_t argmax_i;
};

enum class scan_tests { min, max, both };

// x must hold at least one element.
template <scan_tests tests>
extremes scan(const strided<double> &x)
{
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
