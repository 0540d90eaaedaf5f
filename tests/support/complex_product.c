/* The C product of two complex numbers, with its recovery of infinities: an oracle
 * written apart from the kernels, for the tests to hold the complex products to. */
#include <complex.h>

void complex_product(double a, double b, double c, double d, double *out)
{
    /* CMPLX, not a + b * I: b * I is NaN + inf i for an infinite b. */
    double complex product = CMPLX(a, b) * CMPLX(c, d);
    out[0] = creal(product);
    out[1] = cimag(product);
}
