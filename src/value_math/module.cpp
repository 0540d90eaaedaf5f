// zelkon.ops.value_math: the scalar closeness entries.
#include "capi.hpp"
#include "view.hpp"
#include "module_frame.hpp"
#include "optional_args.hpp"

#include <cmath>
#include <limits>

namespace zelkon::value_math {

#include "closeness.hpp"

inline bool close(double a, double b, tolerances t)
{
    return close_rule(a, b, t.rtol, t.atol, [](double x) { return std::fabs(x); }) != 0;
}

int isclose(double a, double b, __pyx_opt_args_6zelkon_3ops_10value_math_isclose *optional_args)
{
    return close(a, b, resolve_tolerances(optional_args));
}

// Part by part, each part measured against the same part of b; the real parts decide
// first.
int cisclose(complex_t a, complex_t b, __pyx_opt_args_6zelkon_3ops_10value_math_cisclose *optional_args)
{
    const tolerances t = resolve_tolerances(optional_args);
    return close(a.real, b.real, t) && close(a.imag, b.imag, t);
}

namespace {

const export_entry exports[] = {ZELKON_OPS_VALUE_MATH_ENTRIES(ZELKON_EXPORT_ENTRY)};
static_assert(sizeof exports / sizeof exports[0] == 2);

bool populate(PyObject *module) { return add_exports(module, exports); }

const module_frame frame = {"value_math", ZELKON_OPS_VALUE_MATH, nullptr, populate};

}  // namespace
}  // namespace zelkon::value_math

ZELKON_MODULE_INIT(value_math) { return PyModuleDef_Init(zelkon::module_definition<zelkon::value_math::frame>::get()); }
