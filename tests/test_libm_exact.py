"""The exact paths for the math library, and allclose's inline rule.

norm and cnorm of the orders 2 and 3 compute each term pow(|x|, order) exactly and keep
it where the library's pow is proven to return it; cabs (and so cnorm's and cabs_width's
moduli) and csqrt reproduce the library's hypot and csqrt in vector lanes; every other
element goes to the library. allclose and callclose apply value_math's rule inline when
value_math's own entries are bound.

Every check compares with the sequential loop that calls the system library through
ctypes, on inputs built to break the paths: near-midpoints and exact ties, the edges of
the normal range, the branches and scalings of hypot and csqrt, special values, at every
lane position. The suite runs at every level and once with ZELKON_OPS_LIBM=call.
"""
import ctypes
import ctypes.util
import math
import os
import platform
import random
import re
import struct
import subprocess
from fractions import Fraction

import pytest

from support import bindings, fakes, fresh, guard, layouts, libm
from support import libm_models as models
from support import reference as ref
from support.bindings import Order, Tolerances, Vector

INF, NAN = float("inf"), float("nan")
DBL_MAX, DBL_MIN = models.DBL_MAX, models.DBL_MIN
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, os.pardir, "src", "array_math", "libm_exact.cpp")

bits, from_bits = models.bits, models.from_bits


def next_up(x):
    return from_bits(bits(x) + 1) if x >= 0 else -from_bits(bits(-x) - 1)


def next_down(x):
    return -next_up(-x)


def quiet_nan(payload, sign=0):
    return from_bits(sign << 63 | 0x7FF8000000000000 | payload)


def signalling_nan(payload, sign=0):
    return from_bits(sign << 63 | 0x7FF0000000000000 | payload)


SPECIALS = [0.0, -0.0, INF, -INF, NAN, quiet_nan(0x1234), quiet_nan(7, sign=1), signalling_nan(0x55),
            signalling_nan(0x4321, sign=1), 5e-324, DBL_MIN, DBL_MAX]


def same(got, want):
    """Equal bits; any NaN matches any NaN (the payload of a NaN added to a sum is not fixed)."""
    return (got != got and want != want) or bits(got) == bits(want)


def power_norm(moduli, order, pow_=libm.pow):
    """The sequential loop: pow of each modulus added in order, then pow(res, 1 / order)."""
    res = 0.0
    for m in moduli:
        res += pow_(m, order)
    return pow_(res, 1.0 / order)


def call_norm(ops, entry, vector, order):
    return ops[entry](vector.view, ctypes.byref(Order(1, order)))


def moduli(entry, values):
    return [abs(v) for v in values] if entry == "norm" else [libm.cabs(z) for z in values]


# ---- Inputs for the terms of the orders 2 and 3 ---------------------------------------------

def from_midpoint(a, order):
    """|f - 1/2|, f the fraction of a ULP by which a^order exceeds the double below it."""
    m, e = math.frexp(a)
    power = int(m * 2 ** 53) ** order
    drop = power.bit_length() - 53
    return abs(Fraction(power & ((1 << drop) - 1), 1 << drop) - Fraction(1, 2))


def near_midpoints(order, count, rng, exponent, spread=0.06):
    """Doubles around 2^exponent whose power of `order` lies within `spread` of a gap of a
    rounding midpoint: on both sides of the band that the path leaves to pow (0.0131 of
    the gap near 1, 0.0435 far from it) and inside it."""
    found = []
    while len(found) < count:
        a = math.ldexp(rng.uniform(1.0, 2.0), exponent + rng.randint(-1, 1))
        if from_midpoint(a, order) < spread:
            found.append(a)
    return found


def misrounded(order, count, rng, exponent):
    """Near-midpoints on which the library's pow returns the other neighbour than the
    nearest double (it does so up to about 0.004 of a gap from a midpoint): a path whose
    band were too narrow would return the nearest one."""
    candidate = models.square_candidate if order == 2 else models.cube_candidate
    found = []
    while len(found) < count:
        a = near_midpoints(order, 1, rng, exponent, spread=0.006)[0]
        if from_midpoint(a, order) != 0 and bits(libm.pow(a, float(order))) != bits(candidate(a)[0]):
            found.append(a)
    return found


def ties(order, count, rng, exponent):
    """M * 2^k for odd M of 27 bits (squares) or 18 bits (cubes) whose power has 54
    significant bits: an exact midpoint, which the library does not round to even."""
    bits_of_m = 27 if order == 2 else 18
    found = []
    while len(found) < count:
        m = rng.randrange(1 << (bits_of_m - 1), 1 << bits_of_m) | 1
        if (m ** order).bit_length() == 54:
            found.append(math.ldexp(m, exponent - bits_of_m + rng.randint(-1, 1)))
    return found


# Exponents of the elements: near 1, and near the ends of the range the path takes.
EXPONENTS = {2: [-3, 0, 7, 30, -400, 480], 3: [-3, 0, 7, 30, -280, 300]}


def term_inputs(order, rng):
    """Groups of elements of similar size: near-midpoints and ties."""
    groups = []
    for exponent in EXPONENTS[order]:
        groups.append(near_midpoints(order, 24, rng, exponent))
        groups.append(misrounded(order, 24, rng, exponent))
        groups.append(ties(order, 24, rng, exponent))
    return groups


@pytest.mark.parametrize("order", [2, 3])
def test_terms_near_midpoints_and_ties(ops, order):
    """A lone element hides a wrong term (its root rounds back), so each term comes with a
    partner of similar size, the pair at every lane position among zeros (whose terms
    pow(0, order) = 0 leave the sum as it is), for norm and for cnorm (a real part with a
    zero imaginary part has exactly that modulus, signs flipped)."""
    rng = random.Random("terms %d" % order)
    failures = []
    cases = 0
    for group in term_inputs(order, rng):
        for k in range(0, len(group) - 1, 2):
            a, b = group[k], group[k + 1]
            want = power_norm([a, b], float(order))
            for position in range(0, 40, 3):
                values = [0.0] * position + [a, -b] + [0.0] * rng.randint(0, 20)
                for entry in ("norm", "cnorm"):
                    vector = Vector("double" if entry == "norm" else "complex", values)
                    got = call_norm(ops, entry, vector, float(order))
                    cases += 1
                    if not same(got, want):
                        failures.append((entry, a, b, position, got, want))
            lone = call_norm(ops, "norm", Vector("double", [a]), float(order))
            if not same(lone, power_norm([a], float(order))):
                failures.append(("norm", a, lone))
    assert cases > 4000
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


def edge_values(order):
    """The ends of the range where the path holds (the power in [2^-968, DBL_MAX]),
    results that underflow, overflow or are subnormal, and the special values."""
    low, high = (2.0 ** -484, 2.0 ** 512) if order == 2 else (2.0 ** -322, 2.0 ** 341)
    values = [low, next_down(low), next_up(low), 2 * low, high, next_down(high), next_down(next_down(high)),
              high / 1.5, 2.0 ** -537, 2.0 ** -540, 2.0 ** -500, 2.0 ** -358, 2.0 ** -1074, 1.0, 3.0, 1e154,
              1e103, 1e-160]
    return values + SPECIALS


ORDERS_NEAR = [2.0, 3.0, next_up(2.0), next_down(2.0), next_up(3.0), next_down(3.0)]


@pytest.mark.parametrize("order", ORDERS_NEAR)
def test_norm_edges_and_special_values(ops, order):
    """Each edge value among ordinary elements at every lane position, alone and with a
    partner; orders one ulp away from 2 and 3 take pow for every element."""
    rng = random.Random("edges %r" % order)
    failures = []
    base = 2 if order < 2.5 else 3
    for x in edge_values(base) + edge_values(5 - base):
        for position in range(0, 19, 2):
            values = [rng.uniform(0.5, 2.0) * (1 if rng.random() < 0.5 else -1) for _ in range(position)]
            values += [x] + [rng.uniform(0.5, 2.0) for _ in range(rng.randint(0, 9))]
            for entry, kind in (("norm", "double"), ("cnorm", "complex")):
                vector_values = values if kind == "double" else [complex(v, values[-1 - i]) for i, v in
                                                                 enumerate(values)]
                vector = Vector(kind, vector_values)
                got = call_norm(ops, entry, vector, order)
                want = power_norm(moduli(entry, vector.values()), order)
                if not same(got, want):
                    failures.append((entry, x, position, got, want))
        for partner in (x, 1.0, 0.0):
            got = call_norm(ops, "norm", Vector("double", [x, partner]), order)
            if not same(got, power_norm([abs(x), abs(partner)], order)):
                failures.append(("pair", x, partner, got))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


def mixed_value(rng, order):
    pick = rng.random()
    if pick < 0.05:
        return rng.choice(edge_values(order))
    if pick < 0.25:
        return near_midpoints(order, 1, rng, rng.randint(-20, 20))[0] * rng.choice([1, -1])
    return rng.uniform(-1e3, 1e3)


# Strides in bytes at which each element is a cache line of its own or more, and whose
# loops ask for the lines ahead as they read (the second off the elements' alignment for
# complex numbers).
FAR_STRIDES = {"a line apart": 64, "lines apart reversed": -136}


def stride_of(size, layout):
    return FAR_STRIDES[layout] if layout in FAR_STRIDES else layouts.strides(size)[layout]


@pytest.mark.parametrize("layout", ["contiguous", "every second", "every third", "reversed", "zero stride", "odd stride",
                                    "odd reversed"] + list(FAR_STRIDES))
@pytest.mark.parametrize("order", [2.0, 3.0])
def test_norm_layouts_and_lengths(ops, order, layout):
    """Lengths around every block of every level, around the power sums' blocks of 64 terms
    made two blocks ahead, and around the chunks of cnorm's moduli (1024), starts off the
    vectors' alignment, strided views."""
    rng = random.Random("layouts %r %s" % (order, layout))
    failures = []
    lengths = layouts.VECTOR_LENGTHS[1:80:3] + [127, 128, 129, 191, 192, 193, 255, 256, 257, 1023, 1024, 1025, 2049]
    for n in lengths:
        values = [mixed_value(rng, int(order)) for _ in range(n)]
        complexes = [complex(v, mixed_value(rng, int(order))) for v in values]
        shift = layouts.SHIFTS[rng.choice(list(layouts.SHIFTS))] if layout == "contiguous" else None
        for entry, kind, data in (("norm", "double", values), ("cnorm", "complex", complexes)):
            vector = Vector(kind, data, stride=stride_of(bindings.ELEMENT[kind][1], layout), shift=shift)
            got = call_norm(ops, entry, vector, order)
            want = power_norm(moduli(entry, vector.values()), order)
            if not same(got, want):
                failures.append((entry, n, got, want))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


# ---- hypot (cabs) and csqrt ------------------------------------------------------------------

def hypot_cases():
    """(re, im): the boundaries of hypot's scalings (above 2^511, below 2^-459), of its
    cut-off (ay against ax * 2^-54), of its correction branches (ay against ax / sqrt(3)),
    of the lanes' domain (ax at 2^1023 and 2^-1022), and the special values."""
    cases = list(models.HYPOT_BOUNDARIES)
    for ax in (2.0 ** 511, next_up(2.0 ** 511), next_down(2.0 ** 511), 2.0 ** 600, 1.0, 1.5, 2.0 ** -400,
               2.0 ** 1022, next_down(2.0 ** 1023), 2.0 ** 1023, DBL_MAX):
        cut = ax * 2.0 ** -54
        for ay in (cut, next_up(cut), next_down(cut), 2 * cut, cut / 2, ax * 0.5773502691896257,
                   ax * 0.5773502691896258, ax):
            cases.append((ax, ay))
    for ay in (2.0 ** -459, next_down(2.0 ** -459), next_up(2.0 ** -459), 2.0 ** -500, 2.0 ** -1060, 5e-324):
        reach = ay * 2.0 ** 54
        for ax in (reach, next_up(reach), next_down(reach), ay, ay * 3, 2.0 ** -458):
            cases.append((ax, ay))
    for ax in (2.0 ** -1022, next_down(2.0 ** -1022), 2.0 ** -1050, 0.0):
        cases += [(ax, ax), (ax, 0.0), (ax, 5e-324)]
    cases += [(x, y) for x in SPECIALS for y in (0.0, 1.0, x, INF, NAN, signalling_nan(9))]
    # Signs and order of the parts.
    return [c for re_, im in cases for c in ((re_, im), (-im, re_), (im, -re_))]


def csqrt_cases():
    """(re, im): the zero classes, the scalings (a part above DBL_MAX / 4, both below
    2 DBL_MIN), the real part set to 0 below 4 DBL_MIN, |im| against 1 after scaling,
    results whose parts fall below DBL_MIN, the special values."""
    quarter = DBL_MAX / 4
    cases = list(models.CSQRT_BRANCHES)
    for big in (quarter, next_up(quarter), next_down(quarter), DBL_MAX):
        for small in (1.0, next_down(1.0), 4.0, 3.9, next_down(4.0), 2.0 ** -1020, next_down(2.0 ** -1020), 1e-300,
                      0.0, 2.0):
            cases += [(big, small), (-big, small), (small, big), (small, -big), (-small, big)]
    for tiny in (2.0 ** -1021, next_down(2.0 ** -1021), 2.0 ** -1040, 5e-324):
        cases += [(tiny, tiny), (tiny, 2.0 ** -1030), (-tiny, 2.0 ** -1030), (2.0 ** -1030, -tiny), (0.0, tiny)]
    cases += [(1.0, 1e-310), (2.0, 2.0 ** -1060), (-1.0, 1e-315), (1e300, 1e-300), (-1e300, 1e-300),
              (1e-300, 1e300), (4.0, 1e-320)]
    cases += [(x, y) for x in SPECIALS for y in (0.0, -0.0, 1.0, -1.0, INF, NAN, quiet_nan(3), signalling_nan(5))]
    return cases + [(im, re_) for re_, im in cases]


def at_every_lane(cases, filler, offsets=9):
    """The cases in one vector after 0 to offsets - 1 fillers: each case in every lane."""
    return [[filler] * k + cases + [filler] * 3 for k in range(offsets)]


MAP_LAYOUTS = ["contiguous", "misaligned", "every second", "reversed", "odd stride"] + list(FAR_STRIDES)


def map_vector(values, layout):
    if layout == "misaligned":
        return Vector("complex", values, shift=layouts.SHIFTS["odd address"])
    return Vector("complex", values, stride=stride_of(16, layout))


def map_results(ops, caller, name, vector, result_size):
    r = ops[name](vector.view)
    try:
        return [ctypes.string_at(r.data + i * result_size, result_size) for i in range(vector.n)]
    finally:
        caller.release(ctypes.addressof(r))


@pytest.mark.parametrize("layout", MAP_LAYOUTS)
def test_cabs_boundaries_and_special_values(ops, caller, layout):
    """Every bit, NaN payloads included: non-finite lanes are the library's own."""
    failures = []
    for values in at_every_lane([complex(re_, im) for re_, im in hypot_cases()], 3 + 4j):
        vector = map_vector(values, layout)
        got = map_results(ops, caller, "cabs", vector, 8)
        for z, g in zip(vector.values(), got):
            if g != struct.pack("=d", libm.cabs(z)):
                failures.append((z.real.hex(), z.imag.hex(), struct.unpack("=d", g)[0], libm.cabs(z)))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


@pytest.mark.parametrize("layout", MAP_LAYOUTS)
def test_csqrt_branches_and_special_values(ops, caller, layout):
    failures = []
    for values in at_every_lane([complex(re_, im) for re_, im in csqrt_cases()], 1 + 2j):
        vector = map_vector(values, layout)
        got = map_results(ops, caller, "csqrt", vector, 16)
        for z, g in zip(vector.values(), got):
            want = libm.csqrt(z)
            if g != struct.pack("=dd", want.real, want.imag):
                failures.append((z.real.hex(), z.imag.hex(), struct.unpack("=dd", g), want))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


def random_complex(rng):
    """Parts over the whole range, ratios of every size, and sometimes a special value."""
    def part():
        if rng.random() < 0.03:
            return rng.choice(SPECIALS)
        return math.ldexp(rng.uniform(-2.0, 2.0), rng.choice([rng.randint(-1074, 1023), rng.randint(-30, 30)]))
    return complex(part(), part())


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
@pytest.mark.parametrize("name", ["cabs", "csqrt"])
def test_maps_at_every_block_length(ops, caller, name, shift):
    rng = random.Random("maps %s %s" % (name, shift))
    failures = []
    size = 8 if name == "cabs" else 16
    for n in layouts.VECTOR_LENGTHS[1::2]:
        vector = Vector("complex", [random_complex(rng) for _ in range(n)], shift=layouts.SHIFTS[shift])
        got = map_results(ops, caller, name, vector, size)
        for z, g in zip(vector.values(), got):
            want = struct.pack("=d", libm.cabs(z)) if name == "cabs" else struct.pack("=dd", *_parts(libm.csqrt(z)))
            if g != want:
                failures.append((n, z, g))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


def _parts(z):
    return z.real, z.imag


@pytest.mark.parametrize("stride, n", [(64, 2 ** 19 + 1), (-65552, 513)], ids=["a line apart", "far reversed"])
def test_maps_of_views_beyond_the_caches(ops, caller, stride, n):
    """Numbers a cache line or more apart over a span beyond the caches, where a level may
    take the loop of the level below: the boundary cases among random numbers."""
    rng = random.Random("maps beyond the caches %d" % stride)
    cases = [complex(re_, im) for re_, im in hypot_cases()]
    values = [cases[i // 2 % len(cases)] if i % 2 else random_complex(rng) for i in range(n)]
    vector = Vector("complex", values, stride=stride)
    zs = vector.values()
    assert map_results(ops, caller, "cabs", vector, 8) == [struct.pack("=d", libm.cabs(z)) for z in zs]
    assert map_results(ops, caller, "csqrt", vector, 16) == [struct.pack("=dd", *_parts(libm.csqrt(z))) for z in zs]


def test_cabs_width_takes_the_same_moduli(ops):
    rng = random.Random("cabs_width")
    for n in (1, 5, 17, 300):
        values = [random_complex(rng) for _ in range(n)]
        values = [z for z in values if z == z] or [1j]  # a NaN modulus would decide nothing here
        m = [libm.cabs(z) for z in values]
        low = high = m[0]
        for v in m[1:]:
            low, high = (v if v < low else low), (v if v > high else high)
        assert same(ops.cabs_width(Vector("complex", values).view), high - low)


# ---- Floating-point exceptions and errno -------------------------------------------------------

FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW, FE_UNDERFLOW, FE_ALL = 0x01, 0x04, 0x08, 0x10, 0x3F
_with_errno = ctypes.CDLL(ctypes.util.find_library("m"), use_errno=True)
_with_errno.pow.restype, _with_errno.pow.argtypes = ctypes.c_double, [ctypes.c_double] * 2
_with_errno.cabs.restype, _with_errno.cabs.argtypes = ctypes.c_double, [bindings.Complex]
_with_errno.csqrt.restype, _with_errno.csqrt.argtypes = bindings.Complex, [bindings.Complex]
_fenv = ctypes.CDLL(ctypes.util.find_library("m"))
_fenv.feclearexcept.argtypes = _fenv.fetestexcept.argtypes = [ctypes.c_int]


def exceptions_of(call):
    """(the flags the call raised, but inexact, and errno after it), both cleared before."""
    _fenv.feclearexcept(FE_ALL)
    ctypes.set_errno(0)
    call()
    return _fenv.fetestexcept(FE_ALL) & (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW), ctypes.get_errno()


def with_errno(ops, name):
    signature, restype, argtypes = {row[0]: row[1:] for row in bindings.ARRAY_MATH}[name]
    import zelkon.ops.array_math as array_math
    return ctypes.CFUNCTYPE(restype, *argtypes, use_errno=True)(bindings.entry_address(array_math, name))


def reference_power_norm(zs, complex_elements, order):
    res = 0.0
    for z in zs:
        m = _with_errno.cabs(bindings.Complex(z.real, z.imag)) if complex_elements else abs(z)
        res += _with_errno.pow(m, order)
    return _with_errno.pow(res, 1.0 / order)


FLAG_CASES = {
    "square overflows": ([1e200], 2.0), "square underflows": ([1e-200], 2.0), "sum overflows": ([1e154] * 8, 2.0),
    "exact subnormal square": ([2.0 ** -530], 2.0), "cube overflows": ([1e103], 3.0),
    "cube underflows": ([1e-110], 3.0), "infinity, square": ([INF], 2.0), "infinity, cube": ([-INF], 3.0),
    "NaN, square": ([NAN], 2.0), "NaN, cube": ([quiet_nan(5, sign=1)], 3.0),
    "signalling NaN": ([signalling_nan(3)], 2.0), "zero": ([0.0], 3.0), "below the range": ([2.0 ** -485], 2.0),
}
CABS_FLAG_CASES = {
    "overflows": complex(DBL_MAX, DBL_MAX), "subnormal": complex(1e-310, 1e-310), "infinity": complex(INF, 0.0),
    "infinity and NaN": complex(NAN, -INF), "signalling NaN": complex(signalling_nan(1), 1.0),
    "signalling NaN and infinity": complex(INF, signalling_nan(2)), "zeros": complex(0.0, -0.0),
    # Either side of the library's scaling up.
    "just below the scaling up": complex(next_down(2.0 ** -459) * 2.0 ** 53, next_down(2.0 ** -459)),
    "just above it": complex(2.0 ** -459 * 2.0 ** 53, 2.0 ** -459),
}
CSQRT_FLAG_CASES = dict(CABS_FLAG_CASES, **{
    "negative real": complex(-4.0, 0.0), "subnormal part": complex(1.0, 1e-310), "both tiny": complex(1e-320, 1e-320),
    "real infinity": complex(-INF, 1.0), "NaN": complex(NAN, 1.0)})


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the flags' values are those of x86-64")
@pytest.mark.parametrize("case", sorted(FLAG_CASES))
def test_norm_exceptions_are_the_librarys(ops, case):
    """Overflow, underflow and the special values go through pow (and cabs), so errno and
    the flags (inexact aside) are those of the sequential loop, with ordinary elements in
    the other lanes of the same vector."""
    values, order = FLAG_CASES[case]
    norm, cnorm = with_errno(ops, "norm"), with_errno(ops, "cnorm")
    for position in (0, 1, 3, 6):
        data = [1.5] * position + values + [2.5] * 5
        for function, kind, elements in ((norm, "double", data), (cnorm, "complex", [complex(x, 0.0) for x in data]),
                                         (cnorm, "complex", [complex(0.5, x) for x in data])):
            vector = Vector(kind, elements)
            record = Order(1, order)
            ours = exceptions_of(lambda: function(vector.view, ctypes.byref(record)))
            theirs = exceptions_of(lambda: reference_power_norm(vector.values(), kind == "complex", order))
            assert ours == theirs, (case, kind, position)


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the flags' values are those of x86-64")
@pytest.mark.parametrize("name", ["cabs", "csqrt"])
def test_map_exceptions_are_the_librarys(ops, caller, name):
    function = with_errno(ops, name)
    library = _with_errno.cabs if name == "cabs" else _with_errno.csqrt
    cases = CABS_FLAG_CASES if name == "cabs" else CSQRT_FLAG_CASES
    for case, z in sorted(cases.items()):
        for position in (0, 1, 3):
            vector = Vector("complex", [3 + 4j] * position + [z] + [1 - 2j] * 5)
            results = []

            def ours():
                results.append(function(vector.view))

            outcome = exceptions_of(ours)
            caller.release(ctypes.addressof(results[0]))
            theirs = exceptions_of(lambda: [library(bindings.Complex(v.real, v.imag)) for v in vector.values()])
            assert outcome == theirs, (name, case, position)


# ---- Which paths a process takes ------------------------------------------------------------------

def preloading(stand_in):
    """LD_PRELOAD with `stand_in` after what the tests' own environment preloads."""
    return ":".join(p for p in (os.environ.get("LD_PRELOAD"), stand_in) if p)


def run_tool(env_changes, preload=None):
    env = dict({"ZELKON_OPS_LIBM": None}, **env_changes)
    if preload is not None:
        env["LD_PRELOAD"] = preloading(preload)
    return fresh.run(["-m", "zelkon.ops"], env=env)


def source_tables():
    """The self-test's tables as libm_exact.cpp holds them."""
    with open(SOURCE) as f:
        text = f.read()

    def numbers(name):
        body = re.search(r"\b%s\[\] = \{(.*?)\n\};" % name, text, re.S).group(1)
        return [float.fromhex(h) for h in re.findall(r"-?0x[0-9a-f.]+p[+-]\d+", body)]

    def pairs(values):
        return list(zip(values[::2], values[1::2]))

    return {"squares": numbers("squares"), "cubes": numbers("cubes"),
            "hypot": pairs(numbers("hypot_inputs")), "csqrt": pairs(numbers("csqrt_inputs"))}


def library_agrees(tables):
    """Whether this process's library gives the reproduced models' bits on each table."""
    return {
        "pow": all(bits(libm.pow(a, float(order))) == bits(candidate(a)[0])
                   for order, candidate, rows in ((2, models.square_candidate, tables["squares"]),
                                                  (3, models.cube_candidate, tables["cubes"]))
                   for a in rows),
        "hypot": all(bits(libm.cabs(complex(x, y))) == bits(models.hypot(x, y)) for x, y in tables["hypot"]),
        "csqrt": all(models.same_bits(_parts(libm.csqrt(complex(x, y))), models.csqrt(x, y))
                     for x, y in tables["csqrt"]),
    }


def test_self_test_tables_tell_the_algorithms_apart():
    """The pow rows are proven candidates just inside the band; on the hypot and csqrt
    rows each other known algorithm gives other bits than the reproduced one."""
    tables = source_tables()
    for order, name in ((2, "squares"), (3, "cubes")):
        rows = tables[name]
        assert len(rows) >= 12
        candidate = models.square_candidate if order == 2 else models.cube_candidate
        assert all(candidate(a)[1] for a in rows), name
        distances = [models.distance_to_midpoint(a, order) for a in rows]
        assert all(0.45 <= d < 0.4869 for d in distances), name
        assert {Fraction(a) ** order < Fraction(candidate(a)[0]) for a in rows} == {True, False}, name
    for table, model, alternatives in (("hypot", models.hypot, models.HYPOT_ALTERNATIVES),
                                       ("csqrt", models.csqrt, models.CSQRT_ALTERNATIVES)):
        for name, alternative in alternatives.items():
            differing = [row for row in tables[table] if not models.same_bits(model(*row), alternative(*row))]
            assert len(differing) >= 2, (table, name)
    assert models.hypot_table() == tables["hypot"]
    assert models.csqrt_table() == tables["csqrt"]
    assert models.pow_table(2) == tables["squares"] and models.pow_table(3) == tables["cubes"]


def test_paths_follow_the_self_test_and_the_setting():
    """Unset, empty or auto: each path is exact exactly where this process's library agrees
    with the reproduced algorithm on the tables (csqrt also needs hypot); call: none."""
    agrees = library_agrees(source_tables())
    exact = {"pow": agrees["pow"], "hypot": agrees["hypot"], "csqrt": agrees["hypot"] and agrees["csqrt"]}
    expected = "math library: " + ", ".join("%s %s" % (f, "exact" if exact[f] else "called")
                                            for f in ("pow", "hypot", "csqrt"))
    for setting in (None, "", "auto"):
        child = run_tool({} if setting is None else {"ZELKON_OPS_LIBM": setting})
        assert child.status == 0, child.err
        assert child.out.splitlines()[-2].startswith(expected), child.out
    child = run_tool({"ZELKON_OPS_LIBM": "call"})
    assert child.out.splitlines()[-2] == \
        "math library: pow called, hypot called, csqrt called (ZELKON_OPS_LIBM=call)"


@pytest.mark.parametrize("setting", ["calls", "CALL", "exact", "call ", "none"])
def test_unknown_setting_fails_the_import(setting):
    child = fresh.run("import zelkon.ops.array_math", env={"ZELKON_OPS_LIBM": setting})
    assert child.status != 0
    assert "ImportError: ZELKON_OPS_LIBM is '%s'; expected auto or call" % setting in child.err


STAND_IN_CHECK = r"""
import ctypes, ctypes.util, json, random, struct, sys
from support import bindings
from zelkon.ops.__main__ import libm_paths

ops = bindings.entries()
preloaded = ctypes.CDLL(None)                        # the stand-in's functions come first
system = ctypes.CDLL(ctypes.util.find_library("m"))  # the library's own
for lib in (preloaded, system):
    lib.pow.restype, lib.pow.argtypes = ctypes.c_double, [ctypes.c_double] * 2
    lib.cabs.restype, lib.cabs.argtypes = ctypes.c_double, [bindings.Complex]
    lib.csqrt.restype, lib.csqrt.argtypes = bindings.Complex, [bindings.Complex]

def bits(x):
    return struct.pack("=d", x)

def norm_of(lib, moduli, order):
    res = 0.0
    for m in moduli:
        res += lib.pow(m, order)
    return lib.pow(res, 1.0 / order)

rng = random.Random(5)
out = {"paths": libm_paths(), "wrong": [], "differs from the system library": {}}
for name in ("norm 2", "norm 3", "cnorm 2", "cabs", "csqrt"):
    differs = 0
    for _ in range(150):
        n = rng.randint(1, 40)
        zs = [complex(rng.uniform(-1e3, 1e3), rng.uniform(-1e3, 1e3)) for _ in range(n)]
        if name.startswith("norm"):
            order = float(name[-1])
            got = ops.norm(bindings.Vector("double", [z.real for z in zs]).view, bindings.Order(1, order))
            want = norm_of(preloaded, [abs(z.real) for z in zs], order)
            other = norm_of(system, [abs(z.real) for z in zs], order)
        elif name == "cnorm 2":
            got = ops.cnorm(bindings.Vector("complex", zs).view, bindings.Order(1, 2.0))
            want = norm_of(preloaded, [preloaded.cabs(bindings.Complex(z.real, z.imag)) for z in zs], 2.0)
            other = norm_of(system, [system.cabs(bindings.Complex(z.real, z.imag)) for z in zs], 2.0)
        else:
            r = ops[name](bindings.Vector("complex", zs).view)
            kind = "double" if name == "cabs" else "complex"
            got = bindings.result_values(r, kind)
            call = lambda lib: [getattr(lib, name)(bindings.Complex(z.real, z.imag)) for z in zs]
            want, other = call(preloaded), call(system)
            if name == "csqrt":
                want, other = [w.value() for w in want], [w.value() for w in other]
        flat = lambda v: [bits(x) for y in (v if isinstance(v, list) else [v]) for x in
                          ((y.real, y.imag) if isinstance(y, complex) else (y,))]
        if flat(got) != flat(want):
            out["wrong"].append([name, repr(zs[:3])])
        differs += flat(want) != flat(other)
    out["differs from the system library"][name] = differs
print(json.dumps(out))
"""


def build_stand_in(tmp_path, variant=None):
    """test_libm_exact.c built as a library to preload, with -D`variant` when given."""
    stand_in = os.path.join(str(tmp_path), "libm_stand_in.so")
    subprocess.check_call(["gcc", "-std=c11", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror"] +
                          (["-D" + variant] if variant else []) +
                          [os.path.join(HERE, "test_libm_exact.c"), "-o", stand_in, "-ldl", "-lm"])
    return stand_in


def paths_line(under_stand_in):
    """The tool's line for a stand-in that changes the functions of `under_stand_in`
    where the self-test sees it, over this process's library."""
    agrees = library_agrees(source_tables())
    agrees.update({f: False for f in under_stand_in})
    exact = {"pow": agrees["pow"], "hypot": agrees["hypot"], "csqrt": agrees["hypot"] and agrees["csqrt"]}
    disagreed = [f for f in ("pow", "hypot", "csqrt") if not agrees[f]]
    return "math library: " + ", ".join("%s %s" % (f, "exact" if exact[f] else "called")
                                        for f in ("pow", "hypot", "csqrt")) + \
        (" (the self-test disagreed: %s)" % ", ".join(disagreed) if disagreed else "")


def stand_in_check(stand_in):
    tool = run_tool({}, preload=stand_in)
    assert tool.status == 0, tool.err
    out = fresh.run(STAND_IN_CHECK, env={"ZELKON_OPS_LIBM": None, "LD_PRELOAD": preloading(stand_in)}).json()
    assert out["wrong"] == []
    return tool.out.splitlines()[-2], out["differs from the system library"]


def test_a_library_that_rounds_differently_is_called(tmp_path):
    """A preloaded library whose pow rounds squares and cubes differently and whose hypot
    is the FMA build: the self-test disagrees, and every kernel returns that library's
    bits (csqrt, built on hypot, calls the system library's own csqrt)."""
    line, differs = stand_in_check(build_stand_in(tmp_path))
    assert line == "math library: pow called, hypot called, csqrt called (the self-test disagreed: pow, hypot)"
    assert differs["csqrt"] == 0
    assert min(differs[name] for name in ("norm 2", "norm 3", "cnorm 2", "cabs")) > 10, differs


def test_a_csqrt_that_differs_in_one_part_is_called(tmp_path):
    """A csqrt that rounds only the imaginary part of some rows differently: the self-test
    disagrees on csqrt alone, and csqrt returns that library's bits."""
    line, differs = stand_in_check(build_stand_in(tmp_path, "IMAGINARY_CSQRT"))
    assert line == paths_line(["csqrt"])
    assert differs["csqrt"] > 10, differs
    assert [differs[name] for name in ("norm 2", "norm 3", "cnorm 2", "cabs")] == [0] * 4, differs


POW_OF_THREE_CHECK = r"""
import ctypes, json
from support import bindings
from zelkon.ops.__main__ import libm_paths

ops = bindings.entries()
preloaded = ctypes.CDLL(None)
preloaded.pow.restype, preloaded.pow.argtypes = ctypes.c_double, [ctypes.c_double] * 2
norms = [ops.norm(bindings.Vector("double", values).view, bindings.Order(1, 2.0))
         for values in ([3.0], [-3.0, 0.0])]
cnorm = ops.cnorm(bindings.Vector("complex", [3j]).view, bindings.Order(1, 2.0))
print(json.dumps({"paths": libm_paths(), "got": [x.hex() for x in norms + [cnorm]],
                  "library": preloaded.pow(preloaded.pow(3.0, 2.0), 0.5).hex()}))
"""


def test_the_setting_call_reaches_inputs_the_self_test_cannot_see(tmp_path):
    """A pow that differs from the system library's at pow(3, 2) alone, which no row of
    the self-test holds: with ZELKON_OPS_LIBM=call every term is the library's, so the
    norm of [3] is that library's root of its square, not 3."""
    stand_in = build_stand_in(tmp_path, "POW_OF_THREE")
    assert run_tool({}, preload=stand_in).out.splitlines()[-2] == paths_line([])
    out = fresh.run(POW_OF_THREE_CHECK, env={"ZELKON_OPS_LIBM": "call", "LD_PRELOAD": preloading(stand_in)}).json()
    assert out["paths"].endswith("(ZELKON_OPS_LIBM=call)")
    assert out["library"] != (3.0).hex()
    assert out["got"] == [out["library"]] * 3


# ---- allclose and callclose ---------------------------------------------------------------------

def close_pairs(rng, kind, n):
    """(a, b, record): close everywhere, then not close (or NaN) at the first, the last,
    a middle and a random position; values at the tolerance's edge and special values."""
    def element():
        pick = rng.random()
        if pick < 0.1:
            return rng.choice([0.0, -0.0, INF, -INF, 1e300, 5e-324, 1e-8])
        return rng.uniform(-1e3, 1e3)

    def near(x):
        if x != x or x in (INF, -INF):
            return rng.choice([x, -x])
        return x + rng.choice([0.0, 5e-9, -1e-8, x * 1e-5, -x * 5e-6])

    a = [element() if kind == "double" else complex(element(), element()) for _ in range(n)]
    b = [near(x) if kind == "double" else complex(near(x.real), near(x.imag)) for x in a]
    record = rng.choice([None, (2, 1e-5, 1e-8), (1, 1e-3, 0.0), (2, 0.0, 0.0)])
    yield a, b, record
    for p in sorted({0, n - 1, n // 2, rng.randrange(n)}) if n else ():
        for bad in (2.0, NAN, INF):
            c = list(b)
            c[p] = (a[p] * 2 + 1 if bad == 2.0 else bad) if kind == "double" else \
                complex(c[p].real, c[p].imag * 2 + 1 if bad == 2.0 else bad)
            yield a, c, record


# a's and b's strides in elements: every second element (read as vectors over the gaps),
# reversed, spaced, and a cache line or more apart (walked).
CLOSE_STRIDES = {"every second": (2, 2), "reversed beside every second": (-1, 2), "odd stride": (3, 1),
                 "every second beside reversed": (2, -1), "a line apart": (8, 1)}


@pytest.mark.parametrize("layout", list(layouts.SHIFTS) + list(CLOSE_STRIDES))
@pytest.mark.parametrize("kind", ["double", "complex"])
def test_close_at_every_block_length(ops, kind, layout):
    """The inline rule against the sequential model: lengths around every block, a and b
    off the alignment by different amounts or strided, the deciding pair anywhere."""
    rng = random.Random("close %s %s" % (kind, layout))
    entry = ops["allclose" if kind == "double" else "callclose"]
    size = bindings.ELEMENT[kind][1]
    failures = []
    for n in layouts.VECTOR_LENGTHS:
        for a, b, fields in close_pairs(rng, kind, n):
            if layout in CLOSE_STRIDES:
                va, vb = (Vector(kind, v, stride=k * size) for v, k in zip((a, b), CLOSE_STRIDES[layout]))
            else:
                va = Vector(kind, a, shift=layouts.SHIFTS[layout])
                vb = Vector(kind, b, shift=(layouts.SHIFTS[layout] + 24) % 64)
            record = None if fields is None else ctypes.pointer(Tolerances(*fields))
            got, want = entry(va.view, vb.view, record), ref.allclose(kind, a, b, fields)
            if got != want:
                failures.append((n, fields, got, want))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[:3])


# Each view flush against a guard page, at either end of its span, at the strides of
# each way the exact paths read a view: packed, every second element (whose vectors span
# the gaps, the last one's too), reversed (read from below the element at its start) and
# spaced; one byte read past an end faults.
EXACT_READS = """
import ctypes
g = guard.Guarded(pages=4)
orders = [ctypes.byref(bindings.Order(1, p)) for p in (2.0, 3.0)]
calls = {"double": [lambda v: ops.norm(v, orders[0]), lambda v: ops.norm(v, orders[1]),
                    lambda v: ops.allclose(v, v, None)],
         "complex": [lambda v: ops.cnorm(v, orders[0]), ops.cabs, ops.csqrt]}
for kind, size in (("double", 8), ("complex", 16)):
    for k in (1, 2, -1, -2, 3):
        stride = k * size
        for n in list(range(1, 70)) + [127, 128, 129, 191, 192, 193, 255, 256, 257]:
            span = (n - 1) * abs(stride)
            first_up, first_down = (g.high - size - span, g.low) if k > 0 else (g.high - size, g.low + span)
            for start in (first_up, first_down):
                view = g.view(kind, start, [1.5] * n, stride)
                for call in calls[kind]:
                    call(view)
print("done")
"""


def test_exact_paths_read_only_the_elements_of_the_view():
    finished = guard.run(EXACT_READS)
    assert finished.status == 0 and finished.out.endswith("done\n"), (
        finished.status, finished.out[-200:], finished.err[-2000:])


# allclose of n doubles that differ at element 0 alone, of which only the first half of
# a's lies in readable memory: the loops read whole blocks of four vectors (of the exact
# paths' width: 16 bytes at baseline, 32 at avx2, 64 at avx512) before testing any, so the
# call faults exactly when the process applies value_math's rule inline with loops of
# that block; the element-by-element walk, and calls of the bound entry, stop at element 0.
OWN_RULE_PROBE = """
n = %d
a = g.view("double", g.high - 4 * n, [1.0] * (n // 2), 8, n)
b = bindings.Vector("double", [2.0] + [1.0] * (n - 1))
print(ops.allclose(a, b.view, None))
"""
BLOCKS = {"baseline": 8, "avx2": 16, "avx512": 32}


def test_own_isclose_is_applied_inline_by_the_loops():
    from zelkon.ops.__main__ import cpu_level
    level = cpu_level()
    for n in (8, 16, 32):
        child = guard.run(OWN_RULE_PROBE % n)
        faulted = child.status == -11
        assert faulted or (child.status == 0 and child.out.split() == ["0"]), child.err
        assert faulted == (BLOCKS.get(level) == n), (level, n)


FOREIGN_VALUE_MATH = '''
import ctypes, sys
sys.path.insert(0, %r)
from support import bindings

calls = []


def _isclose(a, b, record):
    r = record.contents
    calls.append(["isclose", a, b, r.n, r.rtol, r.atol])
    return int(abs(a - b) <= r.atol + r.rtol * abs(b))


def _cisclose(a, b, record):
    r = record.contents
    calls.append(["cisclose", a.real, a.imag, b.real, b.imag, r.n, r.rtol, r.atol])
    return int(abs(a.real - b.real) <= r.atol + r.rtol * abs(b.real) and
               abs(a.imag - b.imag) <= r.atol + r.rtol * abs(b.imag))


_types = {name: ctypes.CFUNCTYPE(restype, *argtypes) for name, _, restype, argtypes in bindings.VALUE_MATH}
_functions = [_types["isclose"](_isclose), _types["cisclose"](_cisclose)]
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_names = [signature.encode() for _, signature, _, _ in bindings.VALUE_MATH]
__pyx_capi__ = {name: _new(ctypes.cast(function, ctypes.c_void_p).value, signature, None)
                for name, function, signature in zip(("isclose", "cisclose"), _functions, _names)}
'''

FOREIGN_CALLS = r"""
import json, sys
from support import bindings
import zelkon.ops.value_math as value_math

ops = bindings.entries()
out = []
a = [float(i) for i in range(40)]
for b, record in ((a[:25] + [99.0] + a[26:], None), (list(a), bindings.Tolerances(2, 0.5, 0.25)),
                  (a[:3] + [3.5] + a[4:], bindings.Tolerances(1, 0.1, 7.0))):
    del value_math.calls[:]
    result = ops.allclose(bindings.Vector("double", a).view, bindings.Vector("double", b).view, record)
    out.append([result, value_math.calls[:]])
za = [complex(i, -i) for i in range(20)]
zb = za[:11] + [complex(11.0, 5.0)] + za[12:]
del value_math.calls[:]
out.append([ops.callclose(bindings.Vector("complex", za).view, bindings.Vector("complex", zb).view, None),
            value_math.calls[:]])
print(json.dumps(out))
"""


def test_a_foreign_isclose_is_called_pair_by_pair(tmp_path):
    """A stand-in registered in place of value_math: array_math calls its isclose and
    cisclose once per pair, in order, with a record of count 2 and the resolved
    tolerances, up to the first pair that is not close."""
    import zelkon.ops.array_math as array_math
    package = tmp_path / "zelkon" / "ops"
    package.mkdir(parents=True)
    (tmp_path / "zelkon" / "__init__.py").write_text(u"")
    (package / "__init__.py").write_text(u"")
    (package / "value_math.py").write_text(u"" + FOREIGN_VALUE_MATH % HERE)
    fakes.place(array_math.__file__, package)
    (r1, c1), (r2, c2), (r3, c3), (r4, c4) = fresh.run(FOREIGN_CALLS, path=str(tmp_path)).json()
    a = [float(i) for i in range(40)]
    assert r1 == 0 and c1 == [["isclose", a[i], a[i] if i < 25 else 99.0, 2, 1e-5, 1e-8] for i in range(26)]
    assert r2 == 1 and c2 == [["isclose", x, x, 2, 0.5, 0.25] for x in a]
    assert r3 == 0 and c3 == [["isclose", a[i], a[i] if i < 3 else 3.5, 2, 0.1, 1e-8] for i in range(4)]
    assert r4 == 0 and c4 == [["cisclose", float(i), -float(i), float(i), 5.0 if i == 11 else -float(i), 2, 1e-5,
                               1e-8] for i in range(12)]
