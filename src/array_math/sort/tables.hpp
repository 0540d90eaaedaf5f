// Lane permutations for partitioning a vector: for each mask of selected elements, the
// selected elements first (in lane order), then the others. Constant-initialised data,
// built here at the baseline target and read by every level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkon::array_math::keysort {

template <class Entry, std::size_t Count>
struct lane_table {
    Entry entries[Count];
    constexpr Entry operator[](std::size_t i) const { return entries[i]; }
};

// Elements of `width` lanes each, `elements` to a vector; lane indices packed `bits`
// bits apart from the low end, output lane by output lane.
template <class Entry, int elements, int width, int bits>
constexpr lane_table<Entry, (1u << elements)> make_lane_table()
{
    lane_table<Entry, (1u << elements)> table{};
    for (unsigned mask = 0; mask < (1u << elements); ++mask) {
        Entry packed = 0;
        int out = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (int e = 0; e < elements; ++e)
                if ((((mask >> e) & 1u) != 0) == (pass == 0))
                    for (int l = 0; l < width; ++l, ++out)
                        packed |= static_cast<Entry>(e * width + l) << (out * bits);
        table.entries[mask] = packed;
    }
    return table;
}

// AVX-512: eight 64-bit lanes, one byte per lane index (widened by vpmovzxbq).
inline constexpr auto keys_8 = make_lane_table<std::uint64_t, 8, 1, 8>();
inline constexpr auto pairs_4 = make_lane_table<std::uint64_t, 4, 2, 8>();
// AVX2: eight 32-bit lanes, one nibble per lane index (vpermd).
inline constexpr auto keys_4 = make_lane_table<std::uint32_t, 4, 2, 4>();
inline constexpr auto pairs_2 = make_lane_table<std::uint32_t, 2, 4, 4>();

static_assert(keys_8[0b00000110] == 0x0706050403000201u);
static_assert(pairs_2[0b10] == 0x32107654u);

}  // namespace zelkon::array_math::keysort
