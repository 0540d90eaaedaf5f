// Result vectors: contiguous vectors that a kernel allocates and hands to its caller,
// who owns them through the acquisition counter of their owner object.
#pragma once

#include "errors.hpp"
#include "view.hpp"

#include <cstddef>
#include <utility>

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

// The owner type's table of internal operations, which every owner's __pyx_vtab points
// at: its export of the block through the buffer protocol (the type's buffer slots).
struct owner_operations {
    getbufferproc get_buffer;
    releasebufferproc release_buffer;
};

// Makes the array and owner types ready; part of array_math's exec step.
bool prepare_result_types();

// The uninitialised block of a result vector, from the system allocator; large blocks
// are aligned to 2 MiB and advised for transparent huge pages. Needs no lock, so that a
// kernel can get its block before it takes the lock. Empty when n < 1, when n * itemsize
// does not fit the size type, or when memory runs out; allocate_result then raises.
class result_block {
public:
    result_block() = default;
    static result_block allocate(Py_ssize_t n, Py_ssize_t itemsize);
    result_block(result_block &&other) noexcept : data_(other.release()) {}
    result_block &operator=(result_block &&other) noexcept
    {
        result_block(std::move(other)).swap(*this);
        return *this;
    }
    ~result_block();

    explicit operator bool() const { return data_ != nullptr; }
    char *release() { return std::exchange(data_, nullptr); }
    void swap(result_block &other) noexcept { std::swap(data_, other.data_); }

private:
    explicit result_block(char *data) : data_(data) {}
    char *data_ = nullptr;
};

// A new result vector of n elements holding one acquisition, or the empty record with
// the error set and nothing left allocated. The lock must be held. The first form uses a
// block from result_block::allocate(n, itemsize) (empty or not) and takes it over.
view allocate_result(Py_ssize_t n, Py_ssize_t itemsize, const char *format, result_block block);
inline view allocate_result(Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    return allocate_result(n, itemsize, format, result_block::allocate(n, itemsize));
}

inline void acquire(view &v) { zelkon_ops_acquire(&v); }
inline void release(view &v) { zelkon_ops_release(&v); }

// Gives the caller its own acquisition of a fully written result; takes the lock.
view hand_over(view &held);

// The pattern of every kernel that returns a vector: get the block, allocate the objects
// under the lock, fill without it, hand over. fill(T *out) writes every element. A
// failed allocation propagates with a traceback entry at the kernel's call of this function.
template <class T, class Fill>
view make_result(Py_ssize_t n, const char *context, Fill &&fill, int line = __builtin_LINE(),
                 const char *file = __builtin_FILE())
{
    // The system allocator needs no lock (and a large block costs system calls).
    result_block block = result_block::allocate(n, sizeof(T));
    view result;
    {
        // One take of the lock from the failure to its traceback entry, so the error
        // cannot be lost with a thread state in between.
        gil_guard gil;
        result = allocate_result(n, sizeof(T), result_element<T>::format, std::move(block));
        if (result.memview == nullptr)
            return propagate_error(context, line, file);
    }
    fill(reinterpret_cast<T *>(result.data));
    return hand_over(result);
}

}  // namespace zelkon
