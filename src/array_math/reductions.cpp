// Sums, products and the mean: one pass in index order with an accumulator of the
// result type, so floating-point results are those of the sequential loop bit for bit.
#include "kernels.hpp"

namespace zelkon::array_math {

template <class T>
T sum(view xs)
{
    T res = element_ops<T>::zero;
    for_each(strided<T>(xs), [&res](T x) { res = element_ops<T>::add(res, x); });
    return res;
}

template <class T>
T prod(view xs)
{
    T res = element_ops<T>::one;
    for_each(strided<T>(xs), [&res](T x) { res = element_ops<T>::mul(res, x); });
    return res;
}

template int sum<int>(view);
template unsigned int sum<unsigned int>(view);
template long sum<long>(view);
template unsigned long sum<unsigned long>(view);
template float sum<float>(view);
template double sum<double>(view);
template complex_t sum<complex_t>(view);

template int prod<int>(view);
template unsigned int prod<unsigned int>(view);
template long prod<long>(view);
template unsigned long prod<unsigned long>(view);
template float prod<float>(view);
template double prod<double>(view);
template complex_t prod<complex_t>(view);

// No test for an empty vector: 0.0 / 0.0 is its NaN.
double mean(view xs) { return sum<double>(xs) / static_cast<double>(xs.shape[0]); }

}  // namespace zelkon::array_math
