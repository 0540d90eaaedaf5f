// Element-wise maps: allocate the result under the lock, fill it without, hand it over.
#include "errors.hpp"
#include "kernels.hpp"
#include "libm.hpp"
#include "libm_exact.hpp"
#include "result/result_vector.hpp"
#include "simd/loops.hpp"

#include <cmath>

namespace zelkon::array_math {
namespace {

template <class Out>
using map_loop = void (*)(const char *xs, Out *out, std::size_t n);
template <class Out>
using strided_map_loop = void (*)(const char *xs, std::ptrdiff_t stride, Out *out, std::size_t n);

// The active level's loops for a map, at unit stride and at others (none: no fields).
template <class Out>
struct map_loops {
    map_loop<Out> simd::loops::*unit;
    strided_map_loop<Out> simd::loops::*other;
};

// f element by element, or the active level's loop for the stride where there is one,
// or an exact path of the math library's f (libm_exact.hpp) where in use.
template <class In, class Out, class F>
view map(view xs, const char *context, F f, map_loops<Out> loops = {},
         bool (*exact_path)(const strided<In> &, Out *) = nullptr, int line = __builtin_LINE())
{
    const strided<In> x(xs);
    return make_result<Out>(
        xs.shape[0], context,
        [&](Out *out) {
            if (exact_path != nullptr && exact_path(x, out))
                return;
            if (x.unit_stride()) {
                if (const map_loop<Out> vector = loops.unit != nullptr ? simd::loop(loops.unit) : nullptr) {
                    vector(x.data, out, x.size());
                    return;
                }
            } else if (const strided_map_loop<Out> vector =
                           loops.other != nullptr ? simd::loop(loops.other) : nullptr) {
                vector(x.data, x.stride, out, x.size());
                return;
            }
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
        map_loops<int>{&simd::loops::sign, &simd::loops::strided_sign});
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
        xs, ZELKON_ARRAY_MATH_CONTEXT("fabs"), [](double x) { return std::fabs(x); },
        map_loops<double>{&simd::loops::fabs, &simd::loops::strided_fabs});
}

view fabs_allocation(view xs)
{
    return make_result<double>(xs.shape[0], ZELKON_ARRAY_MATH_CONTEXT("fabs"), [](double *) {});
}

view cabs(view xs)
{
    return map<complex_t, double>(xs, ZELKON_ARRAY_MATH_CONTEXT("cabs"), libm_cabs, {}, exact::moduli);
}

// The correctly rounded IEEE square root, as the system library computes it; the
// vector loops issue the hardware's, which is the same operation.
view sqrt(view xs)
{
    return map<double, double>(
        xs, ZELKON_ARRAY_MATH_CONTEXT("sqrt"), [](double x) { return std::sqrt(x); },
        map_loops<double>{&simd::loops::sqrt, &simd::loops::strided_sqrt});
}

view csqrt(view xs)
{
    return map<complex_t, complex_t>(xs, ZELKON_ARRAY_MATH_CONTEXT("csqrt"), libm_csqrt, {}, exact::roots);
}

}  // namespace zelkon::array_math
