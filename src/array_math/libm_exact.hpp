// The exact paths for the system math library's functions (simd/libm_per_level.hpp):
// which of them this process uses, and how the kernels reach them. They give bit for bit
// what the element-by-element walk gives with the library, and call the library for
// every element they cannot prove.
#pragma once

#include "view.hpp"

#include <cstddef>

namespace zelkon::array_math::exact {

// Chosen once during exec, after the level (simd::choose_level) and before any capsule is
// made; read-only afterwards. ZELKON_OPS_LIBM=call calls the library for every element;
// unset, empty or auto, each path is used if the self-test agrees: the active level's
// loops against this process's library on fixed tables of inputs. Any other value fails
// with ImportError.
bool choose_paths();

// "pow exact, hypot exact, csqrt exact", with "called" for a path not in use and the
// reason in parentheses: the line of `python -m zelkon.ops`.
const char *paths_in_use();

// How many moduli cnorm's power sum takes at a time: its terms run ahead of its additions
// within one call.
constexpr std::size_t chunk = 1024;

// The power sum of norm (double) or cnorm (complex_t) into res, for the orders 2.0 and
// 3.0 when the pow path is in use; false, with res untouched, otherwise.
template <class T>
bool power_sum(view xs, double order, double &res);

// out[i] = cabs(x[i]) or csqrt(x[i]) through the hypot (csqrt) path; false, with out
// untouched, when the path is not in use.
bool moduli(const strided<complex_t> &x, double *out);
bool roots(const strided<complex_t> &x, complex_t *out);

}  // namespace zelkon::array_math::exact
