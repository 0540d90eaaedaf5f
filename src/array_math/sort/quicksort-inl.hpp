// The vectorised quicksort, written once over the registers of a level. Included once
// per level by sort-inl.hpp, inside that level's anonymous namespace, after
// elementwise-inl.hpp; it includes nothing itself, so that everything here is compiled
// for that level alone.
//
// A traits class Tr gives the element type T (with `key(T)` and a `pad` element whose
// key is above every real key), the register type V holding E elements, and:
//   load, store             E elements, unaligned
//   load_first, store_first the first `count` <= E elements only (padding loaded after)
//   broadcast(key)          a register to compare keys against
//   below, at_most          the mask of elements whose key is < or <= the broadcast key
//   select_first(v, m)      the elements of m first (in lane order), then the others
//   order(a, b)             element-wise: the smaller into a, the larger into b
//   order_lanes<J, W>(v)    compares element e with element e ^ J; the elements of the
//                           mask W take the smaller of each pair, the others the larger
// and, for networks of E or more registers:
//   mirror_lanes<M>(v)      element e takes element e ^ M, for M = 2^k - 1 < E
//   blend<W>(a, b)          the elements of the mask W from b, the others from a
//   transpose(v)            transposes E registers (element e of register r to element
//                           r of register e)
// On equal keys, order and order_lanes keep both elements where they are, so that an
// element and its passengers are never split.

// Small partitions are sorted by a bitonic network over up to this many registers.
constexpr std::size_t network_registers = 16;

// Settings a traits class may give, with their defaults:
//   small_partition   parts of up to this many elements partition through a stack buffer
//                     (0: never)
//   partition_batch   the registers the partition reads at a time (4)
//   prefetch_ahead    partitions ask for the elements this far ahead of their reads on
//                     both sides (0: never)
//   sampled_from      parts of this many elements or more take their pivot from a sorted
//                     sample of a network's keys (0: never)
//   fewest_exchanges  networks start by sorting their columns of 4, 8 or 16 registers by
//                     the networks of fewest compare-exchanges known rather than bitonic
//                     ones (false)
//   copied_out        networks store their registers whole on the stack and copy the
//                     elements out, rather than storing the first elements of each
//                     (false; masked stores are slow on some processors)
//   of_values         the elements given are values, sorted through their keys (false):
//                     to_keys(v) and to_values(v) map a register either way, key_of_value(t)
//                     the key of one value, and to_keys(a, n), to_values(a, n) map a range
//                     in place. sort_values maps each value as its first partition reads it,
//                     and every part is mapped back where it is finished, so that no pass
//                     of its own maps them.
// name_of<Tr>::value is Tr::name where Tr gives it, else the default.
#define ZELKON_SORT_SETTING(name, type, fallback)                                                   \
    template <class Tr, class = void>                                                              \
    struct name##_of : std::integral_constant<type, fallback> {};                                 \
    template <class Tr>                                                                            \
    struct name##_of<Tr, std::void_t<decltype(Tr::name)>> : std::integral_constant<type, Tr::name> {};
ZELKON_SORT_SETTING(small_partition, std::size_t, 0)
ZELKON_SORT_SETTING(partition_batch, std::size_t, 4)
ZELKON_SORT_SETTING(prefetch_ahead, std::size_t, 0)
ZELKON_SORT_SETTING(sampled_from, std::size_t, 0)
ZELKON_SORT_SETTING(fewest_exchanges, bool, false)
ZELKON_SORT_SETTING(copied_out, bool, false)
ZELKON_SORT_SETTING(of_values, bool, false)
#undef ZELKON_SORT_SETTING

inline std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
inline std::int64_t larger(std::int64_t a, std::int64_t b) { return a < b ? b : a; }
inline std::int64_t median_of_3(std::int64_t a, std::int64_t b, std::int64_t c)
{
    return larger(smaller(a, b), smaller(larger(a, b), c));
}

// The partitions a part may go through before it is heapsorted instead: 2 log2(n) + 4
// (a test build may lower it: sort.hpp).
inline int depth_budget(std::size_t n)
{
    int log2 = 0;
    while (n >>= 1)
        ++log2;
    const int budget = 2 * log2 + 4;
#ifdef ZELKON_SORT_TEST_HOOKS
    if (budget > depth_limit_for_tests)
        return depth_limit_for_tests;
#endif
    return budget;
}

// Networks that sort R inputs with the fewest compare-exchanges known, layer by layer;
// each pair (a, b) has a < b.
struct exchange_pair {
    unsigned char a, b;
};
template <std::size_t R>
struct exchanges;
template <>
struct exchanges<4> {
    static constexpr std::size_t count = 5;
    static constexpr exchange_pair pairs[count] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
};
template <>
struct exchanges<8> {
    static constexpr std::size_t count = 19;
    static constexpr exchange_pair pairs[count] = {
        {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
        {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
};
template <>
struct exchanges<16> {
    static constexpr std::size_t count = 60;
    static constexpr exchange_pair pairs[count] = {
        {0, 13}, {1, 12}, {2, 15}, {3, 14}, {4, 8},  {5, 6},   {7, 11},  {9, 10},  {0, 5},  {1, 7},
        {2, 9},  {3, 4},  {6, 13}, {8, 14}, {10, 15}, {11, 12}, {0, 1},   {2, 3},   {4, 5},  {6, 8},
        {7, 9},  {10, 11}, {12, 13}, {14, 15}, {0, 2}, {1, 3},  {4, 10},  {5, 11},  {6, 7},  {8, 9},
        {12, 14}, {13, 15}, {1, 2}, {3, 12}, {4, 6},  {5, 7},   {8, 10},  {9, 11},  {13, 14}, {1, 4},
        {2, 6},  {5, 8},  {7, 10}, {9, 13}, {11, 14}, {2, 4},  {3, 6},   {9, 12},  {11, 13}, {3, 5},
        {6, 8},  {7, 9},  {10, 12}, {3, 4}, {5, 6},  {7, 8},   {9, 10},  {11, 12}, {6, 7},  {8, 9}};
};

template <class Tr>
struct quicksort {
    using T = typename Tr::T;
    using V = typename Tr::V;
    static constexpr std::size_t E = Tr::E;
    static constexpr std::size_t network_size = network_registers * E;

    static void run(T *a, std::size_t n)
    {
        std::size_t i = 1;
        while (i < n && !(Tr::key(a[i]) < Tr::key(a[i - 1])))
            ++i;
        if (i < n)
            sort(a, n, depth_budget(n));
    }

    static constexpr bool of_values = of_values_of<Tr>::value;

    // Sorts the values a[0, n) (of_values): the first partition maps them to keys as it
    // reads them.
    static void sort_values(T *a, std::size_t n)
    {
        static_assert(of_values);
        const int budget = depth_budget(n) - 1;
        if (n <= network_size || budget < 0) {
            Tr::to_keys(a, n);
            sort(a, n, budget + 1);
            return;
        }
        const std::int64_t p = pivot<true>(a, n);
        const std::size_t left = split<false, true>(a, n, p);
        if (left == 0) {
            const std::size_t equal = split<true>(a, n, p);
            finished(a, equal);
            sort(a + equal, n - equal, budget);
        } else {
            sort(a, left, budget);
            sort(a + left, n - left, budget);
        }
    }

    // The part a[0, n) is in its final order: of_values maps its keys back.
    static void finished(T *a, std::size_t n)
    {
        if constexpr (of_values)
            Tr::to_values(a, n);
        else
            (void)a, (void)n;
    }

    static void sort(T *a, std::size_t n, int budget)
    {
        while (n > network_size) {
            if (budget-- == 0) {
                // The depth limit: O(n log n) on any input.
#ifdef ZELKON_SORT_TEST_HOOKS
                ++fallbacks_for_tests;
#endif
                heapsort(elements_at<T>{a}, n, [](const T &l, const T &r) { return Tr::key(l) < Tr::key(r); });
                finished(a, n);
                return;
            }
            const std::int64_t p = pivot(a, n);
            // A part of equal keys (common with few distinct values) is sorted; a scan
            // that reads it costs less than the two partitions that would find that out.
            if (Tr::key(a[0]) == p && Tr::key(a[n - 1]) == p && all_equal(a, n, p)) {
                finished(a, n);
                return;
            }
            bool right_sorted = false;
            const std::size_t left = split<false>(a, n, p, &right_sorted);
            if (right_sorted) {
                // Only the left part is left (left > 0, as the right one is small).
                n = left;
                continue;
            }
            if (left == 0) {
                // p is the smallest key: the keys equal to it are in place once set aside.
                const std::size_t equal = split<true>(a, n, p);
                finished(a, equal);
                a += equal;
                n -= equal;
                continue;
            }
            // The smaller side first, so that the stack stays O(log n) deep.
            if (left <= n - left) {
                sort(a, left, budget);
                a += left;
                n -= left;
            } else {
                sort(a + left, n - left, budget);
                n = left;
            }
        }
        network(a, n);
    }

    // Whether every key of a[0, n) is k; n >= E.
    static bool all_equal(const T *a, std::size_t n, std::int64_t k)
    {
        const V p = Tr::broadcast(k);
        auto differ = [p](V v) { return Tr::below(v, p) | (Tr::at_most(v, p) ^ ((1u << E) - 1)); };
        std::size_t i = 0;
        for (; i + 4 * E <= n; i += 4 * E)
            if (differ(Tr::load(a + i)) | differ(Tr::load(a + i + E)) | differ(Tr::load(a + i + 2 * E)) |
                differ(Tr::load(a + i + 3 * E)))
                return false;
        for (; i + E <= n; i += E)
            if (differ(Tr::load(a + i)))
                return false;
        return differ(Tr::load(a + n - E)) == 0;
    }

    static constexpr std::size_t sampled_from = sampled_from_of<Tr>::value;

    // The pivot of a[0, n) (of values: of their keys). Parts of sampled_from elements or
    // more take it from a sorted sample of network_size keys spread over the part;
    // smaller ones take the median of three medians of three of nine keys.
    template <bool values = false>
    static std::int64_t pivot(const T *a, std::size_t n)
    {
        if constexpr (sampled_from > 0)
            if (n >= sampled_from)
                return sampled_pivot<values>(a, n);
        const std::size_t s = n / 9;
        const T *p = a + s / 2;
        auto k = [p, s](std::size_t i) {
            if constexpr (values)
                return Tr::key_of_value(p[i * s]);
            else
                return Tr::key(p[i * s]);
        };
        return median_of_3(median_of_3(k(0), k(3), k(6)), median_of_3(k(1), k(4), k(7)),
                           median_of_3(k(2), k(5), k(8)));
    }

    // The sample's median m, or the next larger key in the sample when that splits the
    // sample closer to half: the partition sends the keys below the pivot left, so with
    // few distinct values m itself may send far fewer than half there. Not inlined, so
    // that the sample stays out of the frames of sort, which its recursion stacks up.
    template <bool values>
    [[gnu::noinline]] static std::int64_t sampled_pivot(const T *a, std::size_t n)
    {
        constexpr std::size_t S = network_size;
        T sample[S];
        const std::size_t s = n / S;
        for (std::size_t i = 0; i < S; ++i) {
            if constexpr (values)
                sample[i] = Tr::key_of_value(a[s / 2 + i * s]);
            else
                sample[i] = a[s / 2 + i * s];
        }
        sort_registers<network_registers, false>(sample, sample, S);
        const std::int64_t m = Tr::key(sample[S / 2]);
        std::size_t below = S / 2, at_most = S / 2 + 1;
        while (below > 0 && Tr::key(sample[below - 1]) == m)
            --below;
        while (at_most < S && Tr::key(sample[at_most]) == m)
            ++at_most;
        if (at_most < S && at_most - S / 2 < S / 2 - below)
            return Tr::key(sample[at_most]);
        return m;
    }

    template <bool at_most>
    static unsigned goes_left(V v, V pivot)
    {
        return at_most ? Tr::at_most(v, pivot) : Tr::below(v, pivot);
    }

    static constexpr std::size_t small_partition = small_partition_of<Tr>::value;

    // A register of keys from p; from values, their keys.
    template <bool values>
    static V load(const T *p)
    {
        if constexpr (values)
            return Tr::to_keys(Tr::load(p));
        else
            return Tr::load(p);
    }

    // Either partition; from values, the keys of the values are partitioned. Given
    // right_sorted, a partition may also sort the right part, and then sets it.
    template <bool at_most, bool values = false>
    static std::size_t split(T *a, std::size_t n, std::int64_t pivot, bool *right_sorted = nullptr)
    {
        if constexpr (small_partition > 0)
            if (n <= small_partition)
                return partition_small<at_most, values>(a, n, pivot, right_sorted);
        return partition<at_most, values, partition_batch_of<Tr>::value>(a, n, pivot);
    }

    // partition for n <= small_partition (and n >= E): the left elements are written in
    // place behind the reads, the right ones to a stack buffer from its top down, copied
    // in behind the left ones at the end. Nothing is held back, so little is spent on
    // each call. Right ones few enough for a network are sorted by it from the buffer
    // into their place instead when the caller asks (right_sorted), which saves their
    // copy and the network's reads from the part: random doubles at 1e5 on Zen 5, 2.22
    // to 2.13 ns per element at AVX-512 (with a copy in).
    template <bool at_most, bool values>
    static std::size_t partition_small(T *a, std::size_t n, std::int64_t pivot, bool *right_sorted)
    {
        const V p = Tr::broadcast(pivot);
        T rights[small_partition + E];
        T *const top = rights + small_partition + E;
        std::size_t write_l = 0, n_right = 0, i = 0;
        for (; i + E <= n; i += E) {
            const V v = load<values>(a + i);
            const unsigned m = goes_left<at_most>(v, p);
            const V both = Tr::select_first(v, m);
            const std::size_t count = static_cast<std::size_t>(__builtin_popcount(m));
            Tr::store(a + write_l, both);
            Tr::store(top - n_right - E, both);
            write_l += count;
            n_right += E - count;
        }
        if (i < n) {
            // The last E elements, of which the top n - i are unread.
            const std::size_t rest = n - i;
            const V v = load<values>(a + n - E);
            const unsigned unread = ((1u << E) - 1) & ~((1u << (E - rest)) - 1);
            const unsigned m = goes_left<at_most>(v, p) & unread;
            // The left elements first, then the read ones, then the unread right ones.
            const V both = Tr::select_first(v, m);
            const std::size_t count = static_cast<std::size_t>(__builtin_popcount(m));
            Tr::store_first(a + write_l, both, count);
            Tr::store(top - n_right - E, both);
            write_l += count;
            n_right += rest - count;
        }
        // Every element read went left or right. Said for g++ 14, which otherwise takes the
        // right part's start for one past the buffer's end (-Warray-bounds).
        if (n_right > n)
            __builtin_unreachable();
        if (right_sorted && n_right <= network_size) {
            network(a + write_l, top - n_right, n_right);
            *right_sorted = true;
            return write_l;
        }
        std::memcpy(static_cast<void *>(a + write_l), top - n_right, n_right * sizeof(T));
        return write_l;
    }

    // A partition reads `batch` registers at a time, and holds back twice as many
    // elements at each end.
    static constexpr std::size_t held_size(std::size_t batch) { return 4 * batch * E; }
    static_assert(held_size(partition_batch_of<Tr>::value) <=
                  (network_size > small_partition ? network_size : small_partition));

    // Asks for the line of p + offset (which may lie outside the part: the address is
    // only computed) to be brought in for writing.
    static void prefetch(const T *p, std::ptrdiff_t offset)
    {
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(p) +
                                                          static_cast<std::uintptr_t>(offset * std::ptrdiff_t(sizeof(T)))),
                           1);
    }

    // Moves the elements whose key is below the pivot (or at most the pivot) to the
    // front; returns how many there are. n >= held_size(batch).
    //
    // In place: every register read is written to both sides in full, its left elements
    // first and its right elements last, and each side keeps what belongs to it; so each
    // side needs room for a batch beyond what it keeps. The elements held back on a stack
    // buffer make that room. The next batch is read from the side with less room, chosen
    // before the batch in hand is written, so that the reads do not wait for the counts
    // of the writes: with four batches of room in all, the side not read keeps at least
    // one batch of room whatever the batch in hand sends to it.
    template <bool at_most, bool values, std::size_t batch>
    static std::size_t partition(T *a, std::size_t n, std::int64_t pivot)
    {
        constexpr std::size_t batch_size = batch * E, held_size = quicksort::held_size(batch);
        constexpr std::size_t ahead = prefetch_ahead_of<Tr>::value;
        const V p = Tr::broadcast(pivot);
        T held[held_size + E];
        std::memcpy(static_cast<void *>(held), a, held_size / 2 * sizeof(T));
        std::memcpy(static_cast<void *>(held + held_size / 2), a + n - held_size / 2, held_size / 2 * sizeof(T));
        std::size_t read_l = held_size / 2, read_r = n - held_size / 2, write_l = 0, write_r = n;
        auto put = [&](V v) {
            const unsigned m = goes_left<at_most>(v, p);
            const V both = Tr::select_first(v, m);
            const std::size_t count = static_cast<std::size_t>(__builtin_popcount(m));
            Tr::store(a + write_l, both);
            Tr::store(a + write_r - E, both);
            write_l += count;
            write_r -= E - count;
        };
        // The side is chosen by arithmetic rather than a branch on the data.
        auto next = [&](std::size_t count) {
            const std::size_t left = std::size_t(0) - std::size_t(read_l - write_l <= write_r - read_r);
            const std::size_t at = (read_l & left) | ((read_r - count) & ~left);
            read_l += count & left;
            read_r -= count & ~left;
            return a + at;
        };
        if (read_r - read_l >= batch_size) {
            V v[batch];
            const T *from = next(batch_size);
            for (std::size_t i = 0; i < batch; ++i)
                v[i] = load<values>(from + i * E);
            for (;;) {
                const bool more = read_r - read_l >= batch_size;
                V w[batch];
                if (more) {
                    // Either side may be read next; reads from memory wait less so.
                    if constexpr (ahead > 0)
                        for (std::size_t i = 0; i < batch; ++i) {
                            prefetch(a + read_l, std::ptrdiff_t(ahead + i * E));
                            prefetch(a + read_r, -std::ptrdiff_t(ahead + (i + 1) * E));
                        }
                    from = next(batch_size);
                    for (std::size_t i = 0; i < batch; ++i)
                        w[i] = load<values>(from + i * E);
                }
                for (std::size_t i = 0; i < batch; ++i)
                    put(v[i]);
                if (!more)
                    break;
                for (std::size_t i = 0; i < batch; ++i)
                    v[i] = w[i];
            }
        }
        // The fewer than a batch of unread elements and the held ones fill the room that
        // is left exactly. The unread ones are all read first, their whole registers into
        // registers and the fewer than E after them into the held buffer: then nothing
        // unread is left in the room, and a register goes in directly while the room is
        // at least two registers (its two stores then keep clear of each other's
        // elements), with no side to choose and so no wait for the last one's counts;
        // the last ones go through buffers on the stack.
        const std::size_t whole = (read_r - read_l) / E, rest = read_r - read_l - whole * E;
        // A loop of a fixed count, which the compiler keeps in registers; up to `whole`
        // alone, it made a call of memcpy.
        V unread[batch];
        for (std::size_t r = 0; r < batch; ++r)
            if (r < whole)
                unread[r] = load<values>(a + read_l + r * E);
        Tr::store(held + held_size, Tr::load_first(a + read_l + whole * E, rest));
        for (std::size_t r = 0; r < whole; ++r)
            put(unread[r]);
        std::size_t i = 0;
        for (; held_size - i + rest >= 2 * E; i += E)
            put(load<values>(held + i));
        // At most one held register is left besides the rest (the room is below 2 E):
        // two registers, each stored whole after the elements before it.
        T lefts[2 * E], rights[2 * E];
        std::size_t n_left = 0, n_right = 0;
        for (; i < held_size + E; i += E) {
            const V v = load<values>(held + i);
            const unsigned valid = i < held_size ? (1u << E) - 1 : (1u << rest) - 1;
            const unsigned m = goes_left<at_most>(v, p) & valid, others = ~m & valid;
            Tr::store(lefts + n_left, Tr::select_first(v, m));
            Tr::store(rights + n_right, Tr::select_first(v, others));
            n_left += static_cast<std::size_t>(__builtin_popcount(m));
            n_right += static_cast<std::size_t>(__builtin_popcount(others));
        }
        if constexpr (copied_out_of<Tr>::value) {
            std::memcpy(static_cast<void *>(a + write_l), lefts, n_left * sizeof(T));
            std::memcpy(static_cast<void *>(a + write_l + n_left), rights, n_right * sizeof(T));
        } else {
            // Two registers each, rather than two calls of memcpy.
            auto put_buffer = [](T *to, const T *from, std::size_t count) {
                if (count > E) {
                    Tr::store(to, Tr::load(from));
                    Tr::store_first(to + E, Tr::load_first(from + E, count - E), count - E);
                } else {
                    Tr::store_first(to, Tr::load_first(from, count), count);
                }
            };
            put_buffer(a + write_l, lefts, n_left);
            put_buffer(a + write_l + n_left, rights, n_right);
        }
        return write_l + n_left;
    }

    // Sorts n <= network_size elements: the next power of two of registers, padded.
    static void network(T *a, std::size_t n) { network(a, a, n); }

    // The same, from `from` into `to` (the same place, or one apart from it).
    static void network(T *to, const T *from, std::size_t n)
    {
        if (n < 2) {
            if (n == 1 && to != from)
                to[0] = from[0];
            finished(to, n);
            return;
        }
        const std::size_t registers = (n + E - 1) / E;
        if (registers <= 1)
            sort_registers<1>(to, from, n);
        else if (registers <= 2)
            sort_registers<2>(to, from, n);
        else if (registers <= 4)
            sort_registers<4>(to, from, n);
        else if (registers <= 8)
            sort_registers<8>(to, from, n);
        else
            sort_registers<16>(to, from, n);
    }

    // Flattened: a call of the network itself passed its registers through memory (random
    // doubles at 1e5: 2.28 to 2.22 ns per element at AVX-512, 4.77 to 4.62 at AVX2).
    // mapped: of_values maps the keys back to values as they are stored.
    template <std::size_t R, bool mapped = of_values>
    [[gnu::flatten]] static void sort_registers(T *to, const T *from, std::size_t n)
    {
        static_assert(R <= network_registers);
        V v[R];
        // More than R / 2 registers' worth (network): the first half are whole, and are
        // read and written without masks.
        for (std::size_t r = 0; r < R; ++r) {
            if (r < R / 2) {
                v[r] = Tr::load(from + r * E);
            } else {
                const std::size_t at = r * E < n ? r * E : n;
                v[r] = Tr::load_first(from + at, n - at < E ? n - at : E);
            }
        }
        if constexpr (R >= E)
            sort_columns<R>(v);
        else
            merge_all<R, 2>(v);
        // Whole registers stored as they are; the last, partial one by the first elements
        // only, or (copied_out) stored on the stack and its elements copied out.
        for (std::size_t r = 0; r < R; ++r) {
            if constexpr (mapped)
                v[r] = Tr::to_values(v[r]);
            const std::size_t at = r * E;
            if (r < R / 2 || at + E <= n) {
                Tr::store(to + at, v[r]);
            } else if (at < n) {
                if constexpr (copied_out_of<Tr>::value) {
                    alignas(64) T out[E];
                    Tr::store(out, v[r]);
                    for (std::size_t e = 0; e < n - at; ++e)
                        to[at + e] = out[e];
                } else {
                    Tr::store_first(to + at, v[r], n - at);
                }
            }
        }
    }

    // Bitonic sort of R registers as one sequence of R * E elements (element e of
    // register r is element r * E + e): for each block size K, blocks of K elements
    // alternately ascending and descending, merged by compare-exchange at distances
    // K / 2, ..., 1.
    template <std::size_t R, std::size_t K>
    static void merge_all(V (&v)[R])
    {
        if constexpr (K <= R * E) {
            exchange<R, K, K / 2>(v);
            merge_all<R, 2 * K>(v);
        }
    }

    // The elements of register r that take the smaller of their pair at distance J.
    static constexpr unsigned takes_smaller(std::size_t K, std::size_t J, std::size_t r)
    {
        unsigned w = 0;
        for (std::size_t e = 0; e < E; ++e) {
            const std::size_t i = r * E + e;
            if (((i & K) == 0) == ((i & J) == 0))
                w |= 1u << e;
        }
        return w;
    }

    // Every register index is a constant, so that the registers stay in registers.
    template <std::size_t R, std::size_t K, std::size_t J>
    static void exchange(V (&v)[R])
    {
        exchange_each<R, K, J>(v, std::make_index_sequence<R>());
        if constexpr (J > 1)
            exchange<R, K, J / 2>(v);
    }

    template <std::size_t R, std::size_t K, std::size_t J, std::size_t... r>
    static void exchange_each(V (&v)[R], std::index_sequence<r...>)
    {
        (exchange_one<R, K, J, r>(v), ...);
    }

    template <std::size_t R, std::size_t K, std::size_t J, std::size_t r>
    static void exchange_one(V (&v)[R])
    {
        if constexpr (J >= E) {
            constexpr std::size_t d = J / E;
            if constexpr ((r & d) == 0) {
                if constexpr (((r * E) & K) == 0)
                    Tr::order(v[r], v[r + d]);
                else
                    Tr::order(v[r + d], v[r]);
            }
        } else {
            v[r] = Tr::template order_lanes<J, takes_smaller(K, J, r)>(v[r]);
        }
    }

    // Bitonic sort of R >= E registers with element r + R * e of the sequence in lane e
    // of register r, so that most compare-exchanges pair whole registers (min and max
    // only) and only those at distances of R or more pair lanes. Every block is sorted
    // ascending: merging two blocks first pairs each element with its mirror image, then
    // halves the distance; the smaller of a pair always goes to the lower index. A
    // transpose brings the sequence back into order.
    template <std::size_t R>
    static void sort_columns(V (&v)[R])
    {
        if constexpr (fewest_exchanges_of<Tr>::value && R <= 16) {
            // Blocks of up to R elements are the columns, sorted across the registers.
            order_columns<R>(v, std::make_index_sequence<exchanges<R>::count>());
            sort_blocks<R, 2 * R>(v);
        } else {
            sort_blocks<R, 2>(v);
        }
        // Each group of E registers transposed, the groups interleaved: element r + R * e
        // to lane r % E of register r / E + (R / E) * e.
        for (std::size_t g = 0; g < R / E; ++g)
            Tr::transpose(v + g * E);
        V t[R];
        for (std::size_t q = 0; q < R; ++q)
            t[q] = v[(q % (R / E)) * E + q / (R / E)];
        for (std::size_t q = 0; q < R; ++q)
            v[q] = t[q];
    }

    template <std::size_t R, std::size_t... c>
    static void order_columns(V (&v)[R], std::index_sequence<c...>)
    {
        (Tr::order(v[exchanges<R>::pairs[c].a], v[exchanges<R>::pairs[c].b]), ...);
    }

    template <std::size_t R, std::size_t K>
    static void sort_blocks(V (&v)[R])
    {
        if constexpr (K <= R * E) {
            mirror_each<R, K>(v, std::make_index_sequence<R / 2>());
            if constexpr (K >= 4)
                halve<R, K / 4>(v);
            sort_blocks<R, 2 * K>(v);
        }
    }

    template <std::size_t R, std::size_t K, std::size_t... i>
    static void mirror_each(V (&v)[R], std::index_sequence<i...>)
    {
        (mirror_one<R, K, i>(v), ...);
    }

    // The i-th of the R / 2 pairs of the mirror stage of blocks of K.
    template <std::size_t R, std::size_t K, std::size_t i>
    static void mirror_one(V (&v)[R])
    {
        if constexpr (K <= R) {
            // Register r (the i-th with bit K / 2 clear) with register r ^ (K - 1).
            constexpr std::size_t low = i % (K / 2), r = (i / (K / 2)) * K + low;
            Tr::order(v[r], v[r ^ (K - 1)]);
        } else {
            // Register i with register R - 1 - i, whose lanes are mirrored within blocks
            // of K / R lanes; in the lower half of each block of lanes, register i holds
            // the lower index.
            constexpr std::size_t lanes = K / R;
            constexpr unsigned lower = lower_lanes(lanes / 2);
            V a = v[i], b = Tr::template mirror_lanes<lanes - 1>(v[R - 1 - i]);
            Tr::order(a, b);
            v[i] = Tr::template blend<lower>(b, a);
            v[R - 1 - i] = Tr::template mirror_lanes<lanes - 1>(Tr::template blend<lower>(a, b));
        }
    }

    // The lanes e with e & J clear.
    static constexpr unsigned lower_lanes(std::size_t J)
    {
        unsigned w = 0;
        for (std::size_t e = 0; e < E; ++e)
            if ((e & J) == 0)
                w |= 1u << e;
        return w;
    }

    // Compare-exchanges at distance J, J / 2, ..., 1 (of the sequence).
    template <std::size_t R, std::size_t J>
    static void halve(V (&v)[R])
    {
        halve_each<R, J>(v, std::make_index_sequence<J < R ? R / 2 : R>());
        if constexpr (J > 1)
            halve<R, J / 2>(v);
    }

    template <std::size_t R, std::size_t J, std::size_t... i>
    static void halve_each(V (&v)[R], std::index_sequence<i...>)
    {
        (halve_one<R, J, i>(v), ...);
    }

    template <std::size_t R, std::size_t J, std::size_t i>
    static void halve_one(V (&v)[R])
    {
        if constexpr (J < R) {
            constexpr std::size_t r = (i / J) * 2 * J + i % J;
            Tr::order(v[r], v[r + J]);
        } else {
            v[i] = Tr::template order_lanes<J / R, lower_lanes(J / R)>(v[i]);
        }
    }
};
