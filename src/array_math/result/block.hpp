// The block of a result vector: memory from the system allocator, which needs no
// interpreter lock.
#pragma once

#include "blocks.hpp"
#include "result/objects.hpp"

#include <cstdlib>
#include <utility>

namespace zelkon {

// The uninitialised block of a result vector, from the system allocator: a block of a
// few elements lives in the array object itself, large blocks are aligned to 2 MiB and
// advised for transparent huge pages. Needs no lock, so it can be got before the lock is
// taken. Empty when n < 1, when n * itemsize does not fit the size type, or when memory
// runs out; the allocation then raises.
class result_block {
public:
    result_block() = default;
    static result_block allocate(Py_ssize_t n, Py_ssize_t itemsize)
    {
        // n * itemsize must not wrap into a small allocation.
        if (n < 1 || n > PY_SSIZE_T_MAX / itemsize)
            return result_block();
        const auto bytes = static_cast<std::size_t>(n * itemsize);
        if (bytes <= array_block_bytes)
            return result_block(nullptr, bytes);
        char *data = allocate_block(bytes);
        return data != nullptr ? result_block(data, bytes) : result_block();
    }
    result_block(result_block &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
    {
    }
    result_block &operator=(result_block &&other) noexcept
    {
        result_block(std::move(other)).swap(*this);
        return *this;
    }
    ~result_block() { std::free(data_); }

    explicit operator bool() const { return bytes_ != 0; }
    // A usable block without memory of its own goes into the array object.
    bool in_array() const { return data_ == nullptr; }
    std::size_t bytes() const { return bytes_; }
    char *release()
    {
        bytes_ = 0;
        return std::exchange(data_, nullptr);
    }
    void swap(result_block &other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
    }

private:
    result_block(char *data, std::size_t bytes) : data_(data), bytes_(bytes) {}
    char *data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace zelkon
