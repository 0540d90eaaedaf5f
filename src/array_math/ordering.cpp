// sort, argsort and permute.
//
// IEEE less-than is not a strict weak ordering once NaN is present, so the sorts here
// move NaNs to the end first and sort only the rest. Contiguous vectors are sorted
// through order-preserving 64-bit keys by the vectorised sort of the active level (sort/)
// where it has one, else by the standard library's sort. argsort first looks for input
// that is already in order, or in reverse order; where the level has it, it sorts tags of
// key and position in the result vector itself (argsort_by_tags), else records.
#include "blocks.hpp"
#include "errors.hpp"
#include "kernels.hpp"
#include "optional_args.hpp"
#include "result/result_vector.hpp"
#include "simd/loops.hpp"
#include "sort/sort.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace zelkon::array_math {
namespace {

// The allocator of argsort's working list: blocks as result vectors get them, so that
// a large list does not fault its pages in one by one; and the records are left
// uninitialised until argsort writes them.
template <class T>
struct working_allocator {
    using value_type = T;

    working_allocator() = default;
    template <class U>
    working_allocator(const working_allocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (void *p = allocate_block(n * sizeof(T)))
            return static_cast<T *>(p);
        throw std::bad_alloc();
    }
    void deallocate(T *p, std::size_t) noexcept { std::free(p); }
    template <class U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U>
    bool operator==(const working_allocator<U> &) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const working_allocator<U> &) const noexcept
    {
        return false;
    }
};

using working_list = std::vector<keysort::keyed_index, working_allocator<keysort::keyed_index>>;

#include "sort/elementwise-inl.hpp"

// Creates argsort's working list of n records. On failure the error is set (a pending
// one is kept) with a traceback entry at the caller's line, and false is returned.
bool create_working_list(working_list &list, Py_ssize_t n, int line = __builtin_LINE())
{
    try {
        list.reserve(static_cast<std::size_t>(n));
        return true;
    } catch (const std::length_error &e) {
        gil_guard gil;
        if (!PyErr_Occurred())
            PyErr_SetString(builtins.runtime_error, e.what());
        propagate_error(ZELKON_ARRAY_MATH_CONTEXT("argsort"), line);
    } catch (const std::bad_alloc &) {
        gil_guard gil;
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        propagate_error(ZELKON_ARRAY_MATH_CONTEXT("argsort"), line);
    }
    return false;
}

// permute's result of n doubles; a failure propagates with a traceback entry at the
// caller's line.
view allocate_permuted(Py_ssize_t n, int line = __builtin_LINE())
{
    return allocate_result_or_propagate(n, sizeof(double), result_element<double>::format,
                                        ZELKON_ARRAY_MATH_CONTEXT("permute"), line);
}

// Whether x is in ascending order (1) or descending order (-1), ties allowed and no NaN
// (a comparison with NaN is false both ways); 0 otherwise. Blocks of pairs are compared
// without a branch, and the scan stops after the first block that rules out both.
int monotone(const strided<double> &x)
{
    constexpr std::size_t block = 16;
    bool up = true, down = true;
    auto scan = [&](auto at) {
        std::size_t i = 1;
        for (; i + block <= x.size(); i += block) {
            bool u = true, d = true;
            for (std::size_t k = i; k < i + block; ++k) {
                const double a = at(k - 1), b = at(k);
                u &= a <= b;
                d &= a >= b;
            }
            up &= u;
            down &= d;
            if (!(up || down))
                return;
        }
        for (; i < x.size(); ++i) {
            up &= at(i - 1) <= at(i);
            down &= at(i - 1) >= at(i);
        }
    };
    if (x.contiguous()) {
        const double *p = reinterpret_cast<const double *>(x.data);
        scan([p](std::size_t i) { return p[i]; });
    } else {
        scan([&x](std::size_t i) { return x[i]; });
    }
    return up ? 1 : down ? -1 : 0;
}

}  // namespace

void sort(view xs)
{
    const strided<double> x(xs);
    if (const auto vector_sort = simd::loop(&simd::loops::sort_doubles); vector_sort != nullptr && x.contiguous()) {
        vector_sort(reinterpret_cast<double *>(x.data), x.size());
    } else if (x.contiguous()) {
        double *first = reinterpret_cast<double *>(x.data);
        std::sort(first, first + move_nans_last(elements_at<double>{first}, x.size()));
    } else {
        // In place: allocates nothing, and touches only the view's own elements.
        heapsort(x, move_nans_last(x, x.size()), [](double a, double b) { return a < b; });
    }
}

view argsort(view xs, __pyx_opt_args_6zelkon_3ops_10array_math_argsort *optional_args)
{
    const bool reverse = resolve_reverse(optional_args);
    const Py_ssize_t n = xs.shape[0];
    const strided<double> x(xs);

    // Input in order, or in reverse order, needs no sort (the order of equal values is
    // open). The view is read only once an allocation has succeeded.
    auto positions = [&x, reverse](int order, unsigned long *inds) {
        const bool ascending = (order > 0) != reverse;
        for (std::size_t i = 0; i < x.size(); ++i)
            inds[i] = ascending ? i : x.size() - 1 - i;
    };
    // A negative length is left to the working list, which takes it as a size.
    const auto by_tags = simd::loop(&simd::loops::argsort_by_tags);
    if (by_tags != nullptr && n > 0 && x.size() <= std::size_t(1) << keysort::tag_bits) {
        return make_result<unsigned long>(n, ZELKON_ARRAY_MATH_CONTEXT("argsort"), [&](unsigned long *inds) {
            if (const int order = monotone(x))
                positions(order, inds);
            else
                by_tags(x.data, x.stride, x.size(), reverse ? -1 : 0, inds);
        });
    }

    working_list indexed_xs;
    if (!create_working_list(indexed_xs, n))
        return empty_view();
    if (const int order = monotone(x)) {
        working_list().swap(indexed_xs);
        const auto in_order = [&](unsigned long *inds) { positions(order, inds); };
        return make_result<unsigned long>(n, ZELKON_ARRAY_MATH_CONTEXT("argsort"), in_order);
    }
    // Descending order is the ascending order of the complemented keys. Numbers fill
    // the list from the front, NaNs from the back.
    indexed_xs.resize(x.size());
    keysort::keyed_index *out = indexed_xs.data();
    const std::int64_t flip = reverse ? -1 : 0;
    std::size_t numbers = 0, back = x.size();
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        keysort::keyed_index &slot = std::isnan(v) ? out[--back] : out[numbers++];
        slot.key = keysort::key_of(v) ^ flip;
        slot.id = i;
    }
    if (const auto vector_sort = simd::loop(&simd::loops::sort_pairs))
        vector_sort(indexed_xs.data(), numbers);
    else
        std::sort(indexed_xs.begin(), indexed_xs.begin() + numbers,
                  [](const keysort::keyed_index &l, const keysort::keyed_index &r) { return l.key < r.key; });

    return make_result<unsigned long>(n, ZELKON_ARRAY_MATH_CONTEXT("argsort"), [&](unsigned long *inds) {
        for (std::size_t i = 0; i < indexed_xs.size(); ++i)
            inds[i] = indexed_xs[i].id;
    });
}

// A copy of x packed to unit stride, for permute's reads in index order, when x has an
// element or fewer to a cache line and spans more than the machine's permute_packs_beyond
// bytes (simd/loops.hpp): each of those reads then pulls in a line for one element, where
// the packed copy has eight to a line, on the machines where that pays. Null otherwise,
// or when memory runs out: x is then read in place.
namespace {
char *packed_copy(const strided<double> &x, std::size_t packs_beyond)
{
    const std::size_t step = static_cast<std::size_t>(x.stride < 0 ? -x.stride : x.stride);
    if (packs_beyond == 0 || !simd::lines_apart(x.stride) || x.size() <= packs_beyond / step)
        return nullptr;
    char *packed = allocate_block(x.size() * sizeof(double));
    if (packed != nullptr)
        for (std::size_t i = 0; i < x.size(); ++i)
            std::memcpy(packed + i * sizeof(double), x.address(i), sizeof(double));
    return packed;
}
}  // namespace

// Every index is checked: one outside xs is reported as IndexError, never read.
view permute(view xs, view inds)
{
    const Py_ssize_t n = xs.shape[0];
    const strided<double> x(xs);
    const strided<unsigned long> k(inds);

    view res = allocate_permuted(n);
    if (res.memview == nullptr)
        return res;
    if (k.size() < x.size()) {
        gil_guard gil;
        release(res);
        PyErr_Format(builtins.index_error, "permute: inds has %zu entries, fewer than the %zu of xs", k.size(),
                     x.size());
        return propagate_error(ZELKON_ARRAY_MATH_CONTEXT("permute"));
    }
    double *out = reinterpret_cast<double *>(res.data);
    std::size_t outside = x.size();  // the position of the first index out of range
    const auto loop = simd::loop(&simd::loops::permute);
    const auto strided_loop = simd::loop(&simd::loops::strided_permute);
    const std::unique_ptr<char, decltype(&std::free)> packed(
        strided_loop != nullptr ? packed_copy(x, simd::chosen_loops->permute_packs_beyond) : nullptr, &std::free);
    const char *xs_data = packed != nullptr ? packed.get() : x.data;
    const std::ptrdiff_t xs_stride = packed != nullptr ? std::ptrdiff_t{sizeof(double)} : x.stride;
    if (loop != nullptr && xs_stride == sizeof(double) && k.unit_stride()) {
        outside = loop(xs_data, k.data, x.size(), out);
    } else if (strided_loop != nullptr) {
        outside = strided_loop(xs_data, xs_stride, k.data, k.stride, x.size(), out);
    } else {
        for (std::size_t i = 0; i < x.size(); ++i) {
            const unsigned long index = k[i];
            if (index >= x.size()) {
                outside = i;
                break;
            }
            out[i] = x[index];
        }
    }
    if (outside < x.size()) {
        gil_guard gil;
        release(res);
        PyErr_Format(builtins.index_error, "permute: inds[%zu] is %lu, out of range for xs of length %zu", outside,
                     k[outside], x.size());
        return propagate_error(ZELKON_ARRAY_MATH_CONTEXT("permute"));
    }
    return res;  // handed over as make_result does (result_vector.hpp)
}

}  // namespace zelkon::array_math
