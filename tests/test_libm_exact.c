/* Stand-ins for the system math library, preloaded into a child process by
   test_libm_exact.py, whose results round differently from the library's where the import's
   self-test must see it, or where it cannot.

   By default, pow, hypot and cabs, so that the self-test must disagree and the kernels must
   return these bits. pow: the library's own, with the last bit of every finite nonzero
   square and cube cleared (half of them then differ). hypot and cabs: the same algorithm
   as the system library's, built with FMA (the kernel is one fused sum under the root).

   -DIMAGINARY_CSQRT: csqrt alone, the library's with the last bit of the imaginary part
   flipped where the input's real part has its last bit set: rows that differ in one part
   only, some of the self-test's among them.

   -DPOW_OF_THREE: pow alone, the library's but for pow(3, 2), one ulp up: an input off the
   self-test's rows, which only a process that calls the library sees.

   Built by the test with: gcc -std=c11 -shared -fPIC -O2 [-D...] test_libm_exact.c -o ... -ldl -lm */
#define _GNU_SOURCE
#include <complex.h>
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(IMAGINARY_CSQRT)

double complex csqrt(double complex z)
{
    static double complex (*library_csqrt)(double complex);
    if (library_csqrt == NULL)
        library_csqrt = (double complex (*)(double complex))dlsym(RTLD_NEXT, "csqrt");
    double complex r = library_csqrt(z);
    double re = creal(z), im = cimag(r);
    uint64_t bits;
    memcpy(&bits, &re, sizeof bits);
    if ((bits & 1) != 0 && isfinite(im) && im != 0.0) {
        memcpy(&bits, &im, sizeof bits);
        bits ^= 1;
        memcpy(&im, &bits, sizeof im);
        r = CMPLX(creal(r), im);
    }
    return r;
}

#elif defined(POW_OF_THREE)

double pow(double x, double y)
{
    static double (*library_pow)(double, double);
    if (library_pow == NULL)
        library_pow = (double (*)(double, double))dlsym(RTLD_NEXT, "pow");
    if (x == 3.0 && y == 2.0)
        return nextafter(9.0, INFINITY);
    return library_pow(x, y);
}

#else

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

#endif
