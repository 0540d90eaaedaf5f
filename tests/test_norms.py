"""p-norms of double and double-complex vectors.

+inf and -inf take the extreme of the absolute values (fabs or cabs, then the scan
rule); 0 counts the non-zero elements; every other order, NaN included, is the power sum
in index order with the system pow: sum of pow(|x|, p), then pow(sum, 1.0 / p). A failed
temporary of the orders +-inf is reported as unraisable (test_unraisable_reports.py).
"""
import ctypes
import math
import random
import struct

import pytest

from support import fresh, layouts
from support.libm import cabs as libm_cabs
from support.libm import pow as libm_pow
from support.threads import run_at_once
from support.bindings import Order, Vector, bits

NAN = float("nan")
INF = float("inf")



def c_pow(x, y):
    """C pow for x >= 0: math.pow raises where C returns +inf."""
    try:
        return math.pow(x, y)
    except (ValueError, OverflowError):  # 0 to a negative power, overflow
        return INF


def reference_norm(magnitudes, order):
    """The norm of the given |x[i]| by the sequential rules."""
    if order == INF or order == -INF:
        extreme = magnitudes[0]
        for v in magnitudes[1:]:
            if (v > extreme) if order > 0 else (v < extreme):
                extreme = v
        return extreme
    res = 0.0
    if order == 0:
        for v in magnitudes:
            res += 1.0 if v != 0 else 0.0
        return res
    for v in magnitudes:
        res += c_pow(v, order)
    return c_pow(res, 1.0 / order)


def call_norm(ops, entry, vector, record):
    """record: None for a null pointer, else (__pyx_n, order)."""
    return ops[entry](vector.view, None if record is None else ctypes.byref(Order(*record)))


def same(got, want):
    """Bits equal; any NaN matches any NaN (pow does not fix a NaN's payload)."""
    return (got != got and want != want) or bits(got) == bits(want)


# ---- Named cases ----------------------------------------------------------------------

# (entry, values, record, expected); record None is a null pointer, else (__pyx_n, order).
NORM_CASES = {
    "default order: null record": ("norm", [3.0, 4.0], None, 5.0),
    "default order: count 0 ignores the field": ("norm", [3.0, 4.0], (0, 1.0), 5.0),
    "default order: negative count": ("norm", [3.0, 4.0], (-1, 1.0), 5.0),
    "count above 1 still reads the order": ("norm", [3.0, 4.0], (2, 1.0), 7.0),
    "cnorm default order": ("cnorm", [3 + 4j], None, 5.0),
    # pow(pow(a, 2) + pow(b, 2), 0.5); sqrt, hypot or a * a all give 1.848800165613543.
    "order 2 squares and roots with pow": ("norm", [1.2875860202409406, 1.3267193723062767], None,
                                           1.8488001656135433),
    "order 1": ("norm", [3.0, -4.0], (1, 1.0), 7.0),
    "+inf": ("norm", [1.0, -5.0, 2.0], (1, INF), 5.0),
    "-inf": ("norm", [1.0, -5.0, 2.0], (1, -INF), 1.0),
    "cnorm +inf": ("cnorm", [1 + 1j, 3 + 4j], (1, INF), 5.0),
    "cnorm -inf": ("cnorm", [3 + 4j, 1 + 1j], (1, -INF), math.sqrt(2.0)),
    "+inf: NaN first is the result": ("norm", [NAN, 1.0], (1, INF), NAN),
    "+inf: NaN later is ignored": ("norm", [1.0, NAN], (1, INF), 1.0),
    "-inf: NaN first is the result": ("norm", [NAN, 1.0], (1, -INF), NAN),
    "-inf: NaN later is ignored": ("norm", [1.0, NAN, 0.5], (1, -INF), 0.5),
    "cnorm -inf: NaN modulus later is ignored": ("cnorm", [2.0, complex(NAN, 1.0)], (1, -INF), 2.0),
    "order 0 counts NaN, not -0.0": ("norm", [0.0, 2.0, -0.0, NAN], (1, 0.0), 2.0),
    "order -0.0 is order 0": ("norm", [0.0, 2.0, -0.0, NAN], (1, -0.0), 2.0),
    "cnorm order 0: NaN in the imaginary part": ("cnorm", [0j, complex(0.0, NAN), 3.0], (1, 0.0), 2.0),
    "cnorm order 0: NaN in the real part": ("cnorm", [complex(NAN, 0.0), complex(-0.0, -0.0), 2j], (1, 0.0),
                                            2.0),
    "order -1 with a zero element": ("norm", [0.0, 1.0], (1, -1.0), 0.0),
    "order -1": ("norm", [2.0, -2.0], (1, -1.0), 1.0),
    "order -2": ("norm", [4.0], (1, -2.0), 4.0),
    "NaN order: power sum of 2": ("norm", [2.0], (1, NAN), NAN),
    "NaN order: pow(1, NaN) is 1": ("norm", [1.0], (1, NAN), 1.0),
    "cnorm NaN order: pow(1, NaN) is 1": ("cnorm", [1j], (1, NAN), 1.0),
    "infinite element, positive order": ("norm", [1.0, -INF], (1, 3.0), INF),
    "NaN element, positive order": ("norm", [1.0, NAN], None, NAN),
    "overflowing sum": ("norm", [1e300, 1e300], None, INF),
    "empty: default order": ("norm", [], None, 0.0),
    "empty: order 0": ("norm", [], (1, 0.0), 0.0),
    "empty: order -1": ("norm", [], (1, -1.0), INF),
    "cnorm empty: default order": ("cnorm", [], None, 0.0),
    "cnorm empty: order -1": ("cnorm", [], (1, -1.0), INF),
}


@pytest.mark.parametrize("entry, values, record, expected", list(NORM_CASES.values()), ids=list(NORM_CASES))
def test_norm(ops, entry, values, record, expected):
    vector = Vector("complex" if entry == "cnorm" else "double", values)
    got = call_norm(ops, entry, vector, record)
    assert same(got, expected), (got, expected)


# ---- Differential check against the sequential reference ------------------------------

LENGTHS = layouts.LENGTHS[1:]
ORDERS = [None, 1.0, 2.0, 3.0, 0.5, 2.5, 1.0 / 3.0, -1.0, -2.5, 0.0, INF, -INF, NAN]


def random_double(rng):
    """Full-precision values over a wide range, with a few zeros, NaN and infinities."""
    r = rng.random()
    if r < 0.04:
        return rng.choice([0.0, -0.0, NAN, INF, -INF, 1e300])
    return rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-40, 40)


def test_order_2_is_pow_not_a_square_root(ops):
    """Order 2 is pow(x, 2) per term and pow(res, 0.5) at the end: glibc's pow differs
    from a correct square and a correct root about once in a thousand calls, so a few
    thousand vectors tell them apart."""
    rng = random.Random("order 2")
    failures = []
    for _ in range(3000):
        vector = Vector("double", [rng.uniform(-2.0, 2.0) for _ in range(rng.randint(1, 8))])
        values = vector.values()
        got, want = call_norm(ops, "norm", vector, None), reference_norm([abs(v) for v in values], 2.0)
        if not same(got, want):
            failures.append((values, got, want))
    assert failures == []


@pytest.mark.parametrize("layout", layouts.NAMES)
def test_norms_match_reference(ops, layout):
    rng = random.Random("norms " + layout)
    double_stride, complex_stride = layouts.strides(8)[layout], layouts.strides(16)[layout]
    failures = []
    for n in LENGTHS:
        for _ in range(6):
            vector = Vector("double", [random_double(rng) for _ in range(n)], stride=double_stride)
            cvector = Vector("complex", [complex(random_double(rng), random_double(rng)) for _ in range(n)],
                             stride=complex_stride)
            magnitudes = [abs(v) for v in vector.values()]
            moduli = [libm_cabs(z) for z in cvector.values()]
            for order in ORDERS:
                record = None if order is None else (1, order)
                p = 2.0 if order is None else order
                for entry, v, m in (("norm", vector, magnitudes), ("cnorm", cvector, moduli)):
                    got, want = call_norm(ops, entry, v, record), reference_norm(m, p)
                    if not same(got, want):
                        failures.append((entry, order, v.values(), got, want))
    assert failures == []


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
def test_unit_stride_infinite_orders_at_every_block_length(ops, shift):
    """The orders +-inf of a unit-stride vector scan the magnitudes in the vector loops:
    lengths around every block, starts off the vectors' alignment, NaN first, last and
    scattered, infinities of both signs and zeros of both signs among the values."""
    rng = random.Random("unit stride norms " + shift)
    failures = []
    for n in layouts.VECTOR_LENGTHS[1:]:
        values = [random_double(rng) for _ in range(n)]
        cases = [values, [NAN] + values[1:], values[:-1] + [NAN]]
        cases.append([NAN if rng.random() < 0.05 else v for v in values])
        cases.append([rng.choice([0.0, -0.0, INF, -INF, -1e300, 5e-324]) for _ in range(n)])
        for case in cases:
            vector = Vector("double", case, shift=layouts.SHIFTS[shift])
            for order in (INF, -INF):
                got, want = call_norm(ops, "norm", vector, (1, order)), reference_norm([abs(v) for v in case], order)
                if not same(got, want):
                    failures.append((n, order, got, want))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[0])


def powers_of_two():
    return [math.ldexp(1.0, k) for k in range(-1074, 1024)]


def test_pow_to_the_first_returns_its_argument():
    """Order 1 adds the magnitudes themselves instead of pow(|x|, 1.0): the system pow,
    accurate to about half an ULP, can return an exact result a only as a, except where
    a neighbour of a lies nearer than one ULP, which is the double below a power of two.
    So: every power of two (subnormals included), the special values, and a large
    sample of other doubles, negative ones too, on this machine's system pow."""
    assert len(powers_of_two()) == 2098
    rng = random.Random("pow to the first")
    sample = [struct.unpack("=d", struct.pack("=Q", rng.getrandbits(64)))[0] for _ in range(300000)]
    sample += [rng.uniform(0.0, 1e3) for _ in range(100000)]
    values = powers_of_two() + [-x for x in powers_of_two()] + [0.0, -0.0, INF, -INF, NAN] + sample
    wrong = [x for x in values if not same(libm_pow(x, 1.0), x)]
    assert wrong == []


# ---- Temporaries: no leak, and threads --------------------------------------------------

# Calls each kernel that allocates and releases a temporary vector many times and prints
# the growth of the resident set, in bytes, for each.
LEAK_SCRIPT = r"""
import ctypes, json
from support import bindings
from support.memory import resident_bytes

ops = bindings.entries()
doubles = bindings.Vector("double", [float(i) - 31.5 for i in range(64)])
complexes = bindings.Vector("complex", [complex(i, -i) for i in range(64)])
empty_doubles = bindings.Vector("double", [])
plus, minus = bindings.Order(1, float("inf")), bindings.Order(1, -float("inf"))
calls = {
    "norm +inf": lambda: ops.norm(doubles.view, ctypes.byref(plus)),
    "norm -inf": lambda: ops.norm(doubles.view, ctypes.byref(minus)),
    "cnorm +inf": lambda: ops.cnorm(complexes.view, ctypes.byref(plus)),
    "cnorm -inf": lambda: ops.cnorm(complexes.view, ctypes.byref(minus)),
    "cabs_width": lambda: ops.cabs_width(complexes.view),
    "norm +inf, empty (reported)": lambda: ops.norm(empty_doubles.view, ctypes.byref(plus)),
}

growth = {}
for name, call in sorted(calls.items()):
    count = 20000 if "reported" in name else 100000
    for _ in range(2000):
        call()
    before = resident_bytes()
    for _ in range(count):
        call()
    growth[name] = resident_bytes() - before
print(json.dumps(growth))
"""


def test_temporaries_do_not_leak():
    """The orders +-inf and cabs_width release their temporary on every call, and the
    reported path frees the exception: memory stays flat (a leaked 512-byte block per
    call would be 50 MB)."""
    growth = fresh.run(LEAK_SCRIPT).json()
    assert len(growth) == 6
    assert max(growth.values()) < 2 * 1024 * 1024, growth


def test_concurrent_norms_agree(ops):
    """Threads released together at a barrier compute every kind of norm at once,
    the orders +-inf allocating and releasing their temporaries concurrently."""
    rng = random.Random("threads")
    doubles = [Vector("double", [random_double(rng) for _ in range(n)]) for n in (1, 9, 40, 150)]
    complexes = [Vector("complex", [complex(random_double(rng), random_double(rng)) for _ in range(n)])
                 for n in (1, 9, 40, 150)]
    cases = []
    for order in ORDERS:
        record = None if order is None else (1, order)
        p = 2.0 if order is None else order
        cases += [("norm", v, record, reference_norm([abs(x) for x in v.values()], p)) for v in doubles]
        cases += [("cnorm", v, record, reference_norm([libm_cabs(z) for z in v.values()], p))
                  for v in complexes]
    rounds = 60

    def work(t):
        failures = []
        for _ in range(rounds):
            for entry, vector, record, want in cases:
                got = call_norm(ops, entry, vector, record)
                if not same(got, want):
                    failures.append((entry, record, vector.values(), got, want))
        return failures

    failures = sum(run_at_once(8, work), [])
    assert failures == []
