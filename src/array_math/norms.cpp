// p-norms. The orders +inf, -inf and 0 have their own rules, tested by exact equality
// in that order (a NaN order fails all three); every other order is the power sum with
// the system pow, order 2 included (order 1 adds the magnitudes, which pow(a, 1.0) is;
// the orders 2 and 3 take pow's exact path where it is in use, libm_exact.hpp).
#include "errors.hpp"
#include "kernels.hpp"
#include "libm.hpp"
#include "libm_exact.hpp"
#include "optional_args.hpp"
#include "result/result_vector.hpp"
#include "scan.hpp"

#include <cmath>
#include <limits>

namespace zelkon::array_math {
namespace {

// The orders +-inf: the extreme of the absolute values, by the scan rule. `temporary`
// gives the vector of absolute values (or its failure, reported in `context`); with
// `of_input` the magnitudes are taken from xs itself in the same pass as the scan.
// Not inlined: its lock and result-vector code would crowd the loops of p_norm out of
// registers (the sums' accumulators ended up on the stack).
template <bool of_input>
[[gnu::noinline]] double extreme_magnitude(view xs, double order, view (*temporary_of)(view), const char *context)
{
    return reduce_temporary(temporary_of, xs, context, [&](const view &temporary) {
        const strided<double> m(of_input ? xs : temporary);
        return order > 0 ? scan<scan_tests::max, of_input>(m).maximum : scan<scan_tests::min, of_input>(m).minimum;
    });
}

// The sum of term(x[i]) from 0.0, one addition after the other in index order.
template <class T, class Term>
double sum_of(view xs, Term term)
{
    double res = 0.0;
    for_each(strided<T>(xs), [&res, &term](T x) { res += term(x); });
    return res;
}

template <class T, bool of_input, class NonZero, class Magnitude>
double p_norm(view xs, double order, view (*temporary_of)(view), const char *context, NonZero non_zero,
              Magnitude magnitude)
{
    const double inf = std::numeric_limits<double>::infinity();
    if (order == inf || order == -inf)
        return extreme_magnitude<of_input>(xs, order, temporary_of, context);
    if (order == 0.0)
        return sum_of<T>(xs, [&non_zero](T x) { return non_zero(x) ? 1.0 : 0.0; });
    if (order == 1.0) {
        // pow(a, 1.0) is a for every double a, so each term is the magnitude itself. The
        // system pow is accurate to about 0.52 ULP: a result other than the exact a would
        // lie at least one ULP from it, except below a power of two, where the next
        // double down is half an ULP away. The tests check pow(a, 1.0) == a for every
        // power of two (subnormals included), for 0, inf and NaN, and for a large sample
        // of others, against the system pow.
        return std::pow(sum_of<T>(xs, magnitude), 1.0);
    }
    if (double res; exact::power_sum<T>(xs, order, res))
        return std::pow(res, 1.0 / order);
    return std::pow(sum_of<T>(xs, [&magnitude, order](T x) { return std::pow(magnitude(x), order); }),
                    1.0 / order);
}

}  // namespace

double norm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_norm *optional_args)
{
    return p_norm<double, true>(
        xs, resolve_order(optional_args), fabs_allocation, ZELKON_ARRAY_MATH_CONTEXT("norm"),
        [](double x) { return x != 0.0; }, [](double x) { return std::fabs(x); });
}

// A NaN in either part counts as non-zero.
double cnorm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_cnorm *optional_args)
{
    return p_norm<complex_t, false>(
        xs, resolve_order(optional_args), cabs, ZELKON_ARRAY_MATH_CONTEXT("cnorm"),
        [](complex_t z) { return z.real != 0.0 || z.imag != 0.0; }, libm_cabs);
}

}  // namespace zelkon::array_math
