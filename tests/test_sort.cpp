// The vector sorts of every level this machine has, built from the source tree with the
// test hooks (ZELKON_SORT_TEST_HOOKS): for each lowered depth limit, sort_doubles,
// sort_pairs and argsort_by_tags against std::sort, on inputs long enough that parts reach
// the limit and take the fallback. Prints one line per level and limit, "LEVEL LIMIT
// FALLBACKS", then "ok", or the first failure and exits 1.
#include "simd/sorts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace keysort = zelkon::array_math::keysort;

int keysort::depth_limit_for_tests = 1 << 30;
std::size_t keysort::fallbacks_for_tests = 0;

namespace {

struct level {
    const char *name;
    bool present;
    void (*sort_doubles)(double *, std::size_t);
    void (*sort_pairs)(keysort::keyed_index *, std::size_t);
    void (*argsort_by_tags)(const char *, std::ptrdiff_t, std::size_t, std::int64_t, std::uint64_t *);
};

[[noreturn]] void fail(const char *level, int limit, const char *what, const char *pattern, std::size_t n)
{
    std::printf("%s, depth limit %d: %s wrong for %s of %zu\n", level, limit, what, pattern, n);
    std::exit(1);
}

std::int64_t bits_of(double v)
{
    std::int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double from_bits(std::int64_t b)
{
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

bool is_nan(std::int64_t b) { return (b & INT64_MAX) > INT64_C(0x7FF0000000000000); }

// Inputs of bit patterns: random numbers with special values and NaNs of both signs, few
// distinct values, sorted but for a few swaps, an organ pipe.
std::vector<std::int64_t> pattern(int which, std::size_t n, std::mt19937_64 &rng)
{
    static const std::int64_t specials[] = {
        bits_of(0.0), bits_of(-0.0), bits_of(HUGE_VAL), bits_of(-HUGE_VAL), 1, INT64_MIN | 1,
        INT64_C(0x7FF8000000000000), static_cast<std::int64_t>(0xFFF8000000000000u), INT64_C(0x7FF0000000000001),
        -1};
    std::vector<std::int64_t> bits(n);
    std::uniform_real_distribution<double> uniform(-1e3, 1e3);
    for (std::size_t i = 0; i < n; ++i) {
        switch (which) {
        case 0:
            bits[i] = rng() % 8 == 0 ? specials[rng() % 10] : bits_of(uniform(rng));
            break;
        case 1:
            bits[i] = bits_of(static_cast<double>(rng() % 5) * 0.1 - 0.2);
            break;
        case 2:
            bits[i] = bits_of(static_cast<double>(i));
            break;
        default:
            bits[i] = bits_of(static_cast<double>(std::min(i, n - 1 - i)));
        }
    }
    if (which == 2)
        for (std::size_t k = 0; k < n / 64 + 1 && n > 1; ++k)
            std::swap(bits[rng() % n], bits[rng() % n]);
    return bits;
}

const char *const pattern_names[] = {"random with specials", "few distinct", "nearly sorted", "organ pipe"};

void check(const level &l, int limit, int which, std::size_t n, std::mt19937_64 &rng)
{
    const char *name = pattern_names[which];
    const std::vector<std::int64_t> bits = pattern(which, n, rng);

    // sort_doubles: every bit pattern in the order of sort_key, NaNs last.
    std::vector<std::int64_t> expected = bits, got = bits;
    std::sort(expected.begin(), expected.end(),
              [](std::int64_t a, std::int64_t b) { return keysort::sort_key(a) < keysort::sort_key(b); });
    l.sort_doubles(reinterpret_cast<double *>(got.data()), n);
    if (got != expected)
        fail(l.name, limit, "sort_doubles", name, n);

    // sort_pairs: the records of the numbers in the order of their keys, each kept whole.
    std::vector<keysort::keyed_index> pairs;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_nan(bits[i]))
            pairs.push_back({keysort::key_of(from_bits(bits[i])), i});
    l.sort_pairs(pairs.data(), pairs.size());
    std::vector<bool> seen(n);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if ((i > 0 && pairs[i].key < pairs[i - 1].key) || pairs[i].id >= n || seen[pairs[i].id] ||
            keysort::key_of(from_bits(bits[pairs[i].id])) != pairs[i].key)
            fail(l.name, limit, "sort_pairs", name, n);
        seen[pairs[i].id] = true;
    }

    // argsort_by_tags, both directions: a permutation, the numbers' keys in order, NaNs last.
    for (std::int64_t flip : {std::int64_t(0), std::int64_t(-1)}) {
        std::vector<std::uint64_t> inds(n);
        l.argsort_by_tags(reinterpret_cast<const char *>(bits.data()), 8, n, flip, inds.data());
        std::vector<std::int64_t> keys;
        for (std::int64_t b : bits)
            if (!is_nan(b))
                keys.push_back(keysort::key_of(from_bits(b)) ^ flip);
        std::sort(keys.begin(), keys.end());
        std::vector<bool> placed(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = inds[i];
            if (at >= n || placed[at])
                fail(l.name, limit, "argsort_by_tags (not a permutation)", name, n);
            placed[at] = true;
            const bool number_expected = i < keys.size();
            if (is_nan(bits[at]) == number_expected ||
                (number_expected && (keysort::key_of(from_bits(bits[at])) ^ flip) != keys[i]))
                fail(l.name, limit, "argsort_by_tags", name, n);
        }
    }
}

}  // namespace

int main()
{
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    const level levels[] = {
        {"avx2", avx2, keysort::avx2::sort_doubles, keysort::avx2::sort_pairs, keysort::avx2::argsort_by_tags},
        {"avx512", avx512, keysort::avx512::sort_doubles, keysort::avx512::sort_pairs,
         keysort::avx512::argsort_by_tags},
    };
    // Lengths across the networks' largest size (64 at AVX2, 128 at AVX-512) and well past
    // it, up to parts below the first that take their pivot from a sample (65536 or more).
    const std::size_t lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200, 257, 600, 1000, 4099, 30000, 140000};
    for (const level &l : levels) {
        if (!l.present)
            continue;
        for (int limit : {0, 1, 2, 3, 5, 8}) {
            keysort::depth_limit_for_tests = limit;
            keysort::fallbacks_for_tests = 0;
            std::mt19937_64 rng(static_cast<unsigned>(limit) + 1);
            for (std::size_t n : lengths)
                for (int which = 0; which < 4; ++which)
                    check(l, limit, which, n, rng);
            std::printf("%s %d %zu\n", l.name, limit, keysort::fallbacks_for_tests);
        }
    }
    std::printf("ok\n");
    return 0;
}
