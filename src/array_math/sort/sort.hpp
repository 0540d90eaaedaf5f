// The vectorised sort of ordered 64-bit keys, for sort and argsort: a quicksort whose
// partitions and small-part networks run in vector registers, one build per level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelkon::array_math::keysort {

// A key and the position of its element, for argsort.
struct keyed_index {
    std::int64_t key;
    std::uint64_t id;
};
static_assert(sizeof(keyed_index) == 16 && offsetof(keyed_index, id) == 8);

// The key of a double: as signed 64-bit integers, keys are in the numeric order of the
// values (-0.0 before +0.0). Flipping every bit but the sign of a negative value makes
// the bit patterns of negatives descend; positives already ascend. The map is its own
// inverse, so every bit pattern comes back.
inline std::int64_t key_of(std::int64_t bits) { return bits ^ ((bits >> 63) & INT64_MAX); }

inline std::int64_t key_of(double v)
{
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return key_of(bits);
}

// argsort by tags: a tag is a key whose low tag_bits bits are replaced by the position of
// its element, half the size of a record, so that tags sort four to a register, in the
// result vector itself; for up to 2^tag_bits elements.
constexpr unsigned tag_bits = 24;
constexpr std::int64_t tag_mask = (std::int64_t(1) << tag_bits) - 1;

// The sorts of the levels that have them, reached through simd::loops (loops.hpp states
// what each does). argsort_by_tags writes into inds the positions of the n doubles at xs,
// `stride` bytes apart, in ascending order of their keys complemented with `flip` (0 or
// -1), NaNs last; equal values, and NaNs, in any order.
namespace avx2 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
void argsort_by_tags(const char *xs, std::ptrdiff_t stride, std::size_t n, std::int64_t flip, std::uint64_t *inds);
}  // namespace avx2
namespace avx512 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
}  // namespace avx512

}  // namespace zelkon::array_math::keysort
