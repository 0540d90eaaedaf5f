// The exact paths for the system math library's functions: the scalar level's loops, the
// choice of the paths for the process and its self-test, and the kernels' way to them.
#include "libm_exact.hpp"

#include "libm.hpp"
#include "simd/loops.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

// Read by `python -m zelkon.ops` through the shared object's symbol table.
extern "C" __attribute__((visibility("default"))) const char *zelkon_ops_libm_paths(void);

namespace zelkon::array_math {

// The scalar level's loops: the levels' own code over single-lane vectors, with Dekker's
// product for the exact errors. Compiled for the baseline target like everything outside
// simd/, so it runs on any machine the build runs on.
namespace single_lane {
constexpr std::size_t libm_bytes = sizeof(double);
using lane = double __attribute__((vector_size(libm_bytes)));
inline lane sqrt_lanes(lane v)
{
    v[0] = std::sqrt(v[0]);
    return v;
}
inline std::uint64_t sign_bits(lane v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u >> 63;
}
constexpr bool fused_products = false;
constexpr const simd::loops *far_moduli_below = nullptr;
#include "closeness.hpp"
#include "simd/libm_per_level.hpp"
}  // namespace single_lane

namespace exact {
namespace {

// Set once by choose_paths(), before any capsule is made.
struct paths {
    bool pow = false, hypot = false, csqrt = false;
    char line[160] = "";
};
paths in_use;

// The active level's loop, or the scalar level's.
template <class Loop>
Loop loop_of(Loop simd::loops::*field, Loop scalar)
{
    const Loop level = simd::loop(field);
    return level != nullptr ? level : scalar;
}

using power_sum_loop = double (*)(const char *xs, std::ptrdiff_t stride, std::size_t n, double res, double order);
using moduli_loop = void (*)(const char *zs, std::ptrdiff_t stride, double *out, std::size_t n, std::size_t view_n);

power_sum_loop power_loop(double order)
{
    if (!in_use.pow)
        return nullptr;
    if (order == 2.0)
        return loop_of(&simd::loops::power_sum_2, single_lane::power_sum_2);
    if (order == 3.0)
        return loop_of(&simd::loops::power_sum_3, single_lane::power_sum_3);
    return nullptr;
}

std::uint64_t bits_of(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// ---- The self-test ----------------------------------------------------------------------
//
// The tables come from tests/support/libm_models.py, which models the reproduced
// algorithms and the others known to run as the system library, and which the tests
// check these tables against. The pow inputs have candidates that the exact paths prove,
// lying just inside the band around the midpoints (0.48 to 0.4869 of the gap from the
// candidate near 1, 0.45 to 0.4565 far from 1): a pow less accurate than the proof
// assumes is likely to round one of them the other way. The hypot and csqrt inputs give
// other bits under glibc's hypot before 2.35, a build of it with FMA, and a correctly
// rounded one (and csqrt on those, or a correctly rounded csqrt) than under the
// reproduced algorithms, and cover their branches and scalings.

const double squares[] = {
    0x1.8eded1e65fbd0p+14, 0x1.1c57ad7b384a0p-10, 0x1.a237a2736ac7ap+6, 0x1.0cade229c9820p+8,
    0x1.b761909f27f5cp+15, 0x1.4d123b52870dcp+0, 0x1.49a05651b936bp+222, 0x1.088a6340c947ap+232,
    0x1.5cb9232dd3b82p+222, 0x1.f760daa19ecf4p+235, 0x1.d6fd2502e46d0p+245, 0x1.117984c96133ap+239,
    0x1.92b0109bbc34ep-465, 0x1.b5b59ffc8e286p-475, 0x1.055805cbaa5cep-453, 0x1.154458bc9f38ap-471,
    0x1.2629eb4304d9ep-478, 0x1.8425ef2d23a47p-454,
};

const double cubes[] = {
    0x1.daa295e9c8bd6p+6, 0x1.51d99f1718148p-16, 0x1.fe7286cd35dfcp-1, 0x1.5c46a18e6f051p+11,
    0x1.0f46146407e80p-19, 0x1.f3d8486d4f1cfp-16, 0x1.7de3283273c86p+151, 0x1.68a7194d1ad31p+160,
    0x1.fa8e8d12053b6p+150, 0x1.dbf245dd62412p+162, 0x1.c4458338ed99cp+158, 0x1.5ccf987d2e700p+156,
    0x1.09c5667107c8ap-304, 0x1.409d9d0e2d598p-300, 0x1.28319ce68d438p-302, 0x1.171b346bbe1fbp-317,
    0x1.7196bbf68d1bfp-301, 0x1.4ec05468d5188p-319,
};

const complex_t hypot_inputs[] = {
    {0x1.12628f80b26aap+0, 0x1.5c225b4c70d3bp+0}, {0x1.bf6ee40014078p+0, 0x1.4351c853a73efp-1},
    {0x1.47685e8871762p+0, 0x1.82a689af07068p+0}, {0x1.7d5a5916e995ep-1, 0x1.976159be34ddep+0},
    {0x1.b782cacc1a777p+700, 0x1.435f763d2d580p+699}, {0x1.646af6fb12b7cp+700, 0x1.66df01f0f55e6p+699},
    {0x1.7713b24464372p-700, 0x1.67f4c1f22a62ap-701}, {0x1.f65a859872925p-700, 0x1.4311a46c76fd2p-701},
    {0x1.8cceb773921a5p+0, 0x1.1033d515c1d0fp-1}, {0x1.39908fb768cfep+0, 0x1.b949558fdad98p+0},
    {0x1.98b908431faa7p+0, 0x1.10930b6e6fd89p+0}, {0x1.22169342c4790p-1, 0x1.990de5d80e164p+0},
    {0x1.a49d0a99e8a58p+700, 0x1.84dc82838976ep+699}, {0x1.72c7da7e3e3bep+700, 0x1.9a2ea5af62bacp+699},
    {0x1.ce3547b9133e8p-700, 0x1.42895cd8b77c0p-701}, {0x1.c51307066adfep-700, 0x1.ba2f02fc8b0f9p-701},
    {0x1.0bbb26ac80b5ep+0, 0x1.ae478a5e2657ap+0}, {0x1.1e8791b75b064p+0, 0x1.f1902e8758b16p-1},
    {0x1.89374006b2722p+0, 0x1.b4b0ae325f29ap-1}, {0x1.f470ae1f026ebp+0, 0x1.c6a8935a31905p+0},
    {0x1.fa5fcde17fa98p+700, 0x1.b4e854ca1ef39p+699}, {0x1.acbbe163851fap+700, 0x1.8815524ff4701p+699},
    {0x1.0e74ee0a3e2d6p-700, 0x1.f4cef033f25aep-701}, {0x1.e4516939b6574p-700, 0x1.32d5cefc68ec2p-701},
    {0x1.0000000000000p+511, 0x1.0000000000000p+510}, {0x1.0000000000001p+511, 0x1.0000000000000p+510},
    {0x1.0000000000000p+511, 0x1.0000000000000p+457}, {0x1.0000000000001p+511, 0x1.8000000000000p+457},
    {0x1.0000000000000p-458, 0x1.0000000000000p-459}, {0x1.0000000000000p-458, 0x1.fffffffffffffp-460},
    {0x1.0000000000000p+0, 0x1.0000000000000p-54}, {0x1.0000000000000p+0, 0x1.0000000000001p-54},
    {0x1.8000000000000p+0, 0x1.0000000000000p-54}, {0x1.0000000000000p-405, 0x1.fffffffffffffp-460},
    {0x1.0000000000000p-406, 0x1.0000000000000p-460}, {0x1.8000000000000p+1, 0x1.0000000000000p+2},
    {0x1.0000000000000p+0, 0x1.0000000000000p+0}, {0x1.0000000000000p+0, 0x1.279a74590331dp-1},
    {0x1.0000000000000p+0, 0x1.279a74590331cp-1}, {0x0.0p+0, 0x0.0p+0},
    {0x1.0000000000000p+0, 0x0.0p+0}, {0x1.0000000000000p-1022, 0x0.0000000000001p-1022},
};

const complex_t csqrt_inputs[] = {
    {0x1.a65120e334848p+0, 0x1.3bf7b1a129f52p+0}, {0x1.8cf277abd1c3ap-1, 0x1.38041e472b66cp+0},
    {-0x1.1a9ed47c20316p+0, -0x1.3933922693920p+0}, {-0x1.28f4429a76ce0p+0, -0x1.dcb6b0448e2f4p+0},
    {0x1.0adc7ac101378p+700, 0x1.daf9a06d5417fp+699}, {0x1.06ba33b1fcb50p+700, 0x1.f70326cab93f8p+699},
    {0x1.863d4b5ed5c8bp+0, 0x1.aba4e8b4ba6f2p-1}, {0x1.c4420083850e8p-1, 0x1.b3d1889b84620p-1},
    {-0x1.0c8763a2279edp+0, 0x1.0242b4e1259c0p-1}, {-0x1.8de5eb995dc7fp-1, 0x1.9052ad10ded00p-5},
    {0x1.6ff36a1c1a4ccp+700, 0x1.8cdd3112947a7p+699}, {0x1.e484d3cbfda56p+700, 0x1.14a669511bebfp+699},
    {0x1.a37f1054888cdp+0, 0x1.8b4d8ca8317c7p+0}, {0x1.181a07b32d79ap+0, 0x1.b07bd80c84cd6p-1},
    {-0x1.4c070747222fep-1, -0x1.1fe20cd8702e8p-1}, {-0x1.138a30a38ded6p+0, -0x1.5a081615b9b88p-2},
    {0x1.7a43748754a38p+700, 0x1.3b49313fe8150p+699}, {0x1.de2c3c9ca7f7ep+700, 0x1.771e085930d36p+699},
    {0x1.0000000000000p+2, 0x0.0p+0}, {-0x1.0000000000000p+2, -0x0.0p+0},
    {0x1.0000000000000p+1, -0x0.0p+0}, {-0x0.0p+0, 0x0.0p+0},
    {0x0.0p+0, 0x1.8000000000000p+1}, {0x0.0p+0, -0x0.0000000000002p-1022},
    {0x1.8000000000000p+1, 0x1.0000000000000p+2}, {-0x1.8000000000000p+1, 0x1.0000000000000p+2},
    {-0x1.8000000000000p+1, -0x1.0000000000000p+2}, {0x1.0000000000000p+0, 0x1.56e1fc2f8f359p-997},
    {-0x1.0000000000000p+0, 0x1.56e1fc2f8f359p-997}, {0x1.fffffffffffffp+1023, 0x1.0000000000000p+0},
    {-0x1.fffffffffffffp+1023, 0x1.0000000000000p-1}, {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023},
    {0x1.1ccf385ebc8a0p+1023, -0x1.8000000000000p+1}, {0x1.0000000000000p-1022, 0x1.1ccf385ebc8a0p+1023},
    {0x0.0000000004000p-1022, 0x0.0000001000000p-1022}, {-0x0.0000000000010p-1022, 0x0.8000000000000p-1022},
    {0x0.0000000000001p-1022, -0x0.0000000000001p-1022},
};

// The library's functions must see inputs the compiler cannot: it folds pow(x, 2.0) into
// x * x, and the calls of constant inputs into correctly rounded constants.
volatile double orders[] = {2.0, 3.0};

double opaque(double x)
{
    volatile double hidden = x;
    return hidden;
}
complex_t opaque(complex_t z) { return {opaque(z.real), opaque(z.imag)}; }

// Whether `sum` of each element x of the table alone gives the library's pow(x, order).
bool terms_agree(power_sum_loop sum, const double *table, std::size_t count, double order)
{
    for (std::size_t i = 0; i < count; ++i)
        if (bits_of(sum(reinterpret_cast<const char *>(table + i), sizeof(double), 1, 0.0, order)) !=
            bits_of(std::pow(opaque(table[i]), order)))
            return false;
    return true;
}

bool pow_agrees()
{
    return terms_agree(loop_of(&simd::loops::power_sum_2, single_lane::power_sum_2), squares, std::size(squares),
                       orders[0]) &&
           terms_agree(loop_of(&simd::loops::power_sum_3, single_lane::power_sum_3), cubes, std::size(cubes),
                       orders[1]);
}

bool hypot_agrees()
{
    constexpr std::size_t count = std::size(hypot_inputs);
    double got[count];
    loop_of(&simd::loops::cabs, single_lane::cabs)(reinterpret_cast<const char *>(hypot_inputs), sizeof(complex_t),
                                                   got, count, count);
    for (std::size_t i = 0; i < count; ++i)
        if (bits_of(got[i]) != bits_of(libm_cabs(opaque(hypot_inputs[i]))))
            return false;
    return true;
}

bool csqrt_agrees()
{
    constexpr std::size_t count = std::size(csqrt_inputs);
    complex_t got[count];
    loop_of(&simd::loops::csqrt, single_lane::csqrt)(reinterpret_cast<const char *>(csqrt_inputs), sizeof(complex_t),
                                                     reinterpret_cast<double *>(got), count);
    for (std::size_t i = 0; i < count; ++i) {
        const complex_t want = libm_csqrt(opaque(csqrt_inputs[i]));
        if (bits_of(got[i].real) != bits_of(want.real) || bits_of(got[i].imag) != bits_of(want.imag))
            return false;
    }
    return true;
}

const char *state(bool exact) { return exact ? "exact" : "called"; }

}  // namespace

bool choose_paths()
{
    in_use = paths{};
    const char *setting = std::getenv("ZELKON_OPS_LIBM");
    if (setting != nullptr && std::strcmp(setting, "call") == 0) {
        std::snprintf(in_use.line, sizeof in_use.line, "pow called, hypot called, csqrt called (ZELKON_OPS_LIBM=call)");
        return true;
    }
    if (setting != nullptr && *setting != '\0' && std::strcmp(setting, "auto") != 0) {
        PyErr_Format(PyExc_ImportError, "ZELKON_OPS_LIBM is '%.50s'; expected auto or call", setting);
        return false;
    }
    const bool pow_ok = pow_agrees(), hypot_ok = hypot_agrees(), csqrt_ok = csqrt_agrees();
    in_use.pow = pow_ok;
    in_use.hypot = hypot_ok;
    in_use.csqrt = hypot_ok && csqrt_ok;  // built on the hypot path
    char disagreed[64] = "";
    for (const auto &[ok, name] : {std::pair{pow_ok, "pow"}, std::pair{hypot_ok, "hypot"}, std::pair{csqrt_ok, "csqrt"}})
        if (!ok)
            std::snprintf(disagreed + std::strlen(disagreed), sizeof disagreed - std::strlen(disagreed), "%s%s",
                          *disagreed != '\0' ? ", " : "", name);
    std::snprintf(in_use.line, sizeof in_use.line, "pow %s, hypot %s, csqrt %s%s%s%s", state(in_use.pow),
                  state(in_use.hypot), state(in_use.csqrt), *disagreed != '\0' ? " (the self-test disagreed: " : "",
                  disagreed, *disagreed != '\0' ? ")" : "");
    return true;
}

const char *paths_in_use() { return in_use.line; }

template <>
bool power_sum<double>(view xs, double order, double &res)
{
    const power_sum_loop sum = power_loop(order);
    if (sum == nullptr)
        return false;
    // In one call, strided or not: its terms run ahead of its additions all the way
    // (libm_per_level.hpp).
    const strided<double> x(xs);
    res = sum(x.data, x.stride, x.size(), 0.0, order);
    return true;
}

// The terms are pow(cabs(z), order): the moduli of a chunk, then their power sum.
template <>
bool power_sum<complex_t>(view xs, double order, double &res)
{
    const power_sum_loop sum = power_loop(order);
    if (sum == nullptr)
        return false;
    const moduli_loop moduli_of = in_use.hypot ? loop_of(&simd::loops::cabs, single_lane::cabs) : nullptr;
    const strided<complex_t> x(xs);
    double total = 0.0, moduli[chunk];
    for (std::size_t i = 0; i < x.size(); i += chunk) {
        const std::size_t count = x.size() - i < chunk ? x.size() - i : chunk;
        if (moduli_of != nullptr)
            moduli_of(x.address(i), x.stride, moduli, count, x.size() - i);
        else
            for (std::size_t k = 0; k < count; ++k)
                moduli[k] = libm_cabs(x[i + k]);
        total = sum(reinterpret_cast<const char *>(moduli), sizeof(double), count, total, order);
    }
    res = total;
    return true;
}

bool moduli(const strided<complex_t> &x, double *out)
{
    if (!in_use.hypot)
        return false;
    loop_of(&simd::loops::cabs, single_lane::cabs)(x.data, x.stride, out, x.size(), x.size());
    return true;
}

bool roots(const strided<complex_t> &x, complex_t *out)
{
    if (!in_use.csqrt)
        return false;
    loop_of(&simd::loops::csqrt, single_lane::csqrt)(x.data, x.stride, reinterpret_cast<double *>(out), x.size());
    return true;
}

}  // namespace exact
}  // namespace zelkon::array_math

const char *zelkon_ops_libm_paths(void) { return zelkon::array_math::exact::paths_in_use(); }
