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

// Whether the vectorised sort runs at the active level (false at the baseline level
// and in the portable build).
bool vectorised();

// Sorts n contiguous doubles in place through their keys: the numbers ascending, then
// the NaNs. Only when vectorised(). Allocates nothing; never takes the interpreter lock.
void sort_doubles(double *xs, std::size_t n);

// Sorts n records by ascending key, in place. The order of equal keys is open.
void sort_pairs(keyed_index *pairs, std::size_t n);

// The entries of each level above the baseline.
namespace avx2 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
}  // namespace avx2
namespace avx512 {
void sort_doubles(double *xs, std::size_t n);
void sort_pairs(keyed_index *pairs, std::size_t n);
}  // namespace avx512

}  // namespace zelkon::array_math::keysort
