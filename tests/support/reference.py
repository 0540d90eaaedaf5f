"""A sequential pure-Python model of the comparison and reduction kernels.

Every operation is done one element at a time in index order, in the arithmetic of the
result type: integers wrap modulo 2**32 or 2**64 and are read back signed or unsigned,
every float partial result is rounded to single precision, doubles are Python floats,
and complex values are handled as two doubles, multiplied by C's own complex product.
Comparing `bits` of a kernel's result with `bits` of the model's checks the kernel bit
for bit.
"""
import atexit
import ctypes
import math
import os
import shutil
import struct
import subprocess
import tempfile

INF = float("inf")
NAN = float("nan")

# kind -> (bits, signed)
INTEGERS = {
    "int": (32, True),
    "unsigned int": (32, False),
    "long": (64, True),
    "unsigned long": (64, False),
}
FLOATS = ("float", "double")
PACK = {"int": "=i", "unsigned int": "=I", "long": "=q", "unsigned long": "=Q", "float": "=f", "double": "=d"}


def integer_range(kind):
    width, signed = INTEGERS[kind]
    return (-(1 << (width - 1)), (1 << (width - 1)) - 1) if signed else (0, (1 << width) - 1)


def wrap(kind, value):
    """The integer `value` reduced modulo 2**width and read as `kind`."""
    width, signed = INTEGERS[kind]
    value &= (1 << width) - 1
    if signed and value >> (width - 1):
        value -= 1 << width
    return value


def f32(x):
    """x rounded to single precision, to nearest. The double result of one operation on
    two singles rounds to the same single as the exact result would (53 >= 2 * 24 + 2)."""
    try:
        return struct.unpack("=f", struct.pack("=f", x))[0]
    except OverflowError:  # the rounding went past the largest single
        return math.copysign(INF, x)


def coerce(kind, value):
    """A value as an element of `kind` holds it."""
    if kind in INTEGERS:
        return wrap(kind, value)
    if kind == "float":
        return f32(value)
    if kind == "double":
        return float(value)
    return complex(value)


def _part_bits(fmt, x):
    # The sign and payload of a NaN that the hardware produces are not fixed by the
    # arithmetic rules, so any NaN compares as the same token.
    if isinstance(x, float) and math.isnan(x):
        return "nan"
    return struct.pack(fmt, x)


def bits(kind, value):
    """Bytes of `value` stored as `kind` (NaNs as one token): equal bits, equal results."""
    if kind == "complex":
        value = complex(value)
        return (_part_bits("=d", value.real), _part_bits("=d", value.imag))
    return _part_bits(PACK[kind], value)


# ---- Arithmetic of one step ---------------------------------------------------------

def add(kind, a, b):
    if kind in INTEGERS:
        return wrap(kind, a + b)
    if kind == "float":
        return f32(a + b)
    if kind == "double":
        return a + b
    return complex(a.real + b.real, a.imag + b.imag)


_complex_product = None


def complex_multiply(res, x):
    """res * x as C computes the product of two complex doubles, recovery of infinities
    included: compiled from complex_product.c on first use, written apart from the kernel."""
    global _complex_product
    if _complex_product is None:
        directory = tempfile.mkdtemp(prefix="zelkon-complex-product-")
        atexit.register(shutil.rmtree, directory, True)
        library = os.path.join(directory, "complex_product.so")
        # ISO C: no fused multiply-add, no fast-math, the full product with recovery.
        subprocess.check_call(["gcc", "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror",
                               "-shared", "-fPIC", os.path.join(os.path.dirname(__file__), "complex_product.c"),
                               "-o", library])
        function = ctypes.CDLL(library).complex_product
        function.argtypes = [ctypes.c_double] * 4 + [ctypes.POINTER(ctypes.c_double)]
        function.restype = None
        _complex_product = function
    out = (ctypes.c_double * 2)()
    _complex_product(res.real, res.imag, x.real, x.imag, out)
    return complex(out[0], out[1])


def multiply(kind, a, b):
    if kind in INTEGERS:
        return wrap(kind, a * b)
    if kind == "float":
        return f32(a * b)
    if kind == "double":
        return a * b
    return complex_multiply(a, b)


# ---- Reductions ---------------------------------------------------------------------

def zero(kind):
    return {"float": 0.0, "double": 0.0, "complex": 0j}.get(kind, 0)


def one(kind):
    return {"float": 1.0, "double": 1.0, "complex": 1 + 0j}.get(kind, 1)


def vsum(kind, values):
    res = zero(kind)
    for x in values:
        res = add(kind, res, x)
    return res


def vprod(kind, values):
    res = one(kind)
    for x in values:
        res = multiply(kind, res, x)
    return res


def mean(values):
    total = vsum("double", values)
    return total / float(len(values)) if values else NAN  # 0.0 / 0.0


# ---- Comparisons --------------------------------------------------------------------

def element_equal(kind, a, b):
    """IEEE equality for the floating types (NaN unequal to itself, 0.0 == -0.0); the real
    parts of complex values decide first."""
    if kind == "complex":
        return a.real == b.real and a.imag == b.imag
    return a == b


def equal(kind, a, b):
    if len(a) != len(b):
        return 0
    return int(all(element_equal(kind, x, y) for x, y in zip(a, b)))


DEFAULT_TOLERANCES = (1e-5, 1e-8)


def tolerances(record):
    """(rtol, atol) from an optional record given as None or (count, rtol, atol)."""
    rtol, atol = DEFAULT_TOLERANCES
    if record is not None and record[0] > 0:
        rtol = record[1]
        if record[0] > 1:
            atol = record[2]
    return rtol, atol


def isclose(a, b, rtol, atol):
    """Any two infinities are close; the tolerance scales with b; NaN is close to nothing."""
    if math.isinf(b):
        return math.isinf(a)
    if math.isinf(a):
        return False
    return abs(a - b) <= atol + rtol * abs(b)


def cisclose(a, b, rtol, atol):
    return isclose(a.real, b.real, rtol, atol) and isclose(a.imag, b.imag, rtol, atol)


def allclose(kind, a, b, record=None):
    rtol, atol = tolerances(record)
    if len(a) != len(b):
        return 0
    rule = cisclose if kind == "complex" else isclose
    return int(all(rule(x, y, rtol, atol) for x, y in zip(a, b)))


# ---- Extremes and element functions -------------------------------------------------

def extremes(values):
    """(minimum, maximum, argmin, argmax) of a non-empty sequence by the scan rule: x[0]
    starts, a later element replaces the running value only when strictly beyond it."""
    minimum = maximum = values[0]
    argmin = argmax = 0
    for i in range(1, len(values)):
        v = values[i]
        if v < minimum:
            minimum, argmin = v, i
        if v > maximum:
            maximum, argmax = v, i
    return minimum, maximum, argmin, argmax


def sign(x):
    """+1, -1, or 0 for both zeros and NaN."""
    return 1 if x > 0.0 else (-1 if x < 0.0 else 0)


def fabs(x):
    """x with its sign bit cleared, NaN payloads kept."""
    return struct.unpack("=d", struct.pack("=Q", struct.unpack("=Q", struct.pack("=d", x))[0] & ~(1 << 63)))[0]


def sqrt(x):
    """The correctly rounded square root; the invalid operation's NaN for a negative x, and a
    NaN itself for a NaN."""
    return (INF - INF) if x < 0.0 else math.sqrt(x)
