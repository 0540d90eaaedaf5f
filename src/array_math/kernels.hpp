// Every kernel of zelkon.ops.array_math, by family. The export table in module.cpp
// lists them in registration order.
#pragma once

#include "element_ops.hpp"
#include "view.hpp"

namespace zelkon::array_math {

using pair_t = __pyx_ctuple_unsigned__space_long__and_unsigned__space_long;

// The value_math entries bound at import; read-only afterwards.
extern zelkon_ops_isclose_fn bound_isclose;
extern zelkon_ops_cisclose_fn bound_cisclose;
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

// The typed families, by the digit of their entry names: 0 int, 1 unsigned int, 2 long,
// 3 unsigned long, 4 float, 5 double, 6 double complex. Double-complex equality is
// cequal, and cprod is the same kernel as the digit-6 product.
constexpr auto equal_int = equal<int>;
constexpr auto equal_uint = equal<unsigned int>;
constexpr auto equal_long = equal<long>;
constexpr auto equal_ulong = equal<unsigned long>;
constexpr auto equal_float = equal<float>;
constexpr auto equal_double = equal<double>;
constexpr auto cequal = equal<complex_t>;

constexpr auto sum_int = sum<int>;
constexpr auto sum_uint = sum<unsigned int>;
constexpr auto sum_long = sum<long>;
constexpr auto sum_ulong = sum<unsigned long>;
constexpr auto sum_float = sum<float>;
constexpr auto sum_double = sum<double>;
constexpr auto sum_complex = sum<complex_t>;

constexpr auto prod_int = prod<int>;
constexpr auto prod_uint = prod<unsigned int>;
constexpr auto prod_long = prod<long>;
constexpr auto prod_ulong = prod<unsigned long>;
constexpr auto prod_float = prod<float>;
constexpr auto prod_double = prod<double>;
constexpr auto prod_complex = prod<complex_t>;
constexpr auto cprod = prod<complex_t>;

}  // namespace zelkon::array_math
