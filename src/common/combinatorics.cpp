// factorial and binomial_coef: global C++ functions in the dynamic symbol table of both
// modules, outside the export tables.

#define ZELKON_GLOBAL __attribute__((visibility("default")))

// 1 * 2 * ... * n in ascending order, wrapping modulo 2^64; 0 from n = 66 on.
ZELKON_GLOBAL unsigned long factorial(unsigned int n)
{
    // From 66 on the product holds at least 64 factors of two; stopping there also keeps
    // the loop short for any n.
    if (n >= 66)
        return 0;
    unsigned long product = 1;
    for (unsigned int i = 2; i <= n; ++i)
        product *= i;
    return product;
}

// n (n - 1) ... (n - m + 1) / m! with m = min(k, n - k), all wrapping modulo 2^64, so
// exact while the product stays below 2^64 (m <= 20 at best).
//
// Where that quotient has no meaning the function still returns a defined value and
// never traps: k > n gives 0 (there are no such subsets), and so does m > 65, where m!
// is 0 modulo 2^64 and the division would trap.
ZELKON_GLOBAL unsigned long binomial_coef(unsigned long n, unsigned long k)
{
    if (k > n)
        return 0;
    const unsigned long m = k > (n >> 1) ? n - k : k;
    if (m > 65)
        return 0;
    unsigned long bin_coef = 1;
    for (unsigned long i = 0; i < m; ++i)
        bin_coef *= n - i;
    return bin_coef / factorial(static_cast<unsigned int>(m));
}
