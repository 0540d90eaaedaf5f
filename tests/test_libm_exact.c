/* A stand-in for the system math library's pow, hypot and cabs, preloaded into a child
   process by test_libm_exact.py: its results round differently from the library's, so
   that the import's self-test must disagree and the kernels must return these bits.

   pow: the library's own, with the last bit of every finite nonzero square and cube
   cleared (half of them then differ). hypot and cabs: the same algorithm as the system
   library's, built with FMA (the kernel is one fused sum under the root).

   Built by the test with: gcc -std=c11 -shared -fPIC -O2 test_libm_exact.c -o ... -ldl -lm */
#define _GNU_SOURCE
#include <complex.h>
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

double pow(double x, double y)
{
    static double (*library_pow)(double, double);
    if (library_pow == NULL)
        library_pow = (double (*)(double, double))dlsym(RTLD_NEXT, "pow");
    double r = library_pow(x, y);
    if ((y == 2.0 || y == 3.0) && isfinite(r) && r != 0.0) {
        uint64_t bits;
        memcpy(&bits, &r, sizeof bits);
        bits &= ~(uint64_t)1;
        memcpy(&r, &bits, sizeof r);
    }
    return r;
}

static double kernel(double ax, double ay)
{
    double t1 = ay + ay, t2 = ax - ay;
    if (t1 >= ax)
        return sqrt(fma(t1, ax, t2 * t2));
    return sqrt(fma(ax, ax, ay * ay));
}

double hypot(double x, double y)
{
    if (isinf(x) || isinf(y))
        return INFINITY;
    if (isnan(x) || isnan(y))
        return x + y;
    double ax = fabs(x), ay = fabs(y);
    if (ax < ay) {
        double t = ax;
        ax = ay;
        ay = t;
    }
    if (ax > 0x1p511) {
        if (ay <= ax * 0x1p-54)
            return ax + ay;
        return kernel(ax * 0x1p-600, ay * 0x1p-600) / 0x1p-600;
    }
    if (ay < 0x1p-459) {
        if (ax >= ay / 0x1p-54)
            return ax + ay;
        return kernel(ax / 0x1p-600, ay / 0x1p-600) * 0x1p-600;
    }
    if (ay <= ax * 0x1p-54)
        return ax + ay;
    return kernel(ax, ay);
}

double cabs(double complex z) { return hypot(creal(z), cimag(z)); }
