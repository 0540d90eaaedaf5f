// The vectors of a level and the readers of views, written once and compiled per level:
// included inside a level's namespace, under its target pragma, by the loops of the table
// (loops_per_level.hpp) and by the level's sort, after they define vector_bytes (the width
// of the level's vectors) and include <cstddef>, <cstdint>, <cstring>, <type_traits> and
// <utility>. No include guard: included once per level and user.

template <class T, std::size_t bytes = vector_bytes>
using vec __attribute__((vector_size(bytes))) = T;
template <class T>
constexpr std::size_t lanes = vector_bytes / sizeof(T);

// The same bits as another type of the same size (vectors included).
template <class To, class From>
inline To bitcast(const From &from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

template <class V>
inline V load_vector(const char *address)
{
    V v;
    std::memcpy(&v, address, sizeof v);
    return v;
}

template <class T>
inline T load_one(const char *address)
{
    T x;
    std::memcpy(&x, address, sizeof x);
    return x;
}

// How many of n elements of type T come before the first address at a whole vector of
// `bytes`, so that no vector load or store straddles two cache lines. None when the
// elements are not aligned to their own size: no vector boundary can be reached then.
template <class T, std::size_t bytes = vector_bytes>
inline std::size_t head(const void *address, std::size_t n)
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
    if (at % sizeof(T) != 0)
        return 0;
    const std::size_t count = (bytes - at % bytes) % bytes / sizeof(T);
    return count < n ? count : n;
}

// ---- Readers -------------------------------------------------------------------------
//
// A reader stands for a view of elements of type T, element i at base + i * stride bytes;
// a small value, passed by value (so that no store of a loop can be taken to change it).
// It gives element i (one), the vector of elements i, i + 1, ... in its lanes, in view
// order (vector<bytes>), the first `count` of them with zeros after (partial), and the
// same reader over another base (over). The loops take the same readers whatever the
// stride, so their results are those of the walk, element by element in view order. A
// vector may be read through the bytes between its elements, never outside the view:
// the loops ask for the vector at i only when i + its lanes <= vector_end(n) for a view
// of n elements. unaligned_head says how many elements come before the first aligned
// vector (none for the readers of single loads).
//
//     unit_reader       stride sizeof(T): vector loads
//     picked_reader     stride k * sizeof(T), for k of 2, 3 or 4, or -k for k of 1 to 4:
//                       k vector loads over the elements and their gaps, lanes picked by
//                       shuffles, in reverse for a negative stride
//     scattered_reader  any other stride (zero, large, not a multiple of the size): one
//                       load per element
//     walked_reader     a stride of a cache line or more over a span beyond the caches:
//                       no vectors, the loops' element-by-element parts (see walked)
//
// The gathers of AVX2 are slower than single loads on Zen 3 at every stride (the max of
// doubles at strides of 2 to 33 elements: 1.1 to 3.4 ns per element against 0.3 to 1.7),
// and a software prefetch, at strides of a cache line and more, gained nothing in the
// caches and lost up to a third from memory, so neither is used; but the scans within the
// caches ask for their lines ahead, for Zen 5 (fetching_reader).

template <class T>
constexpr std::size_t lanes_of(std::size_t bytes)
{
    return bytes / sizeof(T);
}

// The signed integer of T's size: the element type of a shuffle's lane indices.
template <class T>
using lane_index = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;

// The first `count` lanes of a vector hold elements i, i + 1, ...; the others 0.
template <std::size_t bytes, class T, class Reader>
inline vec<T, bytes> first_lanes(const Reader &r, std::size_t i, std::size_t count)
{
    vec<T, bytes> v{};
    for (std::size_t l = 0; l < count; ++l)
        v[l] = r.one(i + l);
    return v;
}

template <class T>
struct unit_reader {
    static constexpr std::size_t window = 1;  // vectors loaded for one vector's lanes
    const char *base;

    unit_reader over(const char *other) const { return {other}; }
    T one(std::size_t i) const { return load_one<T>(base + i * sizeof(T)); }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> vector(std::size_t i) const
    {
        return load_vector<vec<T, bytes>>(base + i * sizeof(T));
    }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> partial(std::size_t i, std::size_t count) const
    {
        vec<T, bytes> v{};
        std::memcpy(&v, base + i * sizeof(T), count * sizeof(T));
        return v;
    }
    std::size_t vector_end(std::size_t n) const { return n; }
    template <std::size_t bytes = vector_bytes>
    std::size_t unaligned_head(std::size_t n) const
    {
        return head<T, bytes>(base, n);
    }
};

// Where the element in lane j of a picked vector lies in its window of k vectors, in
// elements: forwards the window starts at the vector's first element; backwards it ends
// with the last byte of that element, the highest of the vector's elements.
template <std::size_t count, std::size_t k, bool backward>
constexpr std::size_t window_offset(std::size_t j)
{
    return backward ? count * k - 1 - j * k : j * k;
}

// Which of the window's vectors holds the element of lane j, and the first and second of
// them to hold any (k if none).
template <std::size_t count, std::size_t k, bool backward>
constexpr std::size_t source_of(std::size_t j)
{
    return window_offset<count, k, backward>(j) / count;
}

template <std::size_t count, std::size_t k, bool backward>
constexpr std::size_t first_source(std::size_t after = k)
{
    std::size_t first = k;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t p = source_of<count, k, backward>(j);
        if ((after == k || p > after) && p < first)
            first = p;
    }
    return first;
}

// The lane indices of the shuffle that brings the elements of window vector p into r,
// which holds the vector `first` as loaded, or with its own and earlier vectors' lanes in
// place: lane j takes count + m for element m of vector p; its own index j to stay; or,
// at the first shuffle, its element of the vector `first` where that lies.
template <std::size_t count, std::size_t k, bool backward, std::size_t p>
constexpr std::size_t pick_index(std::size_t j)
{
    constexpr std::size_t first = first_source<count, k, backward>();
    const std::size_t at = window_offset<count, k, backward>(j);
    if (at / count == p)
        return count + at % count;
    if (at / count == first && p == first_source<count, k, backward>(first))
        return at % count;
    return j;
}

template <class T, std::size_t bytes, std::size_t k, bool backward, std::size_t p, std::size_t... j>
inline vec<T, bytes> pick_from(vec<T, bytes> r, const char *window, std::index_sequence<j...> all)
{
    constexpr std::size_t count = sizeof...(j);
    using I = vec<lane_index<T>, bytes>;
    if constexpr (p == k) {
        return r;
    } else {
        if constexpr (((source_of<count, k, backward>(j) == p) || ...)) {
            const auto v = load_vector<vec<T, bytes>>(window + p * bytes);
            r = __builtin_shuffle(r, v, I{static_cast<lane_index<T>>(pick_index<count, k, backward, p>(j))...});
        }
        return pick_from<T, bytes, k, backward, p + 1>(r, window, all);
    }
}

// The lanes of element i, i + 1, ... from the window's vectors: the first vector that holds
// any is loaded, the others' lanes shuffled in; a single vector's lanes shuffled in place.
template <class T, std::size_t bytes, std::size_t k, bool backward, std::size_t... j>
inline vec<T, bytes> picked(const char *window, std::index_sequence<j...> all)
{
    constexpr std::size_t count = sizeof...(j), first = first_source<count, k, backward>();
    using I = vec<lane_index<T>, bytes>;
    const auto r = load_vector<vec<T, bytes>>(window + first * bytes);
    if constexpr (first_source<count, k, backward>(first) == k)
        return __builtin_shuffle(r, I{static_cast<lane_index<T>>(window_offset<count, k, backward>(j) % count)...});
    else
        return pick_from<T, bytes, k, backward, first + 1>(r, window, all);
}

template <class T, std::size_t k, bool backward>
struct picked_reader {
    static_assert((k >= 2 && k <= 4) || (k == 1 && backward));
    static constexpr std::ptrdiff_t stride = (backward ? -1 : 1) * static_cast<std::ptrdiff_t>(k * sizeof(T));
    static constexpr std::size_t window = k;
    const char *base;

    picked_reader over(const char *other) const { return {other}; }
    T one(std::size_t i) const { return load_one<T>(base + static_cast<std::ptrdiff_t>(i) * stride); }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> vector(std::size_t i) const
    {
        const char *first = base + static_cast<std::ptrdiff_t>(i) * stride;
        const char *window = backward ? first + sizeof(T) - k * bytes : first;
        if constexpr (bytes == 64 && k == 4 && !backward) {
            // Four cache lines a vector: Zen 5's prefetchers fall behind, and from the
            // level-3 cache and memory such views came 1.1-1.4 times as slow as avx2's.
            // 4 KiB ahead, they are 1.1-1.5 times as fast as without (min of 1e5 doubles
            // at a stride of 4: 0.29 against 0.23 ns per element), 1.08 times as slow
            // from the level-2 cache, and as fast in the level-1. Strides of 2 and 3 lost
            // so in the caches, or from memory.
            for (std::size_t p = 0; p < k; ++p)
                __builtin_prefetch(window + 4096 + p * bytes);
        }
        return picked<T, bytes, k, backward>(window, std::make_index_sequence<lanes_of<T>(bytes)>{});
    }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> partial(std::size_t i, std::size_t count) const
    {
        return first_lanes<bytes, T>(*this, i, count);
    }
    // The window of a vector reaches k - 1 elements' gaps past its last element: past the
    // view's end when that element is the view's last.
    std::size_t vector_end(std::size_t n) const { return k == 1 || n == 0 ? n : n - 1; }
    // The elements before the first window aligned to `bytes`, if one starts within a
    // vector's lanes; the windows after it are aligned too (they step by k vectors). A
    // window that straddles two cache lines costs a second access for each of its loads
    // (every 64-byte load of a view off the alignment).
    template <std::size_t bytes = vector_bytes>
    std::size_t unaligned_head(std::size_t n) const
    {
        constexpr std::size_t count = lanes_of<T>(bytes);
        const std::size_t end = vector_end(n);
        for (std::size_t h = 0; h < count && h < end; ++h) {
            const char *first = base + static_cast<std::ptrdiff_t>(h) * stride;
            const char *window = backward ? first + sizeof(T) - k * bytes : first;
            if (reinterpret_cast<std::uintptr_t>(window) % bytes == 0)
                return h;
        }
        return 0;
    }

};

template <class T>
struct scattered_reader {
    static constexpr std::size_t window = 0;  // single loads
    const char *base;
    std::ptrdiff_t stride;

    scattered_reader over(const char *other) const { return {other, stride}; }
    T one(std::size_t i) const { return load_one<T>(base + static_cast<std::ptrdiff_t>(i) * stride); }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> vector(std::size_t i) const
    {
        // Each vector's lanes from its first element and the stride: else g++ keeps an
        // address for every lane of an unrolled loop, spilled to the stack. On Zen 5 the
        // scans at a stride of 8 doubles came 3-10 % faster so at 32 and 64 bytes, and
        // 1.35 times as slow from memory at 16.
        const char *first = base + static_cast<std::ptrdiff_t>(i) * stride;
        if constexpr (bytes >= 32)
            asm("" : "+r"(first));
        return loads(first, std::make_index_sequence<lanes_of<T>(bytes)>{});
    }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> partial(std::size_t i, std::size_t count) const
    {
        return first_lanes<bytes, T>(*this, i, count);
    }
    std::size_t vector_end(std::size_t n) const { return n; }
    template <std::size_t bytes = vector_bytes>
    std::size_t unaligned_head(std::size_t) const
    {
        return 0;
    }

private:
    template <std::size_t... l>
    vec<T, sizeof...(l) * sizeof(T)> loads(const char *first, std::index_sequence<l...>) const
    {
        return vec<T, sizeof...(l) * sizeof(T)>{load_one<T>(first + static_cast<std::ptrdiff_t>(l) * stride)...};
    }
};

// Single loads, each lane also asking for its line `ahead` elements on: for the scans for
// one extreme, in vectors of 32 bytes or more, of views of an element or fewer to a cache
// line within the caches (scan_view). On Zen 5 whether the line prefetchers alone keep up
// with those scans depends on where the code happens to lie: the same loop, loaded twice
// into one process, scanned the same 10^5 doubles at a stride of 8 in 0.51 or 0.59-0.61
// ns per element. Asked for, 0.51 whatever the placement, and 10^4 1.1 times as fast;
// from memory no faster, so not there. Measured in one process against the loops without
// it: the scans for both extremes came 1.05 times as slow with it, the baseline's min of
// 10^4 1.13 times, equal and the maps up to 1.06: they take none.
template <class T>
struct fetching_reader : scattered_reader<T> {
    static constexpr std::size_t ahead = 64;

    fetching_reader over(const char *other) const { return {{other, this->stride}}; }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> vector(std::size_t i) const
    {
        // As integers: the lines asked for may lie beyond the view, and a prefetch never faults.
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(this->base) +
                                    (i + ahead) * static_cast<std::uintptr_t>(this->stride);
        for (std::size_t l = 0; l < lanes_of<T>(bytes); ++l)
            __builtin_prefetch(reinterpret_cast<const void *>(next + l * static_cast<std::uintptr_t>(this->stride)));
        return scattered_reader<T>::template vector<bytes>(i);
    }
};

// Any stride, element by element: vector_end is 0, so that every loop takes its own
// element-by-element part, each element read by the same load instruction.
template <class T>
struct walked_reader {
    static constexpr std::size_t window = 0;
    const char *base;
    std::ptrdiff_t stride;

    walked_reader over(const char *other) const { return {other, stride}; }
    T one(std::size_t i) const { return load_one<T>(base + static_cast<std::ptrdiff_t>(i) * stride); }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> vector(std::size_t i) const
    {
        return scattered_reader<T>{base, stride}.template vector<bytes>(i);
    }
    template <std::size_t bytes = vector_bytes>
    vec<T, bytes> partial(std::size_t i, std::size_t count) const
    {
        return first_lanes<bytes, T>(*this, i, count);
    }
    std::size_t vector_end(std::size_t) const { return 0; }
    template <std::size_t bytes = vector_bytes>
    std::size_t unaligned_head(std::size_t) const
    {
        return 0;
    }
};

// Whether a view of n elements `stride` bytes apart is walked: a view with an element or
// fewer to a cache line that spans more than the caches hold. From memory, the single
// loads of vectors at such strides come slower than one load instruction's: on Zen 3, at
// a stride of 64 bytes, the integer sums, fabs and sqrt of 10^6 and 10^7 elements were 10
// to 25 % faster walked, and those of 3 * 10^5 (a span of 19 MiB, in the caches) 15 to
// 40 % slower. The scan for extremes, whose blocks load 16 vectors at once, kept pace
// with the walk from memory and takes no walk (may_walk).
inline bool walked(std::ptrdiff_t stride, std::size_t n)
{
    return simd::lines_apart(stride) && simd::beyond_caches(stride, n);
}

// Whether with_reader reads a view of T at `stride` bytes by whole vector loads (the unit
// and picked readers) rather than by single loads (scattered and walked).
template <class T>
constexpr bool loads_whole_vectors(std::ptrdiff_t stride)
{
    constexpr std::ptrdiff_t size = sizeof(T);
    const std::ptrdiff_t k = stride % size == 0 ? stride / size : 0;
    return k != 0 && k >= -4 && k <= 4;
}

// use(reader) with the reader of the view of n elements of T at `base` by `stride` bytes.
template <class T, bool may_walk = true, class Use>
inline auto with_reader(const char *base, std::ptrdiff_t stride, std::size_t n, Use use)
{
    constexpr std::ptrdiff_t size = sizeof(T);
    switch (stride % size == 0 ? stride / size : 0) {
    case 1:
        return use(unit_reader<T>{base});
    case -1:
        return use(picked_reader<T, 1, true>{base});
    case 2:
        return use(picked_reader<T, 2, false>{base});
    case -2:
        return use(picked_reader<T, 2, true>{base});
    case 3:
        return use(picked_reader<T, 3, false>{base});
    case -3:
        return use(picked_reader<T, 3, true>{base});
    case 4:
        return use(picked_reader<T, 4, false>{base});
    case -4:
        return use(picked_reader<T, 4, true>{base});
    default:
        if constexpr (may_walk) {
            if (walked(stride, n))
                return use(walked_reader<T>{base, stride});
        }
        return use(scattered_reader<T>{base, stride});
    }
}
