// The closeness rule of isclose and cisclose, and so of allclose and callclose, written
// once over doubles and over the lanes of vectors of doubles. Included inside the
// namespace of each piece of code that applies it (value_math's entries, and each
// instruction-set level's loops in array_math), after <cmath> and <limits>.
//
// No include guard: included once per namespace.

// Asymmetric: the tolerance scales with b. Any two infinities are close, whatever their
// signs; NaN is close to nothing (the final comparison is unordered). For doubles the
// result is 1 or 0, for vectors a lane of all ones or zero; `magnitude` gives |x| of
// either. atol + rtol * |b| is two roundings (contraction is off).
template <class T, class Magnitude>
inline auto close_rule(T a, T b, T rtol, T atol, Magnitude magnitude)
{
    const T inf = T{} + std::numeric_limits<double>::infinity();
    const auto a_infinite = magnitude(a) == inf;
    const auto b_infinite = magnitude(b) == inf;
    return b_infinite ? a_infinite : ((a_infinite == 0) & (magnitude(a - b) <= atol + rtol * magnitude(b)));
}
