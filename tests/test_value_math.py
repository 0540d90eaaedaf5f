"""value_math: the closeness rule of isclose and cisclose, and the integer helpers
factorial and binomial_coef that both shared objects make visible as global functions.
"""
import ctypes
import inspect
import math
import random
import shutil
import struct
import subprocess
import textwrap

import pytest

import zelkon.ops.array_math as array_math
import zelkon.ops.value_math as value_math
from support import fresh
from support.bindings import Complex, Tolerances

INF, NAN = float("inf"), float("nan")


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def to_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def next_up(x):
    """The next double towards +inf, for positive finite x."""
    return from_bits(to_bits(x) + 1)


def next_down(x):
    return from_bits(to_bits(x) - 1)


NEG_NAN = from_bits(0xFFF8000000000000)


def record(rtol, atol, n=2):
    return ctypes.pointer(Tolerances(n, rtol, atol))


def isclose(ops, a, b, tolerances=None):
    return ops.isclose(a, b, tolerances)


def cisclose(ops, a, b, tolerances=None):
    return ops.cisclose(Complex(a.real, a.imag), Complex(b.real, b.imag), tolerances)


# ---- The optional-argument record ---------------------------------------------------------

# Probes (a, b, expected) that tell the tolerances apart.
DEFAULT_PROBES = [(0.0, 1e-8, 1), (0.0, 2e-8, 0), (100000.0, 100001.000005, 1),
                  (100001.000005, 100000.0, 0), (1.0, 2.0, 0)]

# The record fields rtol = 0.5 and atol = 100 would change every default probe if read.
RECORD_CASES = {
    "null record": (None, DEFAULT_PROBES),
    "count 0": (record(0.5, 100.0, n=0), DEFAULT_PROBES),
    "negative count": (record(0.5, 100.0, n=-1), DEFAULT_PROBES),
    "most negative count": (record(0.5, 100.0, n=-2 ** 31), DEFAULT_PROBES),
    # atol is not read: a huge one would make every finite pair close.
    "count 1 reads rtol only": (record(0.5, 1e300, n=1), [(1.0, 2.0, 1), (2.0, 1.0, 0), (0.0, 2e-8, 1),
                                                          (0.0, 1e-7, 0)]),
    "count 2 reads both": (record(0.5, 0.0), [(1.0, 2.0, 1), (2.0, 1.0, 0), (0.0, 1e-8, 0)]),
    "count 3 reads both": (record(0.5, 100.0, n=3), [(1.0, 2.0, 1), (2.0, 1.0, 1), (0.0, 200.0, 1),
                                                     (0.0, 201.0, 0)]),
}


@pytest.mark.parametrize("case", sorted(RECORD_CASES))
def test_record_count_selects_the_tolerances(ops, case):
    tolerances, probes = RECORD_CASES[case]
    for a, b, expected in probes:
        assert isclose(ops, a, b, tolerances) == expected, (a, b)
        # Both parts of cisclose resolve the same tolerances from their record.
        assert cisclose(ops, complex(a, a), complex(b, b), tolerances) == expected, (a, b)


# ---- The rule, case by case ---------------------------------------------------------------

# group: [(a, b, tolerances or None for the defaults, expected)]
ISCLOSE_CASES = {
    "identical": [(1.0, 1.0, None, 1), (-3.5, -3.5, None, 1), (1e308, 1e308, None, 1),
                  (5e-324, 5e-324, None, 1), (1.0, 1.0, record(0.0, 0.0), 1)],
    "near zero": [(0.0, -0.0, None, 1), (0.0, 1e-8, None, 1), (0.0, 2e-8, None, 0),
                  (1e-8, 0.0, None, 1), (-1e-8, 0.0, None, 1), (next_up(1e-8), 0.0, None, 0)],
    # The tolerance scales with the second argument only.
    "asymmetric": [(100000.0, 100001.000005, None, 1), (100001.000005, 100000.0, None, 0),
                   (1.0, 2.0, record(0.5, 0.0), 1), (2.0, 1.0, record(0.5, 0.0), 0),
                   (-1.0, -2.0, record(0.5, 0.0), 1), (-2.0, -1.0, record(0.5, 0.0), 0)],
    # |a - b| equal to atol + rtol * |b| is close; one ulp of the difference further is not.
    "boundary": [(3.25, 2.0, record(0.5, 0.25), 1), (next_up(3.25), 2.0, record(0.5, 0.25), 0),
                 (0.75, 2.0, record(0.5, 0.25), 1), (next_down(next_down(0.75)), 2.0, record(0.5, 0.25), 0),
                 (-3.25, -2.0, record(0.5, 0.25), 1), (1.25, 1.0, record(0.0, 0.25), 1),
                 (next_up(1.25), 1.0, record(0.0, 0.25), 0), (next_up(1.0), 1.0, record(0.0, 0.0), 0)],
    # Any two infinities are close whatever their signs; an infinity and a finite value
    # never are, even under an infinite tolerance.
    "infinities": [(INF, INF, None, 1), (-INF, INF, None, 1), (INF, -INF, None, 1), (-INF, -INF, None, 1),
                   (1.0, INF, None, 0), (INF, 1.0, None, 0), (1e308, INF, None, 0), (-INF, -1e308, None, 0),
                   (1.0, INF, record(INF, INF), 0), (INF, 1.0, record(INF, INF), 0),
                   (INF, -INF, record(0.0, 0.0), 1)],
    "nan": [(NAN, NAN, None, 0), (NAN, INF, None, 0), (INF, NAN, None, 0), (NAN, 1.0, None, 0),
            (1.0, NAN, None, 0), (NEG_NAN, NEG_NAN, None, 0), (NAN, 1.0, record(INF, INF), 0),
            (1.0, NAN, record(INF, INF), 0)],
    # Tolerances are used as given: negative or NaN ones make even equal values not close.
    "unchecked tolerances": [(1.0, 1.0, record(-1.0, 0.0), 0), (1.0, 1.0, record(0.0, -1e-300), 0),
                             (1.0, 1.0, record(0.0, NAN), 0), (1.0, 1.0, record(NAN, 0.0), 0),
                             (1.0, 3.0, record(-1.0, 5.0), 1), (-1e308, 1e308, record(0.0, INF), 1)],
}


@pytest.mark.parametrize("group", sorted(ISCLOSE_CASES))
def test_isclose(ops, group):
    for a, b, tolerances, expected in ISCLOSE_CASES[group]:
        assert isclose(ops, a, b, tolerances) == expected, (a, b)


# Part by part: each part of a against the same part of b, with that part's own scale.
CISCLOSE_CASES = {
    "modulus plays no part": [(1e6 + 0j, 1e6 + 1j, None, 0), (complex(0, 1e6), complex(1, 1e6), None, 0),
                              (complex(2, 1e6), complex(2, 1e6 + 1), None, 1)],
    "asymmetric in each part": [(1 + 0j, 2 + 0j, record(0.5, 0.0), 1), (2 + 0j, 1 + 0j, record(0.5, 0.0), 0),
                                (1j, 2j, record(0.5, 0.0), 1), (2j, 1j, record(0.5, 0.0), 0)],
    "infinities and nan": [(complex(INF, 0), complex(-INF, 0), None, 1), (complex(1, NAN), complex(1, NAN), None, 0),
                           (complex(NAN, 1), complex(NAN, 1), None, 0),
                           (complex(INF, -INF), complex(-INF, INF), None, 1)],
    "one part off": [(1 + 2j, 1 + 3j, None, 0), (2 + 1j, 3 + 1j, None, 0)],
}


@pytest.mark.parametrize("group", sorted(CISCLOSE_CASES))
def test_cisclose(ops, group):
    for a, b, tolerances, expected in CISCLOSE_CASES[group]:
        assert cisclose(ops, a, b, tolerances) == expected, (a, b)


# ---- The grid of IEEE classes --------------------------------------------------------------

CLASSES = [("+0", 0.0), ("-0", -0.0), ("+sub", 1e-310), ("-sub", -1e-310), ("+norm", 1.5), ("-norm", -1.5),
           ("+inf", INF), ("-inf", -INF), ("+nan", NAN), ("-nan", NEG_NAN)]

# isclose(row, column) for the classes above, in the same order.
GRIDS = {
    "defaults": (None, [
        "1111000000",
        "1111000000",
        "1111000000",
        "1111000000",
        "0000100000",
        "0000010000",
        "0000001100",
        "0000001100",
        "0000000000",
        "0000000000",
    ]),
    "zero tolerance": (record(0.0, 0.0), [
        "1100000000",
        "1100000000",
        "0010000000",
        "0001000000",
        "0000100000",
        "0000010000",
        "0000001100",
        "0000001100",
        "0000000000",
        "0000000000",
    ]),
    "infinite atol": (record(0.0, INF), [
        "1111110000",
        "1111110000",
        "1111110000",
        "1111110000",
        "1111110000",
        "1111110000",
        "0000001100",
        "0000001100",
        "0000000000",
        "0000000000",
    ]),
}


@pytest.mark.parametrize("grid", sorted(GRIDS))
def test_isclose_over_ieee_classes(ops, grid):
    tolerances, rows = GRIDS[grid]
    found = ["".join(str(isclose(ops, a, b, tolerances)) for _, b in CLASSES) for _, a in CLASSES]
    assert found == rows


@pytest.mark.parametrize("grid", sorted(GRIDS))
def test_cisclose_is_isclose_on_each_part(ops, grid):
    tolerances = GRIDS[grid][0]
    values = [v for _, v in CLASSES]
    pairs = [(a, b) for a in values for b in values]
    part = {(to_bits(a), to_bits(b)): isclose(ops, a, b, tolerances) for a, b in pairs}
    for ar, br in pairs:
        for ai, bi in pairs:
            expected = part[to_bits(ar), to_bits(br)] & part[to_bits(ai), to_bits(bi)]
            found = ops.cisclose(Complex(ar, ai), Complex(br, bi), tolerances)
            assert found == expected, (ar, ai, br, bi)


# ---- Differential check near the boundary --------------------------------------------------

def isclose_reference(a, b, rtol, atol):
    if math.isinf(b):
        return int(math.isinf(a))
    if math.isinf(a):
        return 0
    # Python floats are doubles: one rounding per operation, no fused multiply-add.
    return int(abs(a - b) <= atol + rtol * abs(b))


def boundary_cases(count, seed=20240611):
    """Pairs whose difference sits within a few ulps of atol + rtol * |b|, where a
    fused multiply-add or a reordered sum would decide differently."""
    rng = random.Random(seed)
    for _ in range(count):
        b = rng.choice([-1, 1]) * rng.uniform(0.5, 2.0) * 10.0 ** rng.randint(-12, 12)
        rtol = rng.choice([0.0, 1e-5, 0.1, 0.3, rng.uniform(0.0, 1.0)])
        atol = rng.choice([0.0, 1e-8, rng.uniform(0.0, 1.0) * 10.0 ** rng.randint(-12, 3)])
        tol = atol + rtol * abs(b)
        a = b + rng.choice([-1, 1]) * tol
        for _ in range(rng.randint(0, 3)):
            a = from_bits(to_bits(a) + rng.choice([-1, 1])) if a != 0 else a
        yield a, b, rtol, atol


def test_isclose_matches_the_reference_near_the_boundary(ops):
    mismatches = []
    for a, b, rtol, atol in boundary_cases(4000):
        expected = isclose_reference(a, b, rtol, atol)
        tolerances = record(rtol, atol)
        if isclose(ops, a, b, tolerances) != expected:
            mismatches.append(("isclose", a, b, rtol, atol))
        if cisclose(ops, complex(a, 1.0), complex(b, 1.0), tolerances) != expected:
            mismatches.append(("cisclose real", a, b, rtol, atol))
        if cisclose(ops, complex(1.0, a), complex(1.0, b), tolerances) != expected:
            mismatches.append(("cisclose imag", a, b, rtol, atol))
    assert mismatches == []


# ---- factorial and binomial_coef -----------------------------------------------------------

MOD = 2 ** 64
LIBRARIES = {"value_math": value_math.__file__, "array_math": array_math.__file__}
HELPERS = {"factorial(unsigned int)", "binomial_coef(unsigned long, unsigned long)"}
# Symbols that the linker itself defines in some toolchains.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_only_the_entry_point_and_the_helpers_are_global(name):
    output = subprocess.check_output(["nm", "-D", "-C", "--defined-only", LIBRARIES[name]],
                                     universal_newlines=True)
    # Strong global definitions only: a weak one is an instantiation of a library template.
    symbols = {fields[2] for fields in (line.split(None, 2) for line in output.splitlines())
               if len(fields) == 3 and fields[1] in "TDBR"}
    # array_math also names its instruction-set level and the math library's paths it
    # takes, for `python -m zelkon.ops`.
    own = {"zelkon_ops_cpu_level", "zelkon_ops_libm_paths"} if name == "array_math" else set()
    assert symbols - LINKER_SYMBOLS == HELPERS | own | {"PyInit_" + name}
    # Reached by symbol only, never through an export table.
    for module in (value_math, array_math):
        assert not {"factorial", "binomial_coef"} & set(module.__pyx_capi__)


def load_helpers(path):
    """factorial and binomial_coef of one shared object, by their mangled names."""
    library = ctypes.CDLL(path)
    factorial = library._Z9factorialj
    factorial.restype, factorial.argtypes = ctypes.c_uint64, [ctypes.c_uint32]
    binomial_coef = library._Z13binomial_coefmm
    binomial_coef.restype, binomial_coef.argtypes = ctypes.c_uint64, [ctypes.c_uint64, ctypes.c_uint64]
    return factorial, binomial_coef


@pytest.fixture(params=sorted(LIBRARIES))
def helpers(request):
    return load_helpers(LIBRARIES[request.param])


def factorial_reference(n):
    return math.factorial(n) % MOD


def binomial_reference(n, k):
    """The wrapped product of the min(k, n - k) top factors, divided by the wrapped factorial."""
    m = n - k if k > n >> 1 else k
    product = 1
    for i in range(m):
        product = product * (n - i) % MOD
    return product // factorial_reference(m)


def exact_binomial(n, k):
    k = min(k, n - k)
    top = 1
    for i in range(k):
        top *= n - i
    return top // math.factorial(k)


FACTORIAL_LITERALS = {0: 1, 1: 1, 20: 2432902008176640000, 64: 2 ** 63, 65: 2 ** 63, 66: 0}


def test_factorial_is_the_product_modulo_2_to_the_64(helpers):
    factorial = helpers[0]
    assert [factorial(n) for n in range(101)] == [factorial_reference(n) for n in range(101)]
    assert {n: factorial(n) for n in FACTORIAL_LITERALS} == FACTORIAL_LITERALS


BINOMIAL_EXACT = [(0, 0), (7, 7), (1, 0), (1, 1), (5, 2), (10, 7), (7, 3), (7, 4), (29, 14), (62, 10),
                  (100, 3), (2 ** 32, 2), (2 ** 64 - 1, 1), (2 ** 64 - 1, 2 ** 64 - 2)]
# Past the exact range, up to 65 factors: the wrapped product divided by the factorial.
BINOMIAL_WRAPPED = [(30, 15), (2 ** 64 - 1, 2), (2 ** 64 - 1, 65), (2 ** 64 - 1, 2 ** 64 - 66), (2 ** 63, 21)]


def test_binomial_coef_is_exact_while_the_product_fits(helpers):
    binomial_coef = helpers[1]
    for n, k in BINOMIAL_EXACT:
        assert binomial_coef(n, k) == exact_binomial(n, k), (n, k)


def test_binomial_coef_past_the_exact_range_divides_the_wrapped_product(helpers):
    binomial_coef = helpers[1]
    # Every k <= n up to n = 131, where min(k, n - k) reaches 65.
    sweep = [(n, k) for n in range(132) for k in range(n + 1)]
    for n, k in sweep + BINOMIAL_WRAPPED:
        assert binomial_coef(n, k) == binomial_reference(n, k), (n, k)
    # 30 * 29 * ... * 16 overflows, so the result is not the coefficient.
    assert binomial_coef(30, 15) == ((math.factorial(30) // math.factorial(15)) % MOD) // math.factorial(15)
    assert binomial_coef(30, 15) != exact_binomial(30, 15)


# Arguments whose quotient has no meaning: k > n, or more than 65 factors (whose factorial
# is 0 modulo 2^64). They give 0, promptly and without a division trap; run in a fresh
# interpreter because a trap would kill it.
UNDEFINED_BINOMIALS = [(0, 1), (3, 5), (5, 2 ** 64 - 1), (2 ** 63, 2 ** 63 + 1), (132, 66), (200, 100),
                       (2 ** 63, 2 ** 62), (2 ** 64 - 1, 2 ** 63), (2 ** 64 - 1, 2 ** 63 - 1)]
LARGE_FACTORIALS = [66, 2 ** 31, 2 ** 32 - 1]


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_undefined_arguments_give_zero_without_trapping_or_looping(name):
    code = "import ctypes, json\n%s\nfactorial, binomial_coef = load_helpers(%r)\n" % (
        textwrap.dedent(inspect.getsource(load_helpers)), LIBRARIES[name])
    code += "print(json.dumps([[factorial(n) for n in %r], [binomial_coef(n, k) for n, k in %r]]))" % (
        LARGE_FACTORIALS, UNDEFINED_BINOMIALS)
    # The timeout guards against a loop over 2^62 factors.
    assert fresh.run(code).json() == [[0] * len(LARGE_FACTORIALS), [0] * len(UNDEFINED_BINOMIALS)]
