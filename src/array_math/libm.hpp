// The system math library's complex functions on the record type. libstdc++ forwards
// std::abs and std::sqrt of std::complex<double> to the C library's cabs and csqrt.
#pragma once

#include "view.hpp"

#include <complex>

namespace zelkon::array_math {

inline double libm_cabs(complex_t z) { return std::abs(std::complex<double>(z.real, z.imag)); }

inline complex_t libm_csqrt(complex_t z)
{
    const std::complex<double> root = std::sqrt(std::complex<double>(z.real, z.imag));
    return {root.real(), root.imag()};
}

}  // namespace zelkon::array_math
