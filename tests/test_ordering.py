"""sort, argsort and permute: tables of cases, failure paths through the compiled caller,
random inputs with NaN and repeats, views of every layout checked byte for byte, threads.
The vectorised sort's differential checks are in test_sort.py.

Cases that would crash the process if an index or a length went unchecked run in a
fresh interpreter (see `isolated`).
"""
import ctypes
import os
import random
import struct
import traceback

import pytest

from support import fresh, layouts
from support.memory import resident_bytes
from support.threads import run_at_once
from support.bindings import (Reverse, Vector, View, acquisition_count, call_view_entry, owner_object,
                              result_values)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NAN = float("nan")
INF = float("inf")
# Never dereferenced: only used where a kernel must fail before it reads an element.
BOGUS_DATA = 0x10


def from_bits(bits):
    return struct.unpack("=d", struct.pack("=Q", bits))[0]


def element_bytes(vec):
    return [ctypes.string_at(vec.start + i * vec.stride, 8) for i in range(vec.n)]


def assert_ordered(values, descending=False):
    """Numbers in order, then only NaNs."""
    numbers = [v for v in values if v == v]
    assert values[:len(numbers)] == numbers, "a NaN before a number: %r" % (values,)
    for a, b in zip(numbers, numbers[1:]):
        assert (a >= b) if descending else (a <= b), "out of order: %r" % (values,)


def taken(caller, view, kind, format):
    """The elements of a returned result vector, after checking its record; releases it."""
    assert view.memview
    assert (view.strides[0], view.suboffsets[0]) == (8, -1)
    assert list(view.shape[1:]) + list(view.strides[1:]) + list(view.suboffsets[1:]) == [0] * 21
    assert acquisition_count(view) == 1
    with memoryview(owner_object(view).base) as buffer:
        assert (buffer.format, buffer.itemsize, buffer.shape) == (format, 8, (view.shape[0],))
    values = result_values(view, kind)
    caller.release(ctypes.addressof(view))
    return values


def run_argsort(ops, caller, vec, record=None):
    view = ops.argsort(vec.view, None if record is None else ctypes.byref(record))
    return taken(caller, view, "unsigned long", "L")


def run_permute(ops, caller, xs, inds):
    return taken(caller, ops.permute(xs.view, inds.view), "double", "d")


def sort_in_place(ops, vec):
    """Sorts vec's view and checks that no byte of its buffer outside the view's elements
    changed and that the elements are a sorted permutation of what they were."""
    before, packed = vec.raw(), element_bytes(vec)
    ops.sort(vec.view)
    after = vec.raw()
    base = ctypes.addressof(vec.buffer)
    inside = {vec.start - base + i * vec.stride + j for i in range(vec.n) for j in range(8)}
    outside = [i for i in range(len(before)) if i not in inside and before[i] != after[i]]
    assert not outside, "bytes changed outside the view at offsets %r" % outside[:8]
    assert sorted(element_bytes(vec)) == sorted(packed), "not a permutation of the input"
    assert_ordered(vec.values())
    return vec.values()


# ---- Fresh interpreters ----------------------------------------------------------------

def isolated(caller, probe, *args):
    """Runs probe(caller, *args) of this module in a fresh interpreter and returns its
    result through JSON; fails with the child's stderr if the child dies."""
    return fresh.run("import json, test_ordering\nprint(json.dumps(test_ordering.%s(caller, *%r)))" % (probe, args),
                     caller=caller).json()


def failure(returned):
    """What a failed call left: the record, the exception and its last traceback entry
    with the text of the source line it points at."""
    view, error = returned
    assert error is not None, "no error pending"
    if view.memview:
        raise AssertionError("a result was returned with %r pending" % (error,))
    frame = traceback.extract_tb(error.__traceback__)[-1]
    # Entries name the module's source path; the line is that of the statement in ordering.cpp.
    assert frame.filename == "zelkon/ops/array_math.cpp", frame.filename
    with open(os.path.join(ROOT, "src", "array_math", "ordering.cpp")) as source:
        line = source.read().splitlines()[frame.lineno - 1]
    return {"empty record": bytes(view) == bytes(ctypes.sizeof(View)), "error": type(error).__name__,
            "message": str(error), "context": frame.name, "line": line}


def argsort_failure(caller, n):
    xs = View()
    xs.data, xs.shape[0], xs.strides[0] = BOGUS_DATA, n, 0
    return failure(call_view_entry(caller, "argsort", xs, None))


def permute_failure(caller, xs_values, inds_values, inds_length=None):
    xs, inds = Vector("double", xs_values), Vector("unsigned long", inds_values)
    if not xs_values:
        xs.view.data = inds.view.data = BOGUS_DATA
    if inds_length is not None:
        inds.view.shape[0] = inds_length
    before = (xs.raw(), inds.raw())
    report = failure(call_view_entry(caller, "permute", xs.view, inds.view))
    report["inputs unchanged"] = (xs.raw(), inds.raw()) == before
    return report


def rss_over_bad_permutes(caller, calls):
    """Resident memory before and after `calls` failing permutes, each of which has
    allocated and partly written a 4 KiB result before it meets its bad index."""
    xs = Vector("double", range(512))
    bad_last = Vector("unsigned long", list(range(511)) + [512])
    short = Vector("unsigned long", range(511))

    def run(count):
        for i in range(count):
            inds = bad_last if i % 2 else short
            view, error = call_view_entry(caller, "permute", xs.view, inds.view)
            assert error is not None and not view.memview

    run(calls // 10)
    before = resident_bytes()
    run(calls)
    return before, resident_bytes()


def bad_permutes_at_every_block_length(caller, shift):
    """For unit-stride xs and inds of lengths around every block, one index out of range
    (n, or one with the top bit set, which a signed comparison would let through) at the
    first, the last and a middle position: the message of each failure, as (n, position,
    index, what went wrong or None)."""
    rng = random.Random("bad permutes %d" % shift)
    outcomes = []
    for n in layouts.VECTOR_LENGTHS[1:]:
        for position in sorted({0, n // 2, n - 1}):
            inds = [rng.randrange(n) for _ in range(n)]
            inds[position] = rng.choice([n, n + 1, 2 ** 63, 2 ** 64 - 1])
            xs = Vector("double", [float(i) for i in range(n)], shift=shift)
            k = Vector("unsigned long", inds, shift=(shift + 8) % 64)
            view, error = call_view_entry(caller, "permute", xs.view, k.view)
            wrong = None
            if view.memview or type(error).__name__ != "IndexError":
                wrong = "returned %r with %r" % (bool(view.memview), error)
            elif "inds[%d] is %d," % (position, inds[position]) not in str(error):
                wrong = str(error)
            outcomes.append((n, position, inds[position], wrong))
    return outcomes


# ---- sort --------------------------------------------------------------------------------

SORT_CASES = [
    ("three", [3.0, 1.0, 2.0], [1.0, 2.0, 3.0]),
    ("infinities", [2.0, -INF, INF, 1.0], [-INF, 1.0, 2.0, INF]),
    ("forty descending", [float(v) for v in range(40, 0, -1)], [float(v) for v in range(1, 41)]),
    ("empty", [], []),
    ("signed zeros", [0.0, -0.0], [0.0, 0.0]),
    ("NaNs go last", [NAN, 3.0, NAN, 1.0, 2.0], [1.0, 2.0, 3.0, NAN, NAN]),
]


@pytest.mark.parametrize("values, expected", [c[1:] for c in SORT_CASES], ids=[c[0] for c in SORT_CASES])
def test_sort(ops, values, expected):
    result = sort_in_place(ops, Vector("double", values))
    assert [v for v in result if v == v] == [v for v in expected if v == v]


# Views the contiguous sort cannot take: each is sorted in place through its own
# elements. The pad bytes between and around elements must come through unchanged.
MIXED = [3.0, NAN, -INF, 1.0, -0.0, 3.0, 0.0, INF]
# Every stride of the shared layouts, and a contiguous view at an odd address.
LAYOUTS = layouts.NAMES + [layouts.MISALIGNED]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_sort_touches_only_the_view(ops, layout):
    sort_in_place(ops, layouts.vector("double", MIXED, layout))


# ---- argsort -----------------------------------------------------------------------------

ARGSORT_CASES = [
    ("null record", None, [1, 2, 0]),
    ("reverse", (1, 1), [0, 2, 1]),
    ("count 0: reverse not read", (0, 1), [1, 2, 0]),
    ("negative count", (-1, 1), [1, 2, 0]),
    ("reverse 7", (1, 7), [0, 2, 1]),
    ("reverse 0", (1, 0), [1, 2, 0]),
]


@pytest.mark.parametrize("record, expected", [c[1:] for c in ARGSORT_CASES], ids=[c[0] for c in ARGSORT_CASES])
def test_argsort(ops, caller, record, expected):
    xs = Vector("double", [3.0, 1.0, 2.0])
    before = xs.raw()
    assert run_argsort(ops, caller, xs, None if record is None else Reverse(*record)) == expected
    assert xs.raw() == before


def test_argsort_counts_positions_of_the_view(ops, caller):
    buffer = Vector("double", [5.0, 9.0, 4.0, 9.0, 3.0, 9.0])
    every_second = Vector("double", [])
    every_second.view.data, every_second.view.shape[0], every_second.view.strides[0] = buffer.start, 3, 16
    assert run_argsort(ops, caller, every_second) == [2, 1, 0]


# With stride 0 the elements are one (below).
ORDER_LAYOUTS = [layout for layout in LAYOUTS if layout != "zero stride"]
DISTINCT = [4.0, -1.5, 9.0, 0.25, -7.0, 3.0]


@pytest.mark.parametrize("layout", ORDER_LAYOUTS)
def test_argsort_and_permute_on_any_layout(ops, caller, layout):
    xs = layouts.vector("double", DISTINCT, layout)
    ascending = run_argsort(ops, caller, xs)
    assert ascending == sorted(range(6), key=DISTINCT.__getitem__)
    assert run_argsort(ops, caller, xs, Reverse(1, 1)) == ascending[::-1]
    inds = Vector("unsigned long", [5, 0, 0, 3, 2, 1], stride=-16)
    assert run_permute(ops, caller, xs, inds) == [DISTINCT[k] for k in [5, 0, 0, 3, 2, 1]]


def test_argsort_of_one_element_seen_three_times(ops, caller):
    assert sorted(run_argsort(ops, caller, Vector("double", [2.0, 2.0, 2.0], stride=0))) == [0, 1, 2]


# ---- permute -----------------------------------------------------------------------------

PERMUTE_CASES = [
    ("rotation", [10.0, 20.0, 30.0], [2, 0, 1], [30.0, 10.0, 20.0]),
    ("repeated index", [10.0, 20.0, 30.0], [0, 0, 0], [10.0, 10.0, 10.0]),
    # Entries past the length of xs are out of range: reading one would fail the call.
    ("length from xs", [10.0, 20.0], [1, 0, 7, 9], [20.0, 10.0]),
    ("garbage past the length", [10.0, 20.0], [1, 1, 2 ** 64 - 1, 2 ** 63], [20.0, 20.0]),
]


@pytest.mark.parametrize("xs, inds, expected", [c[1:] for c in PERMUTE_CASES], ids=[c[0] for c in PERMUTE_CASES])
def test_permute(ops, caller, xs, inds, expected):
    xs, inds = Vector("double", xs), Vector("unsigned long", inds)
    before = (xs.raw(), inds.raw())
    assert run_permute(ops, caller, xs, inds) == expected
    assert (xs.raw(), inds.raw()) == before


def test_permute_takes_inds_of_any_layout(ops, caller):
    xs = Vector("double", [10.0, 20.0, 30.0])
    # With stride 0 every entry is the last one written.
    for stride, expected in [(16, [30.0, 10.0, 20.0]), (-8, [30.0, 10.0, 20.0]), (12, [30.0, 10.0, 20.0]),
                             (0, [20.0, 20.0, 20.0])]:
        inds = Vector("unsigned long", [2, 0, 1], stride=stride)
        assert run_permute(ops, caller, xs, inds) == expected, stride


# ---- Failure paths -----------------------------------------------------------------------

EMPTY = "Invalid shape in axis 0: 0."
FAILURES = [
    # (name, probe, args, error, message (None: any non-empty one, ...: any), context, token in the line)
    ("argsort of empty", "argsort_failure", (0,), "ValueError", EMPTY, "argsort", "make_result"),
    ("argsort past the longest list", "argsort_failure", (2 ** 60,), "RuntimeError", None, "argsort",
     "indexed_xs"),
    ("argsort of one more than the longest list", "argsort_failure", (2 ** 59,), "RuntimeError", None, "argsort",
     "indexed_xs"),
    ("argsort of the longest list", "argsort_failure", (2 ** 59 - 1,), "MemoryError", ..., "argsort",
     "indexed_xs"),
    ("argsort without the memory", "argsort_failure", (2 ** 58,), "MemoryError", ..., "argsort", "indexed_xs"),
    ("permute of empty", "permute_failure", ([], [0, 1, 2]), "ValueError", EMPTY, "permute", "allocate"),
]


@pytest.mark.parametrize("probe, args, error, message, context, token", [c[1:] for c in FAILURES],
                         ids=[c[0] for c in FAILURES])
def test_failure(caller, probe, args, error, message, context, token):
    report = isolated(caller, probe, *args)
    assert report["empty record"]
    assert report["error"] == error
    if message is None:
        assert report["message"]
    elif message is not Ellipsis:
        assert report["message"] == message
    assert report["context"] == "zelkon.ops.array_math." + context
    # argsort has two allocations; the entry says which one failed.
    other = {"make_result": "indexed_xs", "indexed_xs": "make_result"}.get(token)
    assert token in report["line"] and (other is None or other not in report["line"]), report["line"]


BAD_INDICES = [
    ("one past the end", [0, 3, 1], 1, 3),
    ("last entry", [2, 1, 2 ** 40], 2, 2 ** 40),
    ("largest index", [2 ** 64 - 1, 0, 1], 0, 2 ** 64 - 1),
]


@pytest.mark.parametrize("inds, position, index", [c[1:] for c in BAD_INDICES], ids=[c[0] for c in BAD_INDICES])
def test_permute_refuses_an_index_out_of_range(caller, inds, position, index):
    report = isolated(caller, "permute_failure", [10.0, 20.0, 30.0], inds)
    assert report["empty record"] and report["inputs unchanged"]
    assert report["error"] == "IndexError"
    assert "inds[%d]" % position in report["message"] and str(index) in report["message"]
    assert report["context"] == "zelkon.ops.array_math.permute"


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
def test_unit_stride_permute_at_every_block_length(ops, caller, shift):
    """Unit-stride xs and inds go to the vector loops, which check a block of indices
    before using them: lengths around every block, starts off the vectors' alignment,
    indices repeated, and the first index out of range reported wherever it lies."""
    rng = random.Random("unit stride permute %s" % shift)
    for n in layouts.VECTOR_LENGTHS[1:]:
        values = [rng.uniform(-1.0, 1.0) for _ in range(n)]
        inds = [rng.randrange(n) for _ in range(n)]
        xs = Vector("double", values, shift=layouts.SHIFTS[shift])
        k = Vector("unsigned long", inds, shift=(layouts.SHIFTS[shift] + 8) % 64)
        assert run_permute(ops, caller, xs, k) == [values[i] for i in inds], n
    outcomes = isolated(caller, "bad_permutes_at_every_block_length", layouts.SHIFTS[shift])
    assert [o for o in outcomes if o[3] is not None] == []
    assert len(outcomes) > 3 * len(layouts.VECTOR_LENGTHS) - 10


def test_permute_refuses_inds_shorter_than_xs(caller):
    # The view says 2 entries; the third in the buffer is in range but must not be used.
    report = isolated(caller, "permute_failure", [10.0, 20.0, 30.0], [2, 1, 0], 2)
    assert report["empty record"] and report["inputs unchanged"]
    assert report["error"] == "IndexError"
    assert "2" in report["message"] and "3" in report["message"]
    assert report["context"] == "zelkon.ops.array_math.permute"


def test_failed_permutes_leave_nothing_allocated(caller):
    before, after = isolated(caller, "rss_over_bad_permutes", 100000)
    # A leaked result would be 4 KiB per call, 400 MB in all.
    assert after - before < 16 * 2 ** 20, (before, after)


# ---- Random inputs -----------------------------------------------------------------------

POOL = [0.0, -0.0, 1.0, -1.0, 2.5, INF, -INF, 5e-324, -1e300, 3.0]
NANS = [from_bits(0x7FF8000000000000), from_bits(0xFFF8000000000000), from_bits(0x7FF800000000ABCD)]
# Every length to 50, short enough for the vector levels to sort in a single sorting
# network, and two longer ones that they partition first (test_sort.py goes through every
# length around the networks and the partitions).
LENGTHS = list(range(51)) + [100, 1000]


def random_values(rng, n, nan=True):
    values = []
    for _ in range(n):
        roll = rng.random()
        if nan and roll < 0.1:
            values.append(rng.choice(NANS))
        elif roll < 0.6:
            values.append(rng.choice(POOL))
        else:
            values.append(rng.uniform(-100, 100))
    return values


def random_cases(seed, nan=True):
    rng = random.Random(seed)
    return [random_values(rng, n, nan) for n in LENGTHS for _ in range(3)]


RANDOM_LAYOUTS = ["contiguous", "every second", "odd stride", layouts.MISALIGNED]


@pytest.mark.parametrize("layout", RANDOM_LAYOUTS)
def test_sort_random(ops, layout):
    for values in random_cases(1):
        sort_in_place(ops, layouts.vector("double", values, layout))


@pytest.mark.parametrize("reverse", [0, 1], ids=["ascending", "descending"])
@pytest.mark.parametrize("stride", [8, -24])
def test_argsort_random(ops, caller, reverse, stride):
    for values in random_cases(2):
        if not values:
            continue
        xs = Vector("double", values, stride=stride)
        inds = run_argsort(ops, caller, xs, Reverse(1, reverse))
        assert sorted(inds) == list(range(len(values)))
        assert_ordered([values[k] for k in inds], descending=bool(reverse))


def test_permute_by_argsort_sorts(ops, caller):
    for values in random_cases(3, nan=False):
        if not values:
            continue
        xs = Vector("double", values)
        order = ops.argsort(xs.view, None)
        result = taken(caller, ops.permute(xs.view, order), "double", "d")
        caller.release(ctypes.addressof(order))
        assert result == sorted(values)
        assert sorted(map(struct.Struct("=d").pack, result)) == sorted(element_bytes(xs))


# ---- Threads -----------------------------------------------------------------------------

def test_threads(ops, caller):
    rng = random.Random(4)
    shared_values = random_values(rng, 3000, nan=False)
    shared = Vector("double", shared_values)
    expected = sorted(shared_values)
    workers = 8
    owns = [random_values(random.Random(seed), 2000) for seed in range(workers)]

    def work(seed):
        own_values = owns[seed]
        numbers = sorted(v for v in own_values if v == v)
        failures = []
        for _ in range(10):
            order = ops.argsort(shared.view, None)
            permuted = ops.permute(shared.view, order)
            caller.release(ctypes.addressof(order))
            if taken(caller, permuted, "double", "d") != expected:
                failures.append("permute by argsort")
            own = Vector("double", own_values)
            packed = sorted(element_bytes(own))
            ops.sort(own.view)
            result = own.values()
            if result[:len(numbers)] != numbers or sorted(element_bytes(own)) != packed:
                failures.append("sort")
        return failures

    # run_at_once re-raises what a thread met.
    assert sum(run_at_once(workers, work), []) == []
