// The sort of the active level. The baseline level (and the portable build) keeps the
// standard library's sort.
#include "sort.hpp"

#include "simd/dispatch.hpp"
#include "view.hpp"

#include <algorithm>

namespace zelkon::array_math::keysort {

bool vectorised() { return simd_paths && simd::active_level() != simd::level::baseline; }

void sort_doubles(double *xs, std::size_t n)
{
    if (simd::active_level() == simd::level::avx512)
        avx512::sort_doubles(xs, n);
    else
        avx2::sort_doubles(xs, n);
}

void sort_pairs(keyed_index *pairs, std::size_t n)
{
    if (!vectorised())
        std::sort(pairs, pairs + n, [](const keyed_index &l, const keyed_index &r) { return l.key < r.key; });
    else if (simd::active_level() == simd::level::avx512)
        avx512::sort_pairs(pairs, n);
    else
        avx2::sort_pairs(pairs, n);
}

// The AVX-512 level keeps its record sort.
bool argsorts_by_tags() { return vectorised() && simd::active_level() == simd::level::avx2; }

void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds)
{
    avx2::argsort_by_tags(xs, stride, n, flip, inds);
}

}  // namespace zelkon::array_math::keysort
