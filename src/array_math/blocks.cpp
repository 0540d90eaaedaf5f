#include "blocks.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace zelkon {

char *allocate_block(std::size_t bytes)
{
    if (bytes < huge_block_bytes)
        return static_cast<char *>(std::malloc(bytes));
    void *block = nullptr;
    if (posix_memalign(&block, huge_page, bytes) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // Advice only: where huge pages are off or used up, the block keeps small pages.
    madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<char *>(block);
}

}  // namespace zelkon
