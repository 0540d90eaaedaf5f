// Vector views: the record callers pass, element types, and the one strided walk.
#pragma once

#include "zelkon_ops.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zelkon {

using view = __Pyx_memviewslice;
using complex_t = __pyx_t_double_complex;

// The record returned on failure: every byte zero.
inline view empty_view() { return view{}; }

// Strides need not be multiples of the item size, so every access goes through memcpy.
template <class T>
inline T load(const char *address)
{
    T value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

template <class T>
inline void store(char *address, const T &value)
{
    std::memcpy(address, &value, sizeof value);
}

// One-dimensional reading of a record: n and s are read once, element i lies at
// data + i * s (signed byte arithmetic, so zero and negative strides work).
template <class T>
struct strided {
    char *data;
    std::ptrdiff_t stride;
    std::size_t n;

    explicit strided(const view &v)
        : data(v.data), stride(v.strides[0]), n(static_cast<std::size_t>(v.shape[0] < 0 ? 0 : v.shape[0]))
    {
    }

    char *address(std::size_t i) const { return data + static_cast<std::ptrdiff_t>(i) * stride; }
    T operator[](std::size_t i) const { return load<T>(address(i)); }
    void set(std::size_t i, const T &value) const { store<T>(address(i), value); }
    std::size_t size() const { return n; }
    // Elements one after another, at any alignment: what the vector loops take.
    bool unit_stride() const { return stride == static_cast<std::ptrdiff_t>(sizeof(T)); }
    // The branch for which the compiler may vectorise; results are those of the walk.
    bool contiguous() const
    {
        return stride == static_cast<std::ptrdiff_t>(sizeof(T)) &&
               reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
    }
};

// visit(x[i]) for i = 0 .. n - 1 in order.
template <class T, class Visit>
inline void for_each(const strided<T> &x, Visit &&visit)
{
    if (x.contiguous()) {
        const T *p = reinterpret_cast<const T *>(x.data);
        for (std::size_t i = 0; i < x.n; ++i)
            visit(p[i]);
    } else {
        for (std::size_t i = 0; i < x.n; ++i)
            visit(x[i]);
    }
}

// out[i] = f(x[i]) for i = 0 .. n - 1 into a contiguous block.
template <class T, class Out, class F>
inline void map_into(const strided<T> &x, Out *out, F &&f)
{
    if (x.contiguous()) {
        const T *p = reinterpret_cast<const T *>(x.data);
        for (std::size_t i = 0; i < x.n; ++i)
            out[i] = f(p[i]);
    } else {
        for (std::size_t i = 0; i < x.n; ++i)
            out[i] = f(x[i]);
    }
}

}  // namespace zelkon
