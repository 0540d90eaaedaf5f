/* A preloaded allocator shim that fails allocations of the package's own code only.

   It stands in for malloc, calloc, realloc, the aligned allocations and operator new, and
   passes every call on to the C library. A call whose return address lies in one of the
   package's shared objects (a path containing "/zelkon/ops/") is counted, and the one
   numbered by failmalloc_arm(point) (from 0) fails: null from the C functions and the
   nothrow operator new, std::bad_alloc from the throwing operator new. Calls made by the
   C++ runtime on the package's behalf are not counted again.

     failmalloc_arm(point)   point >= 0: fail that call; -1: count only; -2: off (the
                             count stays)
     failmalloc_count()      package calls counted since the last arm

   Built by the tests with: gcc -shared -fPIC -O2 failmalloc.c -o libfailmalloc.so -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

struct range {
    uintptr_t low, high;
};

static struct range ranges[16];
static int range_count;
static long counted, failing_at = -2;

static int add_range(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "/zelkon/ops/") == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && range_count < 16; ++i) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type == PT_LOAD && (segment->p_flags & PF_X)) {
            ranges[range_count].low = info->dlpi_addr + segment->p_vaddr;
            ranges[range_count].high = ranges[range_count].low + segment->p_memsz;
            ++range_count;
        }
    }
    return 0;
}

/* Finds the package's code again: call it after the modules are loaded. */
void failmalloc_arm(long point)
{
    if (point == -2) {  /* off, keeping the count */
        __atomic_store_n(&failing_at, point, __ATOMIC_SEQ_CST);
        return;
    }
    range_count = 0;
    dl_iterate_phdr(add_range, NULL);
    __atomic_store_n(&counted, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&failing_at, point, __ATOMIC_SEQ_CST);
}

long failmalloc_count(void) { return __atomic_load_n(&counted, __ATOMIC_SEQ_CST); }

static int fails(const void *caller)
{
    if (__atomic_load_n(&failing_at, __ATOMIC_RELAXED) == -2)
        return 0;
    const uintptr_t address = (uintptr_t)caller;
    for (int i = 0; i < range_count; ++i)
        if (address >= ranges[i].low && address < ranges[i].high)
            return __atomic_fetch_add(&counted, 1, __ATOMIC_SEQ_CST) == failing_at;
    return 0;
}

#define CALLER __builtin_return_address(0)

void *malloc(size_t size) { return fails(CALLER) ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return fails(CALLER) ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return fails(CALLER) ? NULL : __libc_realloc(block, size); }

void *aligned_alloc(size_t alignment, size_t size) { return fails(CALLER) ? NULL : __libc_memalign(alignment, size); }

void *memalign(size_t alignment, size_t size) { return fails(CALLER) ? NULL : __libc_memalign(alignment, size); }

int posix_memalign(void **place, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (fails(CALLER))
        return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (block == NULL)
        return ENOMEM;
    *place = block;
    return 0;
}

/* operator new and new[], plain, nothrow, aligned and aligned nothrow. A failing throwing
   form asks the real one for more than can exist, so that it throws as it would. */
typedef void *(*new_fn)(size_t);
typedef void *(*new_nothrow_fn)(size_t, const void *);
typedef void *(*new_aligned_fn)(size_t, size_t);
typedef void *(*new_aligned_nothrow_fn)(size_t, size_t, const void *);

/* The C++ runtime's own definition: it is loaded with the modules, not as a global. */
static void *next(const char *symbol)
{
    void *runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (runtime == NULL)
        runtime = dlopen("libstdc++.so.6", RTLD_NOW);
    return runtime != NULL ? dlsym(runtime, symbol) : NULL;
}

#define NEW(symbol)                                                                \
    void *symbol(size_t size)                                                      \
    {                                                                              \
        static new_fn real;                                                        \
        if (real == NULL)                                                          \
            real = (new_fn)next(#symbol);                                          \
        return real(fails(CALLER) ? SIZE_MAX : size);                              \
    }
#define NEW_NOTHROW(symbol)                                                        \
    void *symbol(size_t size, const void *tag)                                     \
    {                                                                              \
        static new_nothrow_fn real;                                                \
        if (real == NULL)                                                          \
            real = (new_nothrow_fn)next(#symbol);                                  \
        return fails(CALLER) ? NULL : real(size, tag);                             \
    }
#define NEW_ALIGNED(symbol)                                                        \
    void *symbol(size_t size, size_t alignment)                                    \
    {                                                                              \
        static new_aligned_fn real;                                                \
        if (real == NULL)                                                          \
            real = (new_aligned_fn)next(#symbol);                                  \
        return real(fails(CALLER) ? SIZE_MAX : size, alignment);                   \
    }
#define NEW_ALIGNED_NOTHROW(symbol)                                                \
    void *symbol(size_t size, size_t alignment, const void *tag)                   \
    {                                                                              \
        static new_aligned_nothrow_fn real;                                        \
        if (real == NULL)                                                          \
            real = (new_aligned_nothrow_fn)next(#symbol);                          \
        return fails(CALLER) ? NULL : real(size, alignment, tag);                  \
    }

NEW(_Znwm)
NEW(_Znam)
NEW_NOTHROW(_ZnwmRKSt9nothrow_t)
NEW_NOTHROW(_ZnamRKSt9nothrow_t)
NEW_ALIGNED(_ZnwmSt11align_val_t)
NEW_ALIGNED(_ZnamSt11align_val_t)
NEW_ALIGNED_NOTHROW(_ZnwmSt11align_val_tRKSt9nothrow_t)
NEW_ALIGNED_NOTHROW(_ZnamSt11align_val_tRKSt9nothrow_t)
