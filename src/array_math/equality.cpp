// Exact equality of two vectors, and closeness through value_math's bound entries.
#include "kernels.hpp"
#include "optional_args.hpp"
#include "simd/loops.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace zelkon::array_math {

zelkon_ops_isclose_fn bound_isclose = nullptr;
zelkon_ops_cisclose_fn bound_cisclose = nullptr;
bool isclose_is_own = false;
bool cisclose_is_own = false;

namespace {

// The active level's loop for T (null at the scalar level). A complex element is equal
// when both parts are, so cequal compares 2n doubles; the loop's remainder compares them
// in order, real part first, so that a short vector stops before an imaginary part it
// does not need.
template <class T>
auto equal_loop()
{
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, complex_t>)
        return simd::loop(&simd::loops::equal_double);
    else if constexpr (std::is_same_v<T, float>)
        return simd::loop(&simd::loops::equal_float);
    else if constexpr (sizeof(T) == 8)
        return simd::loop(&simd::loops::equal_64);
    else
        return simd::loop(&simd::loops::equal_32);
}

// The same for views of other strides, each side read by its own.
template <class T>
auto strided_equal_loop()
{
    if constexpr (std::is_same_v<T, complex_t>)
        return simd::loop(&simd::loops::strided_equal_complex);
    else if constexpr (std::is_same_v<T, double>)
        return simd::loop(&simd::loops::strided_equal_double);
    else if constexpr (std::is_same_v<T, float>)
        return simd::loop(&simd::loops::strided_equal_float);
    else if constexpr (sizeof(T) == 8)
        return simd::loop(&simd::loops::strided_equal_64);
    else
        return simd::loop(&simd::loops::strided_equal_32);
}

}  // namespace

template <class T>
int equal(view a, view b)
{
    const strided<T> x(a), y(b);
    if (x.size() != y.size())
        return 0;
    if (x.unit_stride() && y.unit_stride()) {
        if (const auto loop = equal_loop<T>())
            return loop(x.data, y.data, (std::is_same_v<T, complex_t> ? 2 : 1) * x.size());
    } else if (const auto loop = strided_equal_loop<T>()) {
        return loop(x.data, x.stride, y.data, y.stride, x.size());
    }
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!element_ops<T>::equal_at(x.address(i), y.address(i)))
            return 0;
    return 1;
}

#define ZELKON_INSTANTIATE_(suffix, type) template int equal<type>(view, view);
ZELKON_TYPED_ELEMENTS(ZELKON_INSTANTIATE_)
#undef ZELKON_INSTANTIATE_

namespace {

#include "closeness.hpp"

// a's element goes first: the element rule scales its tolerance with b's.
template <class T, class Record, class Rule>
int all_close(view a, view b, tolerances t, Rule rule)
{
    const strided<T> x(a), y(b);
    if (x.size() != y.size())
        return 0;
    Record record{2, t.rtol, t.atol};
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!rule(x[i], y[i], &record))
            return 0;
    return 1;
}

// The same with value_math's own rule applied inline: a complex pair is close when its
// real parts are and then its imaginary parts, so n complex numbers of unit stride are 2n
// doubles. Those go to the active level's loop, and so do strided doubles closer than a
// cache line apart. Strided complex numbers are walked, each pair's parts in that order,
// and so are views a line or more apart, whose walk kept pace with the loops (Zen 5).
template <class T>
int all_close_inline(view a, view b, tolerances t)
{
    constexpr std::size_t parts = sizeof(T) / sizeof(double);
    const strided<T> x(a), y(b);
    if (x.size() != y.size())
        return 0;
    if (x.unit_stride() && y.unit_stride()) {
        if (const auto loop = simd::loop(&simd::loops::all_close))
            return loop(x.data, y.data, parts * x.size(), t.rtol, t.atol);
    } else if (parts == 1 && !simd::lines_apart(x.stride) && !simd::lines_apart(y.stride)) {
        if (const auto loop = simd::loop(&simd::loops::strided_all_close))
            return loop(x.data, x.stride, y.data, y.stride, x.size(), t.rtol, t.atol);
    }
    const auto magnitude = [](double v) { return std::fabs(v); };
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t part = 0; part < parts; ++part)
            if (!close_rule(load<double>(x.address(i) + part * sizeof(double)),
                            load<double>(y.address(i) + part * sizeof(double)), t.rtol, t.atol, magnitude))
                return 0;
    return 1;
}

}  // namespace

int allclose(view a, view b, __pyx_opt_args_6zelkon_3ops_10array_math_allclose *optional_args)
{
    const tolerances t = resolve_tolerances(optional_args);
    if (isclose_is_own)
        return all_close_inline<double>(a, b, t);
    return all_close<double, __pyx_opt_args_6zelkon_3ops_10value_math_isclose>(a, b, t, bound_isclose);
}

int callclose(view a, view b, __pyx_opt_args_6zelkon_3ops_10array_math_callclose *optional_args)
{
    const tolerances t = resolve_tolerances(optional_args);
    if (cisclose_is_own)
        return all_close_inline<complex_t>(a, b, t);
    return all_close<complex_t, __pyx_opt_args_6zelkon_3ops_10value_math_cisclose>(a, b, t, bound_cisclose);
}

}  // namespace zelkon::array_math
