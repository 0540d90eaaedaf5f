// The sorts of the vector levels, reached through simd::loops (loops.hpp states what each
// does), each defined in simd/sort_<level>.cpp. argsort_by_tags writes into inds the
// positions of the n doubles at xs, `stride` bytes apart, in ascending order of their keys
// complemented with `flip` (0 or -1), NaNs last; equal values, and NaNs, in any order.
#pragma once

#include "sort/sort.hpp"

#include <cstddef>
#include <cstdint>

namespace zelkon::array_math::keysort {

namespace avx2 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds);
}  // namespace avx2
namespace avx512 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds);
}  // namespace avx512

}  // namespace zelkon::array_math::keysort
