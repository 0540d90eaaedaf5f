"""Element-wise maps: sign, fabs, sqrt of doubles; csign, cabs, csqrt of complex numbers.

Values are compared as packed bytes, so signed zeros and NaN bits count. The differential
check walks each view in Python, one element after the other, and applies the element
function there: plain arithmetic for sign, fabs and csign, and the system math library
(the one the kernels are built on) for sqrt, cabs and csqrt.
"""
import ctypes
import math
import random
import struct

import pytest

from support import bindings, layouts, libm
from support.bindings import Vector

INF = float("inf")
NAN = float("nan")
# What the hardware gives for an invalid operation (0/0, sqrt(-1), inf - inf).
INVALID = INF - INF

# entry -> (input kind, result kind)
KINDS = {
    "sign": ("double", "int"), "fabs": ("double", "double"), "sqrt": ("double", "double"),
    "csign": ("complex", "complex"), "cabs": ("complex", "double"), "csqrt": ("complex", "complex"),
}
PACK = {"int": "=i", "double": "=d", "complex": "=dd"}


def pack(kind, value):
    if kind == "complex":
        return struct.pack("=dd", value.real, value.imag)
    return struct.pack(PACK[kind], value)


def from_bits(pattern):
    return struct.unpack("=d", struct.pack("=Q", pattern))[0]


def call_map(ops, caller, name, x):
    """The result elements as packed bytes, with the input buffer checked untouched."""
    before = x.raw()
    r = ops[name](x.view)
    try:
        result_kind = KINDS[name][1]
        size = bindings.ELEMENT[result_kind][1]
        assert (r.shape[0], r.strides[0]) == (x.n, size)
        got = [ctypes.string_at(r.data + i * size, size) for i in range(x.n)]
    finally:
        caller.release(ctypes.addressof(r))
    assert x.raw() == before
    return got


# ---- Edge values -------------------------------------------------------------------------

def same(kind, got_bytes, expected):
    """Bit equality, except that an expected NaN part accepts any NaN."""
    if kind == "int":
        return struct.unpack("=i", got_bytes)[0] == expected
    if kind == "complex":
        re, im = struct.unpack("=dd", got_bytes)
        return same("double", struct.pack("=d", re), expected.real) and \
            same("double", struct.pack("=d", im), expected.imag)
    got = struct.unpack("=d", got_bytes)[0]
    if math.isnan(expected):
        return math.isnan(got)
    return got_bytes == struct.pack("=d", expected)


# group -> (entry, inputs, expected results)
EDGES = {
    "sign of every class": ("sign", [2.5, -0.0, 0.0, -1e-300, NAN, INF, -INF, 5e-324, -NAN],
                            [1, 0, 0, -1, 0, 1, -1, 1, 0]),
    "fabs clears the sign": ("fabs", [-0.0, 0.0, -2.0, -INF, -5e-324, 3.0],
                             [0.0, 0.0, 2.0, INF, 5e-324, 3.0]),
    "sqrt of negatives is NaN": ("sqrt", [4.0, -0.0, 0.0, -1.0, INF, -INF, NAN, -5e-324, 5e-324, 2.0],
                                 [2.0, -0.0, 0.0, NAN, INF, NAN, NAN, NAN, 2.2227587494850775e-162,
                                  1.4142135623730951]),
    "cabs without overflow or underflow": ("cabs", [3 + 4j, complex(1e308, 1e308), complex(1e-300, -1e-300),
                                                    complex(-0.0, -0.0), complex(-5, 12)],
                                           [5.0, 1.4142135623730951e308, 1.414213562373095e-300, 0.0, 13.0]),
    "cabs of infinities beats NaN": ("cabs", [complex(-INF, NAN), complex(NAN, INF), complex(NAN, 1.0),
                                              complex(INF, 0.0)],
                                     [INF, INF, NAN, INF]),
    "csqrt branch cut": ("csqrt", [complex(-4.0, 0.0), complex(-4.0, -0.0), complex(0.0, 2.0), complex(0.0, -0.0),
                                   complex(0.0, -1.0), complex(4.0, 0.0)],
                         [complex(0.0, 2.0), complex(0.0, -2.0), complex(1.0, 1.0), complex(0.0, -0.0),
                          complex(0.7071067811865476, -0.7071067811865476), complex(2.0, 0.0)]),
    "csign is 1/conj(z)": ("csign", [complex(3.0, 4.0), complex(2.0, 0.0), complex(0.0, -0.5), complex(-2.0, -0.0)],
                           [complex(0.12, 0.16), complex(0.5, 0.0), complex(0.0, -2.0), complex(-0.5, -0.0)]),
    "csign of zero and NaN": ("csign", [0j, complex(-0.0, 0.0), complex(NAN, 1.0), complex(1.0, NAN)],
                              [complex(NAN, NAN)] * 4),
    # re*re + im*im overflows: finite parts become signed zeros, infinite ones NaN.
    "csign when d overflows": ("csign", [complex(1e200, 1e200), complex(-1e200, 3.0), complex(INF, 1.0),
                                         complex(-2.0, -INF)],
                               [0j, complex(-0.0, 0.0), complex(NAN, 0.0), complex(-0.0, NAN)]),
    # ... or underflows to 0: nonzero parts become signed infinities, zero parts NaN.
    "csign when d underflows": ("csign", [complex(1e-200, 0.0), complex(-1e-200, -1e-200), complex(0.0, -1e-170)],
                                [complex(INF, NAN), complex(-INF, -INF), complex(NAN, -INF)]),
}


@pytest.mark.parametrize("group", sorted(EDGES))
def test_edge_values(ops, caller, group):
    name, inputs, expected = EDGES[group]
    kind, result_kind = KINDS[name]
    got = call_map(ops, caller, name, Vector(kind, inputs))
    wrong = [(x, struct.unpack(PACK[result_kind], g), e)
             for x, g, e in zip(inputs, got, expected) if not same(result_kind, g, e)]
    assert wrong == []


@pytest.mark.parametrize("pattern", [0x8000000000000000, 0xFFF8000000000000, 0xFFF0000000001234,
                                     0xFFFFFFFFFFFFFFFF, 0x7FF4000000000001, 0x800FFFFFFFFFFFFF])
def test_fabs_clears_only_the_sign_bit(ops, caller, pattern):
    # NaNs included, signalling ones too: the payload stays as it was.
    got = call_map(ops, caller, "fabs", Vector("double", [from_bits(pattern)]))
    assert got == [struct.pack("=Q", pattern & ~(1 << 63))]


# ---- Differential check over strided views -----------------------------------------------

def reference_sign(x):
    return 1 if x > 0.0 else (-1 if x < 0.0 else 0)


def reference_fabs(x):
    return from_bits(struct.unpack("=Q", struct.pack("=d", x))[0] & ~(1 << 63))


def reference_sqrt(x):
    return INVALID if x < 0.0 else math.sqrt(x)


def divide(a, d):
    # Python refuses a zero divisor; IEEE gives a signed infinity, or NaN for 0/0.
    if d == 0.0:
        return a * math.copysign(INF, d) if a != 0.0 else INF * 0.0
    return a / d


def reference_csign(z):
    d = z.real * z.real + z.imag * z.imag
    return complex(divide(z.real, d), divide(z.imag, d))


REFERENCES = {"sign": reference_sign, "fabs": reference_fabs, "sqrt": reference_sqrt,
              "csign": reference_csign, "cabs": libm.cabs, "csqrt": libm.csqrt}

SPECIAL = [0.0, -0.0, INF, -INF, NAN, -NAN, from_bits(0x7FF8000000000ABC), 5e-324, -5e-324, 1e-310,
           2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 4.0, -4.0]


def sample_values(kind, n, seed):
    rng = random.Random(seed)

    def one():
        pick = rng.random()
        if pick < 0.25:
            return rng.choice(SPECIAL)
        if pick < 0.6:
            return rng.uniform(-100.0, 100.0)
        return math.ldexp(rng.uniform(-1.0, 1.0), rng.randint(-1074, 1024))

    if kind == "complex":
        return [complex(one(), one()) for _ in range(n)]
    return [one() for _ in range(n)]


# Every stride of the shared layouts, and a contiguous view at an odd address.
LAYOUTS = layouts.NAMES + [layouts.MISALIGNED]
LENGTHS = layouts.LENGTHS[1:]


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("name", sorted(KINDS))
def test_maps_agree_with_a_sequential_reference(ops, caller, name, layout):
    kind, result_kind = KINDS[name]
    reference = REFERENCES[name]
    for n in LENGTHS:
        x = layouts.vector(kind, sample_values(kind, n, seed=n), layout)
        viewed = x.values()
        expected = [pack(result_kind, reference(v)) for v in viewed]
        got = call_map(ops, caller, name, x)
        wrong = [(i, viewed[i], struct.unpack(PACK[result_kind], got[i]), reference(viewed[i]))
                 for i in range(n) if got[i] != expected[i]]
        assert wrong == [], "n=%d" % n


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
@pytest.mark.parametrize("name", ["sign", "fabs", "sqrt"])
def test_unit_stride_maps_at_every_block_length(ops, caller, name, shift):
    """Unit-stride views go to the vector loops: whole vectors, then the last few
    elements; lengths around every vector width and starts off the vectors' alignment.
    The result must hold exactly n elements, each as the element function gives it."""
    kind, result_kind = KINDS[name]
    reference = REFERENCES[name]
    for n in layouts.VECTOR_LENGTHS[1:]:
        x = Vector(kind, sample_values(kind, n, seed="%s %d" % (name, n)), shift=layouts.SHIFTS[shift])
        viewed = x.values()
        got = call_map(ops, caller, name, x)
        wrong = [(i, viewed[i], struct.unpack(PACK[result_kind], got[i]), reference(viewed[i]))
                 for i in range(n) if got[i] != pack(result_kind, reference(viewed[i]))]
        assert wrong == [], "n=%d" % n
