// Element-wise maps: allocate the result under the lock, fill it without, hand it over.
#include "errors.hpp"
#include "kernels.hpp"
#include "libm.hpp"
#include "result_vector.hpp"

#include <cmath>
#include <emmintrin.h>

namespace zelkon::array_math {
namespace {

template <class In, class Out, class F>
view map(view xs, const char *context, F f, int line = __builtin_LINE())
{
    const strided<In> x(xs);
    return make_result<Out>(
        xs.shape[0], context, [&](Out *out) { map_into(x, out, f); }, line);
}

}  // namespace

// +0.0, -0.0 and NaN fail both ordered tests and give 0.
view sign(view xs)
{
    return map<double, int>(xs, ZELKON_ARRAY_MATH_CONTEXT("sign"),
                            [](double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); });
}

// 1 / conj(z): both parts divided by the squared modulus, not by the modulus.
view csign(view xs)
{
    return map<complex_t, complex_t>(xs, ZELKON_ARRAY_MATH_CONTEXT("csign"), [](complex_t z) {
        const double d = z.real * z.real + z.imag * z.imag;
        return complex_t{z.real / d, z.imag / d};
    });
}

view fabs(view xs)
{
    return map<double, double>(xs, ZELKON_ARRAY_MATH_CONTEXT("fabs"), [](double x) { return std::fabs(x); });
}

view cabs(view xs) { return map<complex_t, double>(xs, ZELKON_ARRAY_MATH_CONTEXT("cabs"), libm_cabs); }

// The correctly rounded IEEE square root, as the system library computes it. Issued
// directly, so that a negative element (NaN) skips the library call that only sets errno.
struct ieee_sqrt {
    static constexpr bool pairs = true;
    double operator()(double x) const { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }
    __m128d pair(__m128d two) const { return _mm_sqrt_pd(two); }
};

view sqrt(view xs) { return map<double, double>(xs, ZELKON_ARRAY_MATH_CONTEXT("sqrt"), ieee_sqrt{}); }

view csqrt(view xs) { return map<complex_t, complex_t>(xs, ZELKON_ARRAY_MATH_CONTEXT("csqrt"), libm_csqrt); }

}  // namespace zelkon::array_math
