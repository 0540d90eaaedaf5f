// Result vectors: contiguous vectors that a kernel allocates and hands to its caller,
// who owns them through the acquisition counter of their owner object.
#pragma once

#include "errors.hpp"
#include "lock.hpp"
#include "view.hpp"

#include <cstddef>
#include <optional>

namespace zelkon {

// What a result vector stores: the buffer format and item size its array exports.
template <class T>
struct result_element;
template <>
struct result_element<int> {
    static constexpr const char *format = "i";
};
template <>
struct result_element<double> {
    static constexpr const char *format = "d";
};
template <>
struct result_element<unsigned long> {
    static constexpr const char *format = "L";
};
template <>
struct result_element<complex_t> {
    static constexpr const char *format = "Zd";
};

// Makes the array and owner types ready; part of array_math's exec step.
bool prepare_result_types();

// A new result vector of n elements holding one acquisition, or the empty record with
// the error pending and nothing left allocated; a failure propagates from `context` at
// `line`. The block comes from the system allocator and the objects from this thread's
// supply of ready owners, neither of which needs the lock; an empty supply, and every
// failure, take it (result/objects.cpp).
view allocate_result_or_propagate(Py_ssize_t n, Py_ssize_t itemsize, const char *format, const char *context,
                                  int line);

inline void release(view &v) { zelkon_ops_release(&v); }

// The pattern of every kernel that returns a vector: allocate, fill without the lock,
// hand over. fill(T *out) writes every element. A failed allocation
// propagates with a traceback entry at the kernel's call of this function.
//
// The hand-over is the record itself, returned with the kernel's one acquisition, and
// takes no lock. Acquiring a copy for the caller and releasing the kernel's record would
// take the counter from 1 to 2 and back to 1: never to 0, so no reference would change
// under the lock, and it would guard nothing. Nobody else has seen the owner yet. The
// elements were written on this thread, where the caller reads them: program order is
// all the ordering they need. A caller that gives the record to another thread orders
// that itself, and the counter's acquire-release operations order the writes before
// the last release. One record all the way, built in the caller's place.
template <class T, class Fill>
view make_result(Py_ssize_t n, const char *context, Fill &&fill, int line = __builtin_LINE())
{
    view result = allocate_result_or_propagate(n, sizeof(T), result_element<T>::format, context, line);
    if (result.memview != nullptr)
        fill(reinterpret_cast<T *>(result.data));
    return result;
}

// A thread the interpreter has never seen loses an error with the thread state of the
// take of the lock that raised it. A kernel that raises under one take and reports under
// a later one holds this for the call: it anchors such a thread (thread_state_anchor)
// only once the allocation of a result is about to take the lock, which is where every
// failure of a temporary is raised, so a temporary that comes from the supply costs no
// take at all.
class temporary_anchor {
public:
    temporary_anchor() : outer_(pending) { pending = this; }
    ~temporary_anchor() { pending = outer_; }
    temporary_anchor(const temporary_anchor &) = delete;
    temporary_anchor &operator=(const temporary_anchor &) = delete;

    // Anchors the thread for the innermost anchor of this thread, if any.
    static void engage()
    {
        if (pending != nullptr && !pending->anchor_)
            pending->anchor_.emplace();
    }

private:
    static inline thread_local temporary_anchor *pending = nullptr;
    temporary_anchor *outer_;
    std::optional<thread_state_anchor> anchor_;
};

// The pattern of a kernel that reduces a temporary result vector, make(xs), to a double:
// a failed temporary is reported as unraisable in `context` and gives 0.0.
template <class Reduce>
double reduce_temporary(view (*make)(view), view xs, const char *context, Reduce &&reduce)
{
    temporary_anchor anchor;
    view temporary = make(xs);
    if (temporary.memview == nullptr) {
        report_unraisable(context);
        return 0.0;
    }
    const double value = reduce(temporary);
    release(temporary);
    return value;
}

}  // namespace zelkon
