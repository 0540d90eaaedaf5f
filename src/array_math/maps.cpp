// Element-wise maps: allocate the result under the lock, fill it without, hand it over.
#include "errors.hpp"
#include "kernels.hpp"
#include "libm.hpp"
#include "libm_exact.hpp"
#include "result_vector.hpp"
#include "simd/loops.hpp"

#include <cmath>

namespace zelkon::array_math {
namespace {

template <class Out>
using map_loop = void (*)(const char *xs, Out *out, std::size_t n);

// f element by element, or the active level's loop (where there is one) on a vector of
// unit stride, or an exact path of the math library's f (libm_exact.hpp) where in use.
template <class In, class Out, class F>
view map(view xs, const char *context, F f, map_loop<Out> simd::loops::*loop = nullptr,
         bool (*exact_path)(const strided<In> &, Out *) = nullptr, int line = __builtin_LINE())
{
    const strided<In> x(xs);
    return make_result<Out>(
        xs.shape[0], context,
        [&](Out *out) {
            if (exact_path != nullptr && exact_path(x, out))
                return;
            if (const map_loop<Out> vector = loop != nullptr ? simd::loop(loop) : nullptr;
                vector != nullptr && x.unit_stride())
                vector(x.data, out, x.size());
            else
                map_into(x, out, f);
        },
        line);
}

}  // namespace

// +0.0, -0.0 and NaN fail both ordered tests and give 0; no branch on the data.
view sign(view xs)
{
    return map<double, int>(
        xs, ZELKON_ARRAY_MATH_CONTEXT("sign"), [](double x) { return int(x > 0.0) - int(x < 0.0); },
        &simd::loops::sign);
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
    return map<double, double>(
        xs, ZELKON_ARRAY_MATH_CONTEXT("fabs"), [](double x) { return std::fabs(x); }, &simd::loops::fabs);
}

view fabs_allocation(view xs)
{
    return make_result<double>(xs.shape[0], ZELKON_ARRAY_MATH_CONTEXT("fabs"), [](double *) {});
}

view cabs(view xs)
{
    return map<complex_t, double>(xs, ZELKON_ARRAY_MATH_CONTEXT("cabs"), libm_cabs, nullptr, exact::moduli);
}

// The correctly rounded IEEE square root, as the system library computes it; the
// vector loops issue the hardware's, which is the same operation.
view sqrt(view xs)
{
    return map<double, double>(
        xs, ZELKON_ARRAY_MATH_CONTEXT("sqrt"), [](double x) { return std::sqrt(x); }, &simd::loops::sqrt);
}

view csqrt(view xs)
{
    return map<complex_t, complex_t>(xs, ZELKON_ARRAY_MATH_CONTEXT("csqrt"), libm_csqrt, nullptr, exact::roots);
}

}  // namespace zelkon::array_math
