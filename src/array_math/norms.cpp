// p-norms. The orders +inf, -inf and 0 have their own rules, tested by exact equality
// in that order (a NaN order fails all three); every other order is the power sum with
// the system pow, order 1 and 2 included.
#include "errors.hpp"
#include "kernels.hpp"
#include "libm.hpp"
#include "optional_args.hpp"
#include "result_vector.hpp"
#include "scan.hpp"

#include <cmath>
#include <limits>

namespace zelkon::array_math {
namespace {

// The orders +-inf: the extreme of the vector of absolute values, by the scan rule.
double extreme_magnitude(view xs, double order, view (*magnitudes)(view), const char *context)
{
    thread_state_anchor anchor;
    view temporary = magnitudes(xs);
    if (temporary.memview == nullptr) {
        report_unraisable(context);
        return 0.0;
    }
    const strided<double> m(temporary);
    const double value =
        order > 0 ? scan<scan_tests::max>(m).maximum : scan<scan_tests::min>(m).minimum;
    release(temporary);
    return value;
}

template <class T, class NonZero, class Magnitude>
double p_norm(view xs, double order, view (*magnitudes)(view), const char *context, NonZero non_zero,
              Magnitude magnitude)
{
    const double inf = std::numeric_limits<double>::infinity();
    if (order == inf || order == -inf)
        return extreme_magnitude(xs, order, magnitudes, context);

    double res = 0.0;
    if (order == 0.0) {
        for_each(strided<T>(xs), [&](T x) { res += non_zero(x) ? 1.0 : 0.0; });
        return res;
    }
    for_each(strided<T>(xs), [&](T x) { res += std::pow(magnitude(x), order); });
    return std::pow(res, 1.0 / order);
}

}  // namespace

double norm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_norm *optional_args)
{
    return p_norm<double>(
        xs, resolve_order(optional_args), fabs, ZELKON_ARRAY_MATH_CONTEXT("norm"),
        [](double x) { return x != 0.0; }, [](double x) { return std::fabs(x); });
}

// A NaN in either part counts as non-zero.
double cnorm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_cnorm *optional_args)
{
    return p_norm<complex_t>(
        xs, resolve_order(optional_args), cabs, ZELKON_ARRAY_MATH_CONTEXT("cnorm"),
        [](complex_t z) { return z.real != 0.0 || z.imag != 0.0; }, libm_cabs);
}

}  // namespace zelkon::array_math
