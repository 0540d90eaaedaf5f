/* Whether the upper halves of the vector registers are in use: the state a vector loop
   leaves when it returns without clearing them. Code of the plain x86-64 instruction set
   that runs after it (the interpreter, a caller's own loops, the math library) then pays
   for every 128-bit instruction: on a Zen 5, SSE2 loops ran three times as slow. */
#include <cpuid.h>
#include <immintrin.h>

static unsigned xgetbv(unsigned which)
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(which));
    (void)hi;
    return lo;
}

/* 1 where XGETBV reads the state components in use (CPUID leaf 13, subleaf 1, EAX bit 2)
   and the system has the vector state on (XCR0 bits 1 and 2), else 0. */
int upper_state_known(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX) || __get_cpuid_max(0, 0) < 13)
        return 0;
    __cpuid_count(13, 1, a, b, c, d);
    return ((a >> 2) & 1) && (xgetbv(0) & 6) == 6;
}

/* Bit 2 of the components in use: the upper halves of ymm0-15 may hold something other
   than zeros. */
int upper_in_use(void) { return (xgetbv(1) >> 2) & 1; }

__attribute__((target("avx"))) void clear_upper(void) { _mm256_zeroupper(); }

/* Leaves the upper halves in use, for the check of the check. ymm15 is the caller's to
   lose, and is left out of the clobbers, or the compiler would clear the halves again. */
__attribute__((target("avx"))) void dirty_upper(void) { __asm__ volatile("vpcmpeqd %ymm15, %ymm15, %ymm15"); }
