// The closeness rule shared by isclose and cisclose.
#pragma once

#include "optional_args.hpp"

#include <cmath>

namespace zelkon::value_math {

// Asymmetric: the tolerance scales with b. Any two infinities are close, whatever
// their signs; NaN is close to nothing (the final comparison is unordered).
inline bool close(double a, double b, tolerances t)
{
    if (std::isinf(b))
        return std::isinf(a);
    if (std::isinf(a))
        return false;
    return std::fabs(a - b) <= t.atol + t.rtol * std::fabs(b);
}

}  // namespace zelkon::value_math
