// The memory blocks that the kernels fill themselves (result vectors, argsort's working
// list): from the system allocator, which needs no interpreter lock; freed with std::free.
#pragma once

#include <cstddef>

namespace zelkon {

// Writing a fresh block faults its pages in one at a time; from this size on a block is
// aligned to whole 2 MiB pages and advised for transparent huge pages, which fault 512
// times fewer. Smaller blocks come from plain malloc, which mostly reuses memory that is
// already mapped.
constexpr std::size_t huge_page = std::size_t{1} << 21;
constexpr std::size_t huge_block_bytes = 2 * huge_page;

// A block of `bytes` bytes, uninitialised; null when memory runs out.
char *allocate_block(std::size_t bytes);

}  // namespace zelkon
