// The vectorised sort of ordered 64-bit keys, for sort and argsort: what every level shares
// (the keys, argsort's records and tags), built at the baseline target. The algorithm is
// written once over the registers of a level (sort-inl.hpp, quicksort-inl.hpp); each
// vector level compiles it with its own registers (simd/sort_<level>.cpp).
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

// The keys the sort of doubles sorts by: key_of less the distance from INT64_MIN to the
// key of -inf. The numbers keep their order, -inf at INT64_MIN; the keys of NaNs with the
// sign bit set, which key_of puts below that of -inf, wrap around to the top, above those
// of the other NaNs. So every NaN sorts behind the numbers without being moved out first,
// and the map is still one to one.
constexpr std::uint64_t nan_shift = 0x000FFFFFFFFFFFFFu;

inline std::int64_t sort_key(std::int64_t bits)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(key_of(bits)) - nan_shift);
}
inline std::int64_t bits_of_key(std::int64_t k)
{
    return key_of(static_cast<std::int64_t>(static_cast<std::uint64_t>(k) + nan_shift));
}

// argsort by tags: a tag is a key whose low tag_bits bits are replaced by the position of
// its element, half the size of a record, so that tags sort twice as many to a register,
// in the result vector itself; for up to 2^tag_bits elements.
constexpr unsigned tag_bits = 24;
constexpr std::int64_t tag_mask = (std::int64_t(1) << tag_bits) - 1;

// The upper bits of a NaN's tag: the largest of all, so that NaNs sort last in both
// directions.
constexpr std::int64_t nan_tag = INT64_MAX & ~tag_mask;

#ifdef ZELKON_SORT_TEST_HOOKS
// A test build's hooks, defined by the test: a lower depth limit for the quicksort, which
// the test sets so that ordinary inputs reach the fallback at every depth, and a count of
// the parts that took the fallback.
extern int depth_limit_for_tests;
extern std::size_t fallbacks_for_tests;
#endif

}  // namespace zelkon::array_math::keysort
