// Every kernel of zelkon.ops.array_math, by family, under the field names of the
// interface's entry list (ZELKON_OPS_ARRAY_MATH_ENTRIES in zelkon_ops.h), from which
// module.cpp makes the export table in registration order.
#pragma once

#include "element_ops.hpp"
#include "view.hpp"

namespace zelkon::array_math {

using pair_t = __pyx_ctuple_unsigned__space_long__and_unsigned__space_long;

// The value_math entries bound at import, and whether each is value_math's own (capi.hpp:
// is_own_entry) rather than a stand-in's; read-only afterwards.
extern zelkon_ops_isclose_fn bound_isclose;
extern zelkon_ops_cisclose_fn bound_cisclose;
extern bool isclose_is_own;
extern bool cisclose_is_own;
// ("Empty sequence.",), made at import.
extern PyObject *empty_sequence_args;

// equality.cpp
template <class T>
int equal(view a, view b);
int allclose(view a, view b, __pyx_opt_args_6zelkon_3ops_10array_math_allclose *optional_args);
int callclose(view a, view b, __pyx_opt_args_6zelkon_3ops_10array_math_callclose *optional_args);

// reductions.cpp
template <class T>
T sum(view xs);
template <class T>
T prod(view xs);
double mean(view xs);

// maps.cpp
view sign(view xs);
view csign(view xs);
view fabs(view xs);
view cabs(view xs);
view sqrt(view xs);
view csqrt(view xs);
// What fabs(xs) allocates, with fabs's report of a failure, left unwritten: the orders
// +-inf of norm need fabs's outcome, and take the magnitudes from xs itself.
view fabs_allocation(view xs);

// extremes.cpp
double min(view xs);
double max(view xs);
unsigned long argmin(view xs);
unsigned long argmax(view xs);
pair_t argminmax(view xs);
double fabs_width(view xs);
double cabs_width(view xs);

// norms.cpp
double norm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_norm *optional_args);
double cnorm(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_cnorm *optional_args);

// ordering.cpp
void sort(view xs);
view argsort(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_argsort *optional_args);
view permute(view xs, view inds);

// The typed families' entries, one of each family per element type; cequal and cprod
// are the double-complex members under their own names.
#define ZELKON_TYPED_ENTRIES_(suffix, type)           \
    constexpr auto equal_##suffix = equal<type>;      \
    constexpr auto sum_##suffix = sum<type>;          \
    constexpr auto prod_##suffix = prod<type>;
ZELKON_TYPED_ELEMENTS(ZELKON_TYPED_ENTRIES_)
#undef ZELKON_TYPED_ENTRIES_
constexpr auto cequal = equal_complex;
constexpr auto cprod = prod_complex;

}  // namespace zelkon::array_math
