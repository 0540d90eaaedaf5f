// Sums, products and the mean: one pass in index order with an accumulator of the
// result type, so floating-point results are those of the sequential loop bit for bit.
#include "kernels.hpp"
#include "simd/loops.hpp"

#include <type_traits>

namespace zelkon::array_math {

namespace {

// Wrap-around sums and products of integers are associative, so the active level's
// loops may fold them lane by lane, at unit stride and at others; floating-point ones
// stay one chain in index order.
template <class T, class Unit, class Strided>
bool folded_by(const strided<T> &x, T &res, Unit simd::loops::*unit, Strided simd::loops::*strided_loop)
{
    if (x.unit_stride()) {
        if (const auto loop = simd::loop(unit)) {
            res = static_cast<T>(loop(x.data, x.size()));
            return true;
        }
    } else if (const auto loop = simd::loop(strided_loop)) {
        res = static_cast<T>(loop(x.data, x.stride, x.size()));
        return true;
    }
    return false;
}

template <class T, class Loop32, class Loop64, class Strided32, class Strided64>
bool folded(const strided<T> &x, T &res, Loop32 simd::loops::*loop_32, Loop64 simd::loops::*loop_64,
            Strided32 simd::loops::*strided_32, Strided64 simd::loops::*strided_64)
{
    if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) == 8)
            return folded_by(x, res, loop_64, strided_64);
        else
            return folded_by(x, res, loop_32, strided_32);
    }
    return false;
}

}  // namespace

template <class T>
T sum(view xs)
{
    const strided<T> x(xs);
    T res = element_ops<T>::zero;
    if (!folded(x, res, &simd::loops::sum_32, &simd::loops::sum_64, &simd::loops::strided_sum_32,
                &simd::loops::strided_sum_64))
        for_each(x, [&res](T v) { res = element_ops<T>::add(res, v); });
    return res;
}

template <class T>
T prod(view xs)
{
    const strided<T> x(xs);
    T res = element_ops<T>::one;
    if (!folded(x, res, &simd::loops::prod_32, &simd::loops::prod_64, &simd::loops::strided_prod_32,
                &simd::loops::strided_prod_64))
        for_each(x, [&res](T v) { res = element_ops<T>::mul(res, v); });
    return res;
}

#define ZELKON_INSTANTIATE_(suffix, type) \
    template type sum<type>(view);        \
    template type prod<type>(view);
ZELKON_TYPED_ELEMENTS(ZELKON_INSTANTIATE_)
#undef ZELKON_INSTANTIATE_

// No test for an empty vector: 0.0 / 0.0 is its NaN.
double mean(view xs) { return sum<double>(xs) / static_cast<double>(xs.shape[0]); }

}  // namespace zelkon::array_math
