"""Exact equality and closeness of two vectors: the element rules per type, the optional
tolerance record, early exit without reading further, and agreement with a sequential
model over every layout of a view."""
import ctypes
import random

import pytest

from support import guard, layouts
from support import reference as ref
from support.threads import run_at_once
from support.bindings import ELEMENT, FAMILY_KINDS, Tolerances, Vector

INF, NAN = ref.INF, ref.NAN

EQUAL_KINDS = FAMILY_KINDS
EQUAL_ENTRY = dict(zip(EQUAL_KINDS, ["__pyx_fuse_%dequal" % d for d in range(6)] + ["cequal"]))
CLOSE_ENTRY = {"double": "allclose", "complex": "callclose"}


def record(fields):
    """A pointer to a tolerance record (count, rtol, atol), or null for None."""
    if fields is None:
        return None
    return ctypes.pointer(Tolerances(*fields))


def check_equal(ops, kind, a, b, expected, strides=(None, None)):
    assert ref.equal(kind, a, b) == expected, "model"
    va, vb = Vector(kind, a, stride=strides[0]), Vector(kind, b, stride=strides[1])
    assert ops[EQUAL_ENTRY[kind]](va.view, vb.view) == expected


def check_close(ops, kind, a, b, fields, expected):
    assert ref.allclose(kind, a, b, fields) == expected, "model"
    va, vb = Vector(kind, a), Vector(kind, b)
    assert ops[CLOSE_ENTRY[kind]](va.view, vb.view, record(fields)) == expected


# ---- Exact equality -----------------------------------------------------------------

EQUAL = {
    "double NaN on both sides": ("double", [1.0, NAN], [1.0, NAN], 0),
    "float NaN on both sides": ("float", [1.0, NAN], [1.0, NAN], 0),
    "double NaN against a number": ("double", [NAN], [1.0], 0),
    "double signed zeros": ("double", [0.0], [-0.0], 1),
    "float signed zeros": ("float", [-0.0], [0.0], 1),
    "double infinities": ("double", [INF, -INF], [INF, -INF], 1),
    "double opposite infinities": ("double", [INF], [-INF], 0),
    "double subnormal is not zero": ("double", [5e-324], [0.0], 0),
    "float subnormal is not zero": ("float", [2.0**-149], [0.0], 0),
    "float last bit": ("float", [1.0], [1.0 + 2.0**-23], 0),
    "double last bit": ("double", [1.0], [1.0 + 2.0**-52], 0),
    "int equal": ("int", [-1, 7], [-1, 7], 1),
    "int second pair differs": ("int", [-1, 7], [-1, 8], 0),
    "int extremes": ("int", [-2**31, 2**31 - 1], [-2**31, 2**31 - 1], 1),
    "unsigned top bit": ("unsigned int", [2**32 - 1], [2**31 - 1], 0),
    "unsigned max": ("unsigned int", [2**32 - 1, 0], [2**32 - 1, 0], 1),
    "long differs above 32 bits": ("long", [2**32], [0], 0),
    "long min": ("long", [-2**63], [-2**63], 1),
    "unsigned long top bit": ("unsigned long", [2**64 - 1], [2**63 - 1], 0),
    "complex imag sign": ("complex", [1 + 2j], [1 - 2j], 0),
    "complex real differs": ("complex", [2 + 1j], [1 + 1j], 0),
    "complex signed zeros": ("complex", [complex(0.0, -0.0)], [complex(-0.0, 0.0)], 1),
    "complex NaN real": ("complex", [complex(NAN, 1.0)], [complex(NAN, 1.0)], 0),
    "complex NaN imag": ("complex", [complex(1.0, NAN)], [complex(1.0, NAN)], 0),
    "complex equal": ("complex", [1 + 2j, complex(-INF, 5e-324)], [1 + 2j, complex(-INF, 5e-324)], 1),
}


@pytest.mark.parametrize("kind, a, b, expected", list(EQUAL.values()), ids=list(EQUAL))
def test_equal(ops, kind, a, b, expected):
    check_equal(ops, kind, a, b, expected)


def test_every_second_double_equals_the_elements_it_selects(ops):
    check_equal(ops, "double", [1.0, 2.5, -0.0], [1.0, 2.5, 0.0], 1, strides=(16, 8))
    check_equal(ops, "double", [1.0, 2.5, -0.0], [1.0, 2.5, 0.5], 0, strides=(16, 8))


ALL_ENTRIES = [(kind, name) for kind, name in EQUAL_ENTRY.items()] + [(k, n) for k, n in CLOSE_ENTRY.items()]


def call(ops, name, kind, a, b):
    va, vb = Vector(kind, a), Vector(kind, b)
    return ops[name](*((va.view, vb.view) + ((None,) if name in CLOSE_ENTRY.values() else ())))


@pytest.mark.parametrize("kind, name", ALL_ENTRIES, ids=[n for _, n in ALL_ENTRIES])
def test_lengths(ops, kind, name):
    same = [ref.coerce(kind, x) for x in (1, 2, 3, 4)]
    assert call(ops, name, kind, [], []) == 1
    assert call(ops, name, kind, same[:3], same) == 0
    assert call(ops, name, kind, same, same[:3]) == 0
    assert call(ops, name, kind, same, same) == 1


# ---- Closeness ----------------------------------------------------------------------

# Records: defaults (1e-5, 1e-8) unless the count says otherwise.
RECORDS = {
    "null gives defaults": (None, [100000.0, 0.0], [100001.000005, 1e-8], 1),
    "count 0 gives defaults": ((0, 0.0, 0.0), [100000.0, 0.0], [100001.000005, 1e-8], 1),
    "negative count gives defaults": ((-1, 0.0, 0.0), [100000.0, 0.0], [100001.000005, 1e-8], 1),
    "most negative count": ((-2**31, 0.5, 100.0), [1.0], [2.0], 0),
    "count 1 takes rtol": ((1, 0.5, 1e300), [1.0], [2.0], 1),
    "count 1 keeps default atol": ((1, 0.5, 1e300), [2.0], [1.0], 0),
    "count 1 default atol at the boundary": ((1, 0.0, 1e300), [0.0], [1e-8], 1),
    "count 2 takes atol": ((2, 0.5, 100.0), [2.0], [1.0], 1),
    "count 2 zero atol": ((2, 0.5, 0.0), [2.0], [1.0], 0),
    "count 3 takes both": ((3, 0.5, 100.0), [2.0], [1.0], 1),
    "largest count": ((2**31 - 1, 0.0, 0.0), [1.0], [1.0 + 2.0**-52], 0),
    "negative atol used as is": ((2, 0.0, -1.0), [1.0], [1.0], 0),
    "NaN rtol used as is": ((2, NAN, 0.0), [1.0], [1.0], 0),
    "infinite atol used as is": ((2, 0.0, INF), [0.0], [1e300], 1),
}

# With the defaults unless a record is given.
CLOSE = {
    "tolerance scales with b": ("double", [1.0], [2.0], (2, 0.5, 0.0), 1),
    "not with a": ("double", [2.0], [1.0], (2, 0.5, 0.0), 0),
    "atol boundary": ("double", [0.0], [1e-8], None, 1),
    "past atol": ("double", [0.0], [2e-8], None, 0),
    "rtol boundary is close": ("double", [100000.0], [100001.000005], None, 1),
    "rtol boundary swapped": ("double", [100001.000005], [100000.0], None, 0),
    "signed zeros": ("double", [0.0], [-0.0], None, 1),
    # atol + rtol*|b| rounds rtol*|b| to 1 first; fused it would be 1 + 2**-52 = |a - b|.
    "tolerance product rounded": ("double", [0.0], [1.0 + 2.0**-52], (2, 1.0 - 2.0**-53, 2.0**-53), 0),
    "any two infinities": ("double", [INF, -INF], [-INF, INF], None, 1),
    "infinity against a number": ("double", [INF], [1.0], None, 0),
    "number against infinity": ("double", [1.0], [INF], None, 0),
    "largest against infinity": ("double", [1.7976931348623157e308], [INF], (2, INF, INF), 0),
    "NaN on both sides": ("double", [1.0, NAN], [1.0, NAN], None, 0),
    "NaN against infinity": ("double", [NAN], [INF], None, 0),
    "infinity against NaN": ("double", [INF], [NAN], None, 0),
    "second pair decides": ("double", [1.0, 2.0], [1.0, 3.0], None, 0),
    "complex imag far apart": ("complex", [1e6 + 0j], [1e6 + 1j], None, 0),
    "complex infinities": ("complex", [complex(INF, 0.0)], [complex(-INF, 0.0)], None, 1),
    "complex NaN imag": ("complex", [complex(1.0, NAN)], [complex(1.0, NAN)], None, 0),
    "complex imag differs": ("complex", [1 + 2j], [1 + 3j], None, 0),
    "complex imag scales with b's imag": ("complex", [complex(1.0, 1e6)], [complex(1.0, 1e6 + 1.0)], None, 1),
    "complex real scales with b's real": ("complex", [complex(0.0, 1e6)], [complex(1.0, 1e6)], None, 0),
    "complex tolerance scales with b": ("complex", [1 + 1j], [2 + 2j], (2, 0.5, 0.0), 1),
    "complex not with a": ("complex", [2 + 2j], [1 + 1j], (2, 0.5, 0.0), 0),
}


@pytest.mark.parametrize("kind", ["double", "complex"])
@pytest.mark.parametrize("fields, a, b, expected", list(RECORDS.values()), ids=list(RECORDS))
def test_tolerance_record(ops, kind, fields, a, b, expected):
    check_close(ops, kind, [ref.coerce(kind, x) for x in a], [ref.coerce(kind, x) for x in b], fields, expected)


@pytest.mark.parametrize("kind, a, b, fields, expected", list(CLOSE.values()), ids=list(CLOSE))
def test_close(ops, kind, a, b, fields, expected):
    check_close(ops, kind, a, b, fields, expected)


# ---- What is read -------------------------------------------------------------------

# Run in a fresh interpreter against guard pages: a read past what decides the answer
# faults. `size` is the element size; each body prints its result.
GUARDED = {
    "lengths differ, no element read": """
for kind, name in %r:
    size = bindings.ELEMENT[kind][1]
    a, b = guard.raw_view(g.high, 3, size), guard.raw_view(g.high, 4, size)
    args = (a, b, None) if name.endswith("close") else (a, b)
    print(name, ops[name](*args), ops[name](*args[1::-1] + args[2:]))
""" % (ALL_ENTRIES,),
    "first unequal pair stops the walk": """
for kind, name in %r:
    size = bindings.ELEMENT[kind][1]
    one, two, three = (1j, 2j, 3j) if kind == "complex" else (1, 2, 3)
    # element 2 of either view lies in a guard page
    a = g.view(kind, g.high - 2 * size, [one, two], size, 3)
    b = g.view(kind, g.low + size, [one, three], -size, 3)
    args = (a, b, None) if name.endswith("close") else (a, b)
    print(name, ops[name](*args))
""" % (ALL_ENTRIES,),
    "cequal decides on the real parts alone": """
a = g.view("double", g.high - 8, [1.0], 8)  # the imaginary part lies in the guard page
b = g.view("complex", g.low, [2.0], 16)
nan_a = g.view("double", g.high - 8, [NAN], 8)
nan_b = g.view("complex", g.low, [complex(NAN, 0.0)], 16)
for x, y in ((a, b), (b, a), (nan_a, nan_b), (nan_b, nan_a)):
    print("cequal", ops.cequal(x, y))
""",
    "count 1 does not read atol": """
a, b = g.view("double", g.low, [1.0], 8), g.view("double", g.low + 8, [2.0], 8)
ca, cb = g.view("complex", g.low + 16, [1.0], 16), g.view("complex", g.low + 32, [2.0], 16)
print("allclose", ops.allclose(a, b, g.record(g.high - 16, (1, 0.5))))
print("callclose", ops.callclose(ca, cb, g.record(g.high - 16, (1, 0.5))))
""",
    "count 0 or less reads no tolerance": """
a, b = g.view("double", g.low, [0.0], 8), g.view("double", g.low + 8, [1e-8], 8)
ca, cb = g.view("complex", g.low + 16, [0.0], 16), g.view("complex", g.low + 32, [1e-8], 16)
for count in (0, -1):
    print("allclose", ops.allclose(a, b, g.record(g.high - 8, (count,))))
    print("callclose", ops.callclose(ca, cb, g.record(g.high - 8, (count,))))
""",
}
GUARDED_EXPECTED = {
    "lengths differ, no element read": ["%s 0 0" % name for _, name in ALL_ENTRIES],
    "first unequal pair stops the walk": ["%s 0" % name for _, name in ALL_ENTRIES],
    "cequal decides on the real parts alone": ["cequal 0"] * 4,
    "count 1 does not read atol": ["allclose 1", "callclose 1"],
    "count 0 or less reads no tolerance": ["allclose 1", "callclose 1"] * 2,
}


@pytest.mark.parametrize("case", list(GUARDED), ids=list(GUARDED))
def test_reads_nothing_past_the_answer(case):
    finished = guard.run(GUARDED[case])
    assert finished.status == 0, (finished.status, finished.out, finished.err[-2000:])
    assert finished.out.splitlines() == GUARDED_EXPECTED[case]


# ---- Differential check against the model ---------------------------------------------

LAYOUT_PAIRS = [
    ("contiguous", "contiguous"),
    ("contiguous", "every second"),
    ("every third", "reversed"),
    ("zero stride", "contiguous"),
    ("odd stride", "odd reversed"),
]


FLOAT_POOL = {
    "double": [0.0, -0.0, INF, -INF, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
               1.0, -1.0, 0.1, 1e-8, 1e300],
    "float": [0.0, -0.0, INF, -INF, 2.0**-149, -2.0**-149, 2.0**-126, ref.f32(3.4028234663852886e38),
              1.0, -1.0, ref.f32(0.1), ref.f32(1e-8)],
}


def random_element(rng, kind):
    if kind in ref.INTEGERS:
        lo, hi = ref.integer_range(kind)
        return rng.choice([lo, hi, 0, 1, rng.randint(lo, hi)])
    if kind == "complex":
        return complex(random_element(rng, "double"), random_element(rng, "double"))
    if rng.random() < 0.3:
        return rng.choice(FLOAT_POOL[kind])
    return ref.coerce(kind, rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-20, 20))


def changed(rng, kind, x):
    """An element that may or may not equal x: another value, a flipped zero, NaN, a
    neighbour in the last bit, or one part of a complex value changed."""
    if kind == "complex":
        if rng.random() < 0.5:
            return complex(changed(rng, "double", x.real), x.imag)
        return complex(x.real, changed(rng, "double", x.imag))
    if kind in ref.INTEGERS:
        return ref.wrap(kind, x + rng.choice([1, -1, 1 << 31, 1 << 32 if ELEMENT[kind][1] == 8 else 1]))
    pick = rng.random()
    if pick < 0.25:
        return -x if x == 0 else x  # equal, different bits
    if pick < 0.4:
        return NAN
    if pick < 0.7:
        return ref.coerce(kind, x * (1.0 + 2.0 ** (-23 if kind == "float" else -52)))
    return random_element(rng, kind)


def nearby(rng, x, rate):
    """x, or at the given rate x moved by about the default tolerance (to land on either
    side of it) or replaced by a special value."""
    if rng.random() >= rate:
        return x
    if rng.random() < 0.2 or x != x or x in (INF, -INF):
        return rng.choice([x, NAN, INF, -INF, 0.0])
    return x + rng.choice([0.0, 1e-8, -1e-8, 2e-8]) + x * rng.choice([0.0, 5e-6, -1e-5, 1e-5, 2e-5])


def first_vector(rng, kind, n, layout):
    a = [random_element(rng, kind) for _ in range(n)]
    return [a[0]] * n if a and layout == "zero stride" else a  # one element, n times


def pairs(rng, kind, n, layout):
    a = first_vector(rng, kind, n, layout)
    yield a, list(a)
    if n:
        b = list(a)
        for _ in range(rng.choice([1, 1, 2])):
            i = rng.randrange(n)
            b[i] = changed(rng, kind, b[i])
        yield a, b
        yield a, a[:-1]
        if kind not in ref.INTEGERS:  # one NaN, at the same place on both sides
            i, c = rng.randrange(n), list(a)
            c[i] = NAN if kind != "complex" else complex(c[i].real, NAN)
            yield c, list(c)


@pytest.mark.parametrize("layout_a, layout_b", LAYOUT_PAIRS, ids=["%s-%s" % p for p in LAYOUT_PAIRS])
@pytest.mark.parametrize("kind", EQUAL_KINDS)
def test_equal_matches_sequential_model(ops, kind, layout_a, layout_b):
    rng = random.Random("equal %s %s %s" % (kind, layout_a, layout_b))
    strides = layouts.strides(ELEMENT[kind][1])
    entry = ops[EQUAL_ENTRY[kind]]
    mismatches = []
    for n in layouts.LENGTHS:
        for a, b in pairs(rng, kind, n, layout_a):
            va, vb = Vector(kind, a, stride=strides[layout_a]), Vector(kind, b, stride=strides[layout_b])
            got, want = entry(va.view, vb.view), ref.equal(kind, a, b)
            if got != want:
                mismatches.append("%r vs %r: %d, model %d" % (a, b, got, want))
    assert not mismatches, "%d mismatches, first: %s" % (len(mismatches), mismatches[0])


@pytest.mark.parametrize("layout_a, layout_b", LAYOUT_PAIRS, ids=["%s-%s" % p for p in LAYOUT_PAIRS])
@pytest.mark.parametrize("kind", ["double", "complex"])
def test_close_matches_sequential_model(ops, kind, layout_a, layout_b):
    rng = random.Random("close %s %s %s" % (kind, layout_a, layout_b))
    strides = layouts.strides(ELEMENT[kind][1])
    entry = ops[CLOSE_ENTRY[kind]]
    mismatches = []
    for n in layouts.LENGTHS:
        for fields in (None, (2, 1e-5, 1e-8), (1, 1e-3, 0.0), (2, 0.0, 1e-3)):
            a, rate = first_vector(rng, kind, n, layout_a), rng.choice([0.02, 0.1, 0.5])
            if kind == "complex":
                b = [complex(nearby(rng, x.real, rate), nearby(rng, x.imag, rate)) for x in a]
            else:
                b = [nearby(rng, x, rate) for x in a]
            va, vb = Vector(kind, a, stride=strides[layout_a]), Vector(kind, b, stride=strides[layout_b])
            got, want = entry(va.view, vb.view, record(fields)), ref.allclose(kind, a, b, fields)
            if got != want:
                mismatches.append("%r vs %r with %r: %d, model %d" % (a, b, fields, got, want))
    assert not mismatches, "%d mismatches, first: %s" % (len(mismatches), mismatches[0])


def differing_pairs(rng, kind, n):
    """(a, b) pairs of length n: equal, then one pair that differs (or is unequal only by
    the IEEE rule) at the first, the last, a middle and a random position."""
    a = [random_element(rng, kind) for _ in range(n)]  # no NaN: copies are equal
    yield a, list(a)
    for p in sorted({0, n - 1, n // 2, rng.randrange(n)}) if n else ():
        b = list(a)
        b[p] = changed(rng, kind, b[p])
        yield a, b
        if kind in ref.INTEGERS:
            b = list(a)
            b[p] = ref.wrap(kind, b[p] ^ (1 << (8 * ELEMENT[kind][1] - 1)))  # the top bit alone
            yield a, b
        else:
            nan = NAN if kind != "complex" else complex(a[p].real, NAN)
            c = list(a)
            c[p] = nan
            yield c, list(c)  # NaN on both sides: unequal
            zero = 0.0 if kind != "complex" else complex(0.0, -0.0)
            other = -0.0 if kind != "complex" else complex(-0.0, 0.0)
            c, d = list(a), list(a)
            c[p], d[p] = zero, other
            yield c, d  # the two zeros: equal


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
@pytest.mark.parametrize("kind", EQUAL_KINDS)
def test_unit_stride_equal_at_every_block_length(ops, kind, shift):
    """Unit-stride views go to the vector loops: lengths around every block of every
    level, a start off the vectors' alignment (b's differs from a's), and the deciding
    pair first, last and inside a block."""
    rng = random.Random("unit stride equal %s %s" % (kind, shift))
    entry = ops[EQUAL_ENTRY[kind]]
    mismatches = []
    for n in layouts.VECTOR_LENGTHS:
        for a, b in differing_pairs(rng, kind, n):
            va = Vector(kind, a, shift=layouts.SHIFTS[shift])
            vb = Vector(kind, b, shift=(layouts.SHIFTS[shift] + 8) % 64)
            got, want = entry(va.view, vb.view), ref.equal(kind, a, b)
            if got != want:
                mismatches.append("n=%d: %d, model %d" % (n, got, want))
    assert not mismatches, "%d mismatches, first: %s" % (len(mismatches), mismatches[0])


# ---- Threads ------------------------------------------------------------------------

def test_concurrent_calls_agree_with_single_thread(ops):
    rng = random.Random("threads")
    vectors = []  # keeps the buffers of the views alive

    def view(kind, values, stride=None):
        vectors.append(Vector(kind, values, stride=stride))
        return vectors[-1].view

    calls = []
    for kind in EQUAL_KINDS:
        a = [random_element(rng, kind) for _ in range(129)]
        a = [x for x in a if x == x]  # no NaN: each vector equals itself
        same, other = view(kind, a), view(kind, a, stride=-(ELEMENT[kind][1] + 1))
        last_differs = view(kind, a[:-1] + [changed(rng, kind, a[-1])])
        calls.append((ops[EQUAL_ENTRY[kind]], (same, other)))
        calls.append((ops[EQUAL_ENTRY[kind]], (same, last_differs)))
        if kind in CLOSE_ENTRY:
            far = view(kind, a[:-1] + [ref.coerce(kind, 1e300)])
            calls.append((ops[CLOSE_ENTRY[kind]], (same, other, record((2, 0.0, 0.0)))))
            calls.append((ops[CLOSE_ENTRY[kind]], (same, far, None)))
    expected = [entry(*args) for entry, args in calls]
    assert expected[::2] == [1] * len(expected[::2])

    rounds = 30
    outcomes = run_at_once(16, lambda t: [[entry(*args) for entry, args in calls] for _ in range(rounds)])
    for seen in outcomes:
        assert all(round_ == expected for round_ in seen)
