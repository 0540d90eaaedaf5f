// Extremes, their positions and widths. An empty vector cannot be answered through the
// return value, so it is reported as unraisable and a fixed value is returned.
#include "errors.hpp"
#include "kernels.hpp"
#include "py_ref.hpp"
#include "result/result_vector.hpp"
#include "scan.hpp"

namespace zelkon::array_math {

PyObject *empty_sequence_args = nullptr;

namespace {

// Raise and report under one take of the lock; the scan itself never holds it.
template <class R>
R report_empty(const char *context, R fallback)
{
    gil_guard gil;
    py_ref error = py_ref::steal(PyObject_Call(builtins.value_error, empty_sequence_args, nullptr));
    if (error)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    report_unraisable(context);
    return fallback;
}

template <scan_tests tests, class R, class Pick>
R extreme(view xs, const char *context, R fallback, Pick pick)
{
    const strided<double> x(xs);
    if (x.size() == 0)
        return report_empty(context, fallback);
    return pick(scan<tests>(x));
}

pair_t pair_of(const extremes &e) { return {e.argmin_i, e.argmax_i}; }

}  // namespace

double min(view xs)
{
    return extreme<scan_tests::min>(xs, ZELKON_ARRAY_MATH_CONTEXT("min"), 0.0,
                                    [](const extremes &e) { return e.minimum; });
}

double max(view xs)
{
    return extreme<scan_tests::max>(xs, ZELKON_ARRAY_MATH_CONTEXT("max"), 0.0,
                                    [](const extremes &e) { return e.maximum; });
}

unsigned long argmin(view xs)
{
    return extreme<scan_tests::min>(xs, ZELKON_ARRAY_MATH_CONTEXT("argmin"), 0UL,
                                    [](const extremes &e) { return static_cast<unsigned long>(e.argmin_i); });
}

unsigned long argmax(view xs)
{
    return extreme<scan_tests::max>(xs, ZELKON_ARRAY_MATH_CONTEXT("argmax"), 0UL,
                                    [](const extremes &e) { return static_cast<unsigned long>(e.argmax_i); });
}

pair_t argminmax(view xs)
{
    return extreme<scan_tests::both>(xs, ZELKON_ARRAY_MATH_CONTEXT("argminmax"), pair_t{0, 0}, pair_of);
}

// The width of the values themselves (not of their absolute values), from the pair
// step, whose context an empty vector's report carries.
double fabs_width(view xs)
{
    const strided<double> x(xs);
    const pair_t pair = argminmax(xs);
    if (x.size() == 0)
        return 0.0;
    return x[pair.f1] - x[pair.f0];
}

double cabs_width(view xs)
{
    return reduce_temporary(cabs, xs, ZELKON_ARRAY_MATH_CONTEXT("cabs_width"), [](const view &moduli) {
        const strided<double> m(moduli);
        const extremes e = scan<scan_tests::both>(m);
        return m[e.argmax_i] - m[e.argmin_i];
    });
}

}  // namespace zelkon::array_math
