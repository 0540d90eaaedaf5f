// Arithmetic of the element types of the typed families (sum, prod, equal).
#pragma once

#include "view.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace zelkon::array_math {

// The element types of the typed families, by the digit of their entry names (0 to 6):
// X(suffix of the entry's field in the interface, element type). Equality of double
// complex is the entry cequal; the others are __pyx_fuse_<digit>equal, sum and prod.
#define ZELKON_TYPED_ELEMENTS(X) \
    X(int, int)                  \
    X(uint, unsigned int)        \
    X(long, long)                \
    X(ulong, unsigned long)      \
    X(float, float)              \
    X(double, double)            \
    X(complex, complex_t)

// Integers wrap: the arithmetic runs in the unsigned type of the same width (signed
// overflow would be undefined), and the bits are read back as the element type.
template <class T>
struct element_ops {
    static constexpr T zero = T(0);
    static constexpr T one = T(1);

    static T add(T a, T b)
    {
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
        } else {
            return a + b;
        }
    }
    static T mul(T a, T b)
    {
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
        } else {
            return a * b;
        }
    }
    static bool equal_at(const char *a, const char *b) { return load<T>(a) == load<T>(b); }
};

// The rare half of complex_multiply: both parts came out NaN. Out of line, so that the
// hot product keeps nothing alive past its two parts (on the two-operand SSE2 forms a
// live partial product costs a register copy in the multiply chain).
[[gnu::cold, gnu::noinline]] inline complex_t recover_infinities(complex_t res, complex_t x, complex_t out)
{
    double r = res.real, s = res.imag, u = x.real, v = x.imag;
    // The same products as the hot path, rounded the same way.
    const double ur = u * r, vs = v * s, us = u * s, vr = v * r;
    // Box an infinite factor to signed ones and zeros, and zero the other's NaNs.
    auto box = [](double &a, double &b, double &c, double &d) {
        a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
        b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
        if (std::isnan(c))
            c = std::copysign(0.0, c);
        if (std::isnan(d))
            d = std::copysign(0.0, d);
    };
    auto zero_nan = [](double &a) {
        if (std::isnan(a))
            a = std::copysign(0.0, a);
    };
    bool recompute = false;
    if (std::isinf(r) || std::isinf(s)) {
        box(r, s, u, v);
        recompute = true;
    }
    if (std::isinf(u) || std::isinf(v)) {
        box(u, v, r, s);
        recompute = true;
    }
    if (!recompute && (std::isinf(ur) || std::isinf(vs) || std::isinf(us) || std::isinf(vr))) {
        zero_nan(r);
        zero_nan(s);
        zero_nan(u);
        zero_nan(v);
        recompute = true;
    }
    if (recompute) {
        const double inf = std::numeric_limits<double>::infinity();
        out.real = inf * (u * r - v * s);
        out.imag = inf * (u * s + v * r);
    }
    return out;
}

// IEEE complex multiplication with recovery of infinities: res * x for res = r + si and
// x = u + vi, each partial product rounded on its own.
inline complex_t complex_multiply(complex_t res, complex_t x)
{
    const complex_t out{x.real * res.real - x.imag * res.imag, x.real * res.imag + x.imag * res.real};
    if (!(std::isnan(out.real) && std::isnan(out.imag)))
        return out;
    return recover_infinities(res, x, out);
}

template <>
struct element_ops<complex_t> {
    static constexpr complex_t zero{0.0, 0.0};
    static constexpr complex_t one{1.0, 0.0};

    static complex_t add(complex_t a, complex_t b) { return {a.real + b.real, a.imag + b.imag}; }
    static complex_t mul(complex_t a, complex_t b) { return complex_multiply(a, b); }
    // The real parts decide first, and the imaginary parts are read only when those are
    // equal; a NaN part is unequal to everything.
    static bool equal_at(const char *a, const char *b)
    {
        constexpr std::size_t imag = offsetof(complex_t, imag);
        return load<double>(a) == load<double>(b) && load<double>(a + imag) == load<double>(b + imag);
    }
};

}  // namespace zelkon::array_math
