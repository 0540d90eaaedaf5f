// The two objects of a result vector: the array object that holds the block, and the
// owner that view records count their holds on.
#pragma once

#include "view.hpp"

#include <cstddef>

namespace zelkon {

// A block of at most this many bytes lives in its array object: a result of a few
// elements then costs no allocation of its own.
constexpr std::size_t array_block_bytes = 64;

// The array object owns the block; shape, strides and format are its own fields, so
// exporting the buffer allocates nothing.
struct result_array {
    PyObject_HEAD
    char *data;  // small_block, or a block as the allocator returned it (what free() takes)
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    Py_ssize_t itemsize;
    const char *format;
    alignas(16) char small_block[array_block_bytes];
};

// The owner's leading fields are shared with every module that holds records.
struct result_owner {
    zelkon_ops_owner head;
    PyObject *weakrefs;
    result_owner *next_ready;  // in a list of surplus ready owners (supply.hpp)
};

}  // namespace zelkon
