"""Views of every stride through the vector loops.

Equality, the integer sums and products, the scan for extremes (and the norms of order
+-inf, which scan magnitudes), sign, fabs, sqrt, permute and argsort's keys read views of
any stride in vectors: strides of 1 to 4 elements backwards and 2 to 4 forwards as whole vectors whose
lanes are picked by shuffles, every other stride element by element into the lanes. The
results are the element-by-element walk's, in view order, at every level: the checks
here compare with the sequential reference at each stride that takes a path of its own,
at lengths around every vector width and block, at starts off alignment and on the
special values of each family; and put views flush against pages without access to show
that no byte outside a view is read.
"""
import ctypes
import random
import struct

import pytest

from support import bindings, guard, layouts
from support import reference as ref
from support.bindings import ELEMENT, Vector
from support.scan_cases import SCAN_POOL, scan_cases

INF, NAN = ref.INF, ref.NAN
SHIFTS = list(layouts.SHIFTS.values())


def laid(kind, values, stride, turn):
    """values at `stride` bytes, the lowest element off alignment by a shift that turns
    with `turn`."""
    return Vector(kind, values, stride=stride, shift=SHIFTS[turn % len(SHIFTS)])


def seen(values, stride):
    """What a view of `values` written at `stride` holds: at stride 0 the last one, n times."""
    return values if stride or not values else [values[-1]] * len(values)


def pack(kind, value):
    if kind == "complex":
        return struct.pack("=dd", value.real, value.imag)
    return struct.pack("=" + ELEMENT[kind][0], value)


def from_bits(pattern):
    return struct.unpack("=d", struct.pack("=Q", pattern))[0]


def stride_pairs(size):
    """Every stride against itself and against the next one of the table (turning back to
    the first), so that each side of a pair takes each path with a partner of another."""
    strides = list(layouts.view_strides(size).items())
    return [(name, s, s) for name, s in strides] + [
        ("%s with %s" % (name, strides[(i + 1) % len(strides)][0]), s, strides[(i + 1) % len(strides)][1])
        for i, (name, s) in enumerate(strides)]


def failures_note(failures):
    return "%d failures, first: %r" % (len(failures), failures[0] if failures else None)


# ---- Equality ---------------------------------------------------------------------------

EQUAL_ENTRIES = [("int", "__pyx_fuse_0equal"), ("unsigned int", "__pyx_fuse_1equal"), ("long", "__pyx_fuse_2equal"),
                 ("unsigned long", "__pyx_fuse_3equal"), ("float", "__pyx_fuse_4equal"),
                 ("double", "__pyx_fuse_5equal"), ("complex", "cequal")]
FLOAT_SPECIALS = {"double": [0.0, -0.0, INF, -INF, 5e-324, 1.7976931348623157e308, 1.0, -1.0],
                  "float": [0.0, -0.0, INF, -INF, 2.0 ** -149, ref.f32(3.4028234663852886e38), 1.0, -1.0]}


def random_element(rng, kind):
    # One draw picks the case (the tests make millions of elements: randint is slow).
    pick = rng.random()
    if kind in ref.INTEGERS:
        lo, hi = ref.integer_range(kind)
        if pick < 1 / 3:
            return lo + rng.getrandbits(ref.INTEGERS[kind][0])
        return (lo, hi, 0, -1 if lo else 1)[int((pick - 1 / 3) * 6)]
    if kind == "complex":
        return complex(random_element(rng, "double"), random_element(rng, "double"))
    if pick < 0.3:
        specials = FLOAT_SPECIALS[kind]
        return specials[int(pick / 0.3 * len(specials))]
    exponent = int((pick - 0.3) / 0.7 * 61) - 30  # -30 to 30
    return ref.coerce(kind, (2.0 * rng.random() - 1.0) * 2.0 ** exponent)


def other_than(rng, kind, x):
    """An element unequal to x: its neighbour in the last bit, or a NaN; for complex
    numbers one part changed."""
    if kind == "complex":
        if rng.random() < 0.5:
            return complex(other_than(rng, "double", x.real), x.imag)
        return complex(x.real, other_than(rng, "double", x.imag))
    if kind in ref.INTEGERS:
        return ref.wrap(kind, x ^ (1 << rng.randrange(8 * ELEMENT[kind][1])))
    if rng.random() < 0.2 or x in (INF, -INF):
        return NAN
    return ref.coerce(kind, x + abs(x) * 2.0 ** (-23 if kind == "float" else -52) + 2.0 ** -149)


class Poked(object):
    """A laid-out vector whose elements can be replaced in place, with the values its view
    holds (at stride 0 one element stands for all)."""

    def __init__(self, kind, values, stride, turn):
        self.kind, self.vector, self.values = kind, laid(kind, values, stride, turn), seen(list(values), stride)

    def set(self, i, value):
        ctypes.memmove(self.vector.start + i * self.vector.stride, pack(self.kind, value), self.vector.size)
        old = self.values[i]
        if self.vector.stride:
            self.values[i] = value
        else:
            self.values = [value] * len(self.values)
        return old


@pytest.mark.parametrize("kind, entry", EQUAL_ENTRIES, ids=[k for k, _ in EQUAL_ENTRIES])
def test_equal_at_every_stride(ops, kind, entry):
    """Equal views; then one pair unequal (first element, last, anywhere; in one part of a
    complex number); a NaN on both sides; zeros of both signs."""
    size = ELEMENT[kind][1]
    rng = random.Random("strided equal " + kind)
    failures = []
    for name, sa, sb in stride_pairs(size):
        for turn, n in enumerate(layouts.VECTOR_LENGTHS):
            values = [random_element(rng, kind) for _ in range(n)]
            a, b = Poked(kind, values, sa, turn), Poked(kind, values, sb, turn + 1)

            def check(what):
                got = ops[entry](a.vector.view, b.vector.view)
                if got != ref.equal(kind, a.values, b.values):
                    failures.append((name, n, what, got))

            check("equal")
            if n == 0:
                continue
            for i in sorted({0, n - 1, rng.randrange(n)}):
                old = b.set(i, other_than(rng, kind, b.values[i]))
                check("unequal at %d" % i)
                b.set(i, old)
            if kind in ("float", "double", "complex"):
                i = rng.randrange(n)
                nan = complex(a.values[i].real, NAN) if kind == "complex" else NAN
                olds = a.set(i, nan), b.set(i, nan)
                check("NaN at %d on both sides" % i)
                a.set(i, olds[0])
                b.set(i, olds[1])
                i = rng.randrange(n)
                a.set(i, complex(0.0, -0.0) if kind == "complex" else 0.0)
                b.set(i, complex(-0.0, 0.0) if kind == "complex" else -0.0)
                check("zeros of both signs at %d" % i)
    assert failures == [], failures_note(failures)


# Views at a stride of two elements are compared a step of several vectors at a time up
# to 256 KiB of span, and one vector at a time beyond: lengths either side of the switch.
NEAR_CACHE_SWITCH = [("int", 2 ** 15), ("double", 2 ** 14)]


@pytest.mark.parametrize("kind, n", NEAR_CACHE_SWITCH, ids=[k for k, _ in NEAR_CACHE_SWITCH])
@pytest.mark.parametrize("sign", [1, -1], ids=["forwards", "backwards"])
def test_equal_either_side_of_the_near_cache(ops, kind, n, sign):
    size = ELEMENT[kind][1]
    entry = dict(EQUAL_ENTRIES)[kind]
    rng = random.Random("near cache %s %d" % (kind, sign))
    failures = []
    for length in (n - 1, n, n + 1, n + 67):
        values = [random_element(rng, kind) for _ in range(length)]
        a, b = Poked(kind, values, sign * 2 * size, 0), Poked(kind, values, sign * 2 * size, 1)
        for at in (None, 0, rng.randrange(length), length - 2, length - 1):
            old = None if at is None else b.set(at, other_than(rng, kind, b.values[at]))
            if ops[entry](a.vector.view, b.vector.view) != ref.equal(kind, a.values, b.values):
                failures.append((length, at))
            if at is not None:
                b.set(at, old)
    assert failures == [], failures_note(failures)


# ---- Integer sums and products -------------------------------------------------------------

FOLDED_KINDS = ["int", "unsigned int", "long", "unsigned long"]
DIGIT = {kind: digit for digit, kind in enumerate(bindings.FAMILY_KINDS)}


@pytest.mark.parametrize("kind", FOLDED_KINDS)
def test_integer_sum_and_prod_at_every_stride(ops, kind):
    """Odd elements, so that no product becomes 0 and every element counts in both; the
    extremes of the type among them, so that sums wrap."""
    size = ELEMENT[kind][1]
    lo, hi = ref.integer_range(kind)
    rng = random.Random("strided fold " + kind)
    total, product = ops["__pyx_fuse_%dsum" % DIGIT[kind]], ops["__pyx_fuse_%dprod" % DIGIT[kind]]
    failures = []
    for name, stride in layouts.view_strides(size).items():
        for turn, n in enumerate(layouts.VECTOR_LENGTHS):
            odd = (hi, lo + 1, -1 if lo else hi - 2)
            values = [odd[int(pick * 4)] if pick < 0.75 else (lo + rng.getrandbits(8 * size)) | 1
                      for pick in (rng.random() for _ in range(n))]
            vector = laid(kind, values, stride, turn)
            values = seen(values, stride)
            got, want = (total(vector.view), product(vector.view)), (ref.vsum(kind, values), ref.vprod(kind, values))
            if got != want:
                failures.append((name, n, got, want))
    assert failures == [], failures_note(failures)


# ---- Extremes and the norms of order +-inf ------------------------------------------------

def scan_outcomes(ops, view, order_inf, order_minus_inf):
    pair = ops.argminmax(view)
    return (ops.min(view), ops.max(view), ops.argmin(view), ops.argmax(view), (pair.f0, pair.f1),
            ops.fabs_width(view), ops.norm(view, order_inf), ops.norm(view, order_minus_inf))


def reference_outcomes(values):
    minimum, maximum, argmin, argmax = ref.extremes(values)
    smallest, largest, _, _ = ref.extremes([abs(v) for v in values])
    return (minimum, maximum, argmin, argmax, (argmin, argmax), values[argmax] - values[argmin], largest, smallest)


def as_bits(outcomes):
    return tuple(ref.bits("double", x) if isinstance(x, float) else x for x in outcomes)


@pytest.mark.parametrize("name", list(layouts.view_strides(8)))
def test_scans_at_every_stride(ops, name):
    stride = layouts.view_strides(8)[name]
    rng = random.Random("strided scan " + name)
    order_inf, order_minus_inf = bindings.Order(1, INF), bindings.Order(1, -INF)
    failures = []
    for turn, n in enumerate(layouts.VECTOR_LENGTHS[1:]):
        for values in scan_cases(rng, n):
            vector = laid("double", values, stride, turn)
            got = as_bits(scan_outcomes(ops, vector.view, order_inf, order_minus_inf))
            want = as_bits(reference_outcomes(seen(values, stride)))
            if got != want:
                failures.append((n, [k for k in range(len(got)) if got[k] != want[k]], values if n < 20 else None))
    assert failures == [], failures_note(failures)


# ---- sign, fabs, sqrt ---------------------------------------------------------------------

MAPS = [("sign", "int", ref.sign), ("fabs", "double", ref.fabs), ("sqrt", "double", ref.sqrt)]
MAP_SPECIALS = [0.0, -0.0, INF, -INF, NAN, -NAN, from_bits(0x7FF8000000000ABC), 5e-324, -5e-324,
                2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 4.0, 2.0]


def map_value(rng):
    pick = rng.random()
    if pick < 0.3:
        return rng.choice(MAP_SPECIALS)
    if pick < 0.6:
        return rng.uniform(-100.0, 100.0)
    return rng.choice([1.0, -1.0]) * 2.0 ** rng.uniform(-1074, 1023)


@pytest.mark.parametrize("name", list(layouts.view_strides(8)))
def test_maps_at_every_stride(ops, caller, name):
    """The result holds exactly n elements, each the element function's bits for the
    view's element at that place."""
    stride = layouts.view_strides(8)[name]
    rng = random.Random("strided maps " + name)
    failures = []
    for turn, n in enumerate(layouts.VECTOR_LENGTHS[1:]):
        values = [map_value(rng) for _ in range(n)]
        vector = laid("double", values, stride, turn)
        values = seen(values, stride)
        for entry, result_kind, element in MAPS:
            before = vector.raw()
            result = ops[entry](vector.view)
            try:
                size = ELEMENT[result_kind][1]
                assert (result.shape[0], result.strides[0]) == (n, size)
                got = ctypes.string_at(result.data, n * size)
            finally:
                caller.release(ctypes.addressof(result))
            want = b"".join(pack(result_kind, element(v)) for v in values)
            if got != want or vector.raw() != before:
                wrong = [i for i in range(n) if got[i * size:(i + 1) * size] != want[i * size:(i + 1) * size]]
                failures.append((entry, n, wrong[:4], [values[i] for i in wrong[:4]]))
    assert failures == [], failures_note(failures)


# ---- permute --------------------------------------------------------------------------------

def permuted(caller, xs, inds):
    result, error = bindings.call_view_entry(caller, "permute", xs.view, inds.view)
    if error is not None:
        return error
    values = bindings.result_values(result, "double")
    caller.release(ctypes.addressof(result))
    return values


@pytest.mark.parametrize("name, xs_stride, inds_stride", stride_pairs(8), ids=[p[0] for p in stride_pairs(8)])
def test_permute_at_every_stride(caller, name, xs_stride, inds_stride):
    """Indices repeated and in any order; and one out of range (n, or the largest), which
    is reported at its own position, the first of two, wherever it lies."""
    rng = random.Random("strided permute " + name)
    failures = []
    for turn, n in enumerate(layouts.VECTOR_LENGTHS[1:]):
        values = [rng.uniform(-1.0, 1.0) for _ in range(n)]
        xs = laid("double", values, xs_stride, turn)
        inds = Poked("unsigned long", [rng.randrange(n) for _ in range(n)], inds_stride, turn + 2)
        xs_values = seen(values, xs_stride)
        got = permuted(caller, xs, inds.vector)
        if got != [xs_values[k] for k in inds.values]:
            failures.append((n, "values"))
        if inds_stride == 0:
            continue  # one index stands for all
        p = rng.randrange(n)
        inds.set(p, rng.choice([n, 2 ** 64 - 1]))
        if p + 1 < n:
            inds.set(rng.randrange(p + 1, n), n + 1)
        error = permuted(caller, xs, inds.vector)
        if not isinstance(error, IndexError) or "inds[%d] is %d," % (p, inds.values[p]) not in str(error):
            failures.append((n, p, repr(error)))
    assert failures == [], failures_note(failures)


# ---- argsort -------------------------------------------------------------------------------

def argsorted(ops, caller, view, reverse):
    result = ops.argsort(view, ctypes.byref(bindings.Reverse(1, reverse)))
    assert result.memview
    inds = list(struct.unpack("=%dQ" % result.shape[0], ctypes.string_at(result.data, 8 * result.shape[0])))
    caller.release(ctypes.addressof(result))
    return inds


@pytest.mark.parametrize("name", list(layouts.view_strides(8)))
def test_argsort_at_every_stride(ops, caller, name):
    """Each position once, the numbers in order (ascending or descending), the NaNs behind
    them: the keys come from the elements of the view, read in vectors."""
    stride = layouts.view_strides(8)[name]
    rng = random.Random("strided argsort " + name)
    failures = []
    for turn, n in enumerate(layouts.VECTOR_LENGTHS[1:]):
        values = [rng.choice(SCAN_POOL) if rng.random() < 0.3 else rng.uniform(-3.0, 3.0) for _ in range(n)]
        vector = laid("double", values, stride, turn)
        values = seen(values, stride)
        for reverse in (0, 1):
            inds = argsorted(ops, caller, vector.view, reverse)
            ordered = [values[i] for i in inds]
            numbers = sorted((v for v in values if v == v), reverse=bool(reverse))
            if (sorted(inds) != list(range(n)) or ordered[:len(numbers)] != numbers
                    or any(v == v for v in ordered[len(numbers):])):
                failures.append((n, reverse))
    assert failures == [], failures_note(failures)


# ---- Nothing outside a view is read ----------------------------------------------------------

# Lengths of the views put against the guard pages: every length to 70 (past the blocks
# of each level's loops for 8-byte elements at 16- and 32-byte vectors), then each side of
# 128 and 256.
GUARD_LENGTHS = list(range(1, 71)) + [127, 128, 129, 255, 256, 257]

# Run in a fresh interpreter: every kernel on views whose lowest byte is the first of a
# readable region, then on views whose highest byte is its last. A read outside the view
# ends the process; the line printed last names the call.
GUARDED = """
import ctypes, struct
inf, minus_inf = bindings.Order(1, INF), bindings.Order(1, -INF)
EQUAL = %(equal)r
SIZE = bindings.ELEMENT

def region(kind, stride, n, flush, value):
    # The view of n elements of `kind` in a region of its own, its lowest byte at the start
    # (flush "low") or its highest at the end ("high"), element i holding value(i).
    size = SIZE[kind][1]
    span = abs(stride) * (n - 1) + size
    g = guard.Guarded(pages=(span + guard.PAGE - 1) // guard.PAGE)
    lowest = g.low if flush == "low" else g.high - span
    first = lowest if stride >= 0 else lowest + abs(stride) * (n - 1)
    return g, g.view(kind, first, [value(i) for i in range(n)], stride)

for kind, stride, n in %(cases)r:
    kept = []
    for flush in ("low", "high"):
        where = "%%s stride %%d n %%d flush %%s" %% (kind, stride, n, flush)
        print(where)
        if kind == "double":
            g, x = region("double", stride, n, flush, lambda i: float(i %% 7) - 3.0)
            kept.append(g)
            for entry in ("min", "max", "argmin", "argmax", "argminmax", "fabs_width"):
                ops[entry](x)
            ops.norm(x, inf)
            ops.norm(x, minus_inf)
            for entry in ("sign", "fabs", "sqrt"):
                ops[entry](x)  # results left to the end of the process
            k_g, k = region("unsigned long", stride, n, flush, lambda i: (i * 5) %% n)
            kept.append(k_g)
            assert ops.permute(x, k).memview
            assert ops.argsort(x, None).memview
        if kind in ("int", "unsigned int", "long", "unsigned long"):
            g, x = region(kind, stride, n, flush, lambda i: i)
            kept.append(g)
            d = "%%d" %% ["int", "unsigned int", "long", "unsigned long"].index(kind)
            ops["__pyx_fuse_" + d + "sum"](x)
            ops["__pyx_fuse_" + d + "prod"](x)
        # Equal views read to the end, both of them against a guard.
        g, a = region(kind, stride, n, flush, lambda i: i + 1)
        h, b = region(kind, stride, n, "high" if flush == "low" else "low", lambda i: i + 1)
        kept += [g, h]
        assert ops[EQUAL[kind]](a, b) == 1, where
print("done")
"""


# Views that span more than the caches, at a stride of a cache line or more, are walked.
BEYOND_THE_CACHES = [(65544, 513), (-65544, 600)]


@pytest.mark.parametrize("stride, n", BEYOND_THE_CACHES + [(64, 2 ** 19), (-64, 2 ** 19 + 1)])
def test_views_beyond_the_caches(ops, caller, stride, n):
    """Views at a stride of a cache line or more that span more than the caches are walked,
    element by element (but by the scan), with the same results; at a stride of 64 bytes,
    2^19 elements are the last that are not. permute reads a packed copy of all of them
    where the machine's own level packs them (avx2), in place elsewhere."""
    rng = random.Random("beyond the caches %d %d" % (stride, n))
    values = [map_value(rng) if rng.random() < 0.5 else rng.choice(SCAN_POOL) for _ in range(n)]
    x = laid("double", values, stride, 0)
    failures = []
    order_inf, order_minus_inf = bindings.Order(1, INF), bindings.Order(1, -INF)
    if as_bits(scan_outcomes(ops, x.view, order_inf, order_minus_inf)) != as_bits(reference_outcomes(values)):
        failures.append("scans")
    for entry, result_kind, element in MAPS:
        result = ops[entry](x.view)
        got = ctypes.string_at(result.data, n * ELEMENT[result_kind][1])
        caller.release(ctypes.addressof(result))
        if got != b"".join(pack(result_kind, element(v)) for v in values):
            failures.append(entry)
    inds = Poked("unsigned long", [rng.randrange(n) for _ in range(n)], -stride, 1)
    if [ref.bits("double", v) for v in permuted(caller, x, inds.vector)] != [ref.bits("double", values[k])
                                                                              for k in inds.values]:
        failures.append("permute")
    p = rng.randrange(n)
    inds.set(p, n)
    error = permuted(caller, x, inds.vector)
    if not isinstance(error, IndexError) or "inds[%d] is %d," % (p, n) not in str(error):
        failures.append(("permute", p, repr(error)))
    numbers = sorted(v for v in values if v == v)
    if [values[i] for i in argsorted(ops, caller, x.view, 0)][:len(numbers)] != numbers:
        failures.append("argsort")
    odd = [(rng.getrandbits(64) - 2 ** 63) | 1 for _ in range(n)]
    longs = laid("long", odd, stride, 1)
    if (ops.__pyx_fuse_2sum(longs.view), ops.__pyx_fuse_2prod(longs.view)) != (ref.vsum("long", odd),
                                                                              ref.vprod("long", odd)):
        failures.append("sum and prod")
    small = [rng.getrandbits(32) - 2 ** 31 for _ in range(n)]
    if ops.__pyx_fuse_0sum(laid("int", small, stride, 2).view) != ref.vsum("int", small):
        failures.append("int sum")
    a, b = Poked("double", values, stride, 2), Poked("double", values, -stride, 3)
    for at in (None, rng.randrange(n), n - 1):
        if at is not None:
            b.set(at, other_than(rng, "double", b.values[at]))
        if ops.__pyx_fuse_5equal(a.vector.view, b.vector.view) != ref.equal("double", a.values, b.values):
            failures.append(("equal", at))
    assert failures == []


@pytest.mark.parametrize("kind", ["double", "int", "long", "float", "complex"])
def test_reads_stay_inside_the_view(kind):
    size = ELEMENT[kind][1]
    cases = [(kind, s, n) for s in layouts.view_strides(size).values() for n in GUARD_LENGTHS]
    cases += [(kind, s, n) for s, n in BEYOND_THE_CACHES]
    process = guard.run(GUARDED % {"equal": dict(EQUAL_ENTRIES), "cases": cases})
    last = process.out.splitlines()[-1:]
    assert process.status == 0 and last == ["done"], (process.status, last, process.err[-2000:])


# Past the whole vectors, compared in order: the first unequal pair ends the walk before
# a third element that lies in a guard page (the gap before it may be read, a vector's
# bytes between its elements). Both views lie so, at the same address within their pages:
# a loop's whole vectors start where the first view's are aligned, the same in both calls.
SHORT_UNEQUAL = """
other = guard.Guarded()
for kind, entry in %(entries)r:
    size = bindings.ELEMENT[kind][1]
    one, two, three = (1j, 2j, 3j) if kind == "complex" else (1, 2, 3)
    for stride in bindings_strides[kind]:
        # element 2 lies just past the readable page: above it forwards, below it backwards
        first = g.high - 2 * stride if stride > 0 else g.low - size + 2 * abs(stride)
        a = g.view(kind, first, [one, two], stride, 3)
        b = other.view(kind, other.low + (first - g.low), [one, three], stride, 3)
        print(entry, stride, ops[entry](a, b), ops[entry](b, a))
"""


def test_a_short_remainder_stops_at_the_first_unequal_pair():
    strides = {kind: [s for s in layouts.view_strides(ELEMENT[kind][1]).values() if abs(s) >= ELEMENT[kind][1]]
               for kind, _ in EQUAL_ENTRIES}
    process = guard.run(("bindings_strides = %r\n" % strides) + SHORT_UNEQUAL % {"entries": EQUAL_ENTRIES})
    assert process.status == 0, (process.status, process.out[-500:], process.err[-2000:])
    lines = process.out.splitlines()
    assert len(lines) == sum(len(s) for s in strides.values())
    assert all(line.endswith(" 0 0") for line in lines), lines
