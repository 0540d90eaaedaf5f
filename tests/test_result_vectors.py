"""Result vectors and the two error conventions, seen from a compiled caller.

A view-returning entry hands back a record that holds one acquisition of an owner
object; the owner keeps the array object that exports the block. Failures come back as
the all-zero record with the exception pending (propagated error), or, for entries whose
return value cannot carry an error, as a report on stderr (unraisable report).
"""
import ctypes
import gc
import os
import re
import struct
import sys
import weakref

import pytest

from support import bindings, fresh
from support.bindings import View, Vector, call_view_entry, owner_object
from support.memory import resident_bytes
from support.threads import run_at_once

# entry, input kind, result kind, buffer format, item size
MAPS = [
    ("sign", "double", "int", "i", 4),
    ("fabs", "double", "double", "d", 8),
    ("sqrt", "double", "double", "d", 8),
    ("cabs", "complex", "double", "d", 8),
    ("csign", "complex", "complex", "Zd", 16),
    ("csqrt", "complex", "complex", "Zd", 16),
]
MAP_IDS = [m[0] for m in MAPS]
SAMPLE = {"double": [1.5, -2.0, 4.0, 0.25, 9.0], "complex": [3 + 4j, -1j, 2, -4 + 0j, 1e-3 + 7j]}

# Leading fields of the owner object that every holder of a record relies on.
OWNER_VTAB, OWNER_OBJ, OWNER_SIZE, OWNER_ARRAY_INTERFACE, OWNER_LOCK = 16, 24, 32, 40, 48
OWNER_COUNT, OWNER_COUNT_P, OWNER_VIEW = 56, 64, 72
PYBUF_RECORDS = 0x0018 | 0x0004 | 0x0001  # strides and shape, format, writable


def pointer_at(address):
    return ctypes.c_void_p.from_address(address).value or 0


def record_bytes(view):
    return ctypes.string_at(ctypes.addressof(view), ctypes.sizeof(view))


def beside(obj, control):
    """The references to obj that its holder does not make, where the holder holds obj as it
    holds control, an object of its own: sys.getrefcount counts the holder's own reference
    and its argument differently from one CPython to the next (3.14 lends a local's)."""
    return sys.getrefcount(obj) - sys.getrefcount(control)


def copy_of(view):
    return View.from_buffer_copy(view)


def release(caller, view):
    caller.release(ctypes.addressof(view))


def run_python(code, caller=None):
    """Runs code in a fresh interpreter that sees `ops`, `bindings`, ctypes and sys (and
    the stand-in caller as `caller` when given); returns the Finished run."""
    return fresh.run("import ctypes, sys\nfrom support import bindings\nops = bindings.entries()\n" + code,
                     caller=caller)


# ---- The returned record and its owner ---------------------------------------------------

@pytest.mark.parametrize("name, kind, result_kind, fmt, itemsize", MAPS, ids=MAP_IDS)
def test_returned_record_describes_a_contiguous_owned_vector(ops, caller, name, kind, result_kind, fmt, itemsize):
    x = Vector(kind, SAMPLE[kind], stride=-3 * bindings.ELEMENT[kind][1])
    r = ops[name](x.view)
    n = len(SAMPLE[kind])
    try:
        assert (r.shape[0], r.strides[0], r.suboffsets[0]) == (n, itemsize, -1)
        assert list(r.shape[1:]) + list(r.strides[1:]) + list(r.suboffsets[1:]) == [0] * 21
        assert bindings.acquisition_count(r) == 1

        base = owner_object(r).base
        m = memoryview(base)
        assert (m.format, m.itemsize, m.ndim, m.shape, m.strides, m.readonly) == (fmt, itemsize, 1, (n,), (itemsize,), False)
        assert m.nbytes == n * itemsize
        # The record's data is the block the array exports.
        probe = ctypes.c_char.from_buffer(m)
        assert ctypes.addressof(probe) == r.data
        del probe
        assert m.tobytes() == ctypes.string_at(r.data, n * itemsize)
        m.release()
    finally:
        release(caller, r)


def test_complex_result_reads_as_complex_numbers_through_the_buffer(ops, caller):
    x = Vector("complex", [-4 + 0j, 2j, 3 + 4j])
    r = ops.csqrt(x.view)
    try:
        m = memoryview(owner_object(r).base)
        assert (m.format, m.itemsize, m.shape) == ("Zd", 16, (3,))
        doubles = m.cast("B").cast("d")
        assert [complex(doubles[2 * i], doubles[2 * i + 1]) for i in range(3)] == [2j, 1 + 1j, 2 + 1j]
        doubles.release()
        m.release()
    finally:
        release(caller, r)


def assert_leading_fields(r, fmt, itemsize):
    owner = owner_object(r)
    address = r.memview
    assert address == id(owner)
    assert pointer_at(address + 8) == id(type(owner))
    assert pointer_at(address + OWNER_VTAB) != 0
    assert pointer_at(address + OWNER_LOCK) != 0
    assert pointer_at(address + OWNER_COUNT_P) == address + OWNER_COUNT
    assert ctypes.c_int.from_address(address + OWNER_COUNT).value == 1
    assert pointer_at(address + OWNER_OBJ) == id(owner.base)
    assert pointer_at(address + OWNER_SIZE) == id(None)
    assert pointer_at(address + OWNER_ARRAY_INTERFACE) == id(None)
    assert weakref.getweakrefcount(owner) == 0
    # The buffer obtained from obj: buf, obj, len, itemsize, readonly, ndim, format
    buffer = address + OWNER_VIEW
    assert (pointer_at(buffer), pointer_at(buffer + 8)) == (r.data, id(owner.base))
    assert struct.unpack("=qqii", ctypes.string_at(buffer + 16, 24)) == (r.shape[0] * itemsize, itemsize, 0, 1)
    assert ctypes.string_at(pointer_at(buffer + 40)) == fmt.encode()


def test_owner_leading_fields(ops, caller):
    x = Vector("double", [1.0, -2.0])
    r = ops.fabs(x.view)
    try:
        assert_leading_fields(r, "d", 8)
    finally:
        release(caller, r)


def test_a_reused_owner_is_made_anew(ops, caller):
    # The memory of a dead owner goes to the next result, here one of another element
    # type, which must find none of the old one's fields, weak references or counts.
    x = Vector("double", [1.0, -2.0, 3.0])
    r = ops.fabs(x.view)
    owner = owner_object(r)
    watch = weakref.ref(owner)
    first = r.memview
    del owner
    release(caller, r)
    assert watch() is None
    z = Vector("complex", [-4 + 0j, 2j])
    # Dead memory is made into new objects once the supplies of ready ones run dry.
    held = []
    try:
        for _ in range(2000):
            held.append(ops.csqrt(z.view))
            if held[-1].memview == first:
                break
        again = held[-1]
        assert again.memview == first
        assert_leading_fields(again, "Zd", 16)
        assert bindings.result_values(again, "complex") == [2j, 1 + 1j]
    finally:
        for r in held:
            release(caller, r)


# ---- The owner type's operations ----------------------------------------------------------

class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


# Where the buffer slots hang off a type object; the same from 3.6 to 3.13.
TP_AS_BUFFER = 160
GET_BUFFER = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int)
release_buffer = ctypes.PYFUNCTYPE(None, ctypes.POINTER(PyBuffer))(("PyBuffer_Release", ctypes.pythonapi))


def test_every_owner_points_at_the_one_table_of_its_types_operations(ops, caller):
    kept = []
    for name, kind, _, _, _ in MAPS:
        x = Vector(kind, SAMPLE[kind])
        kept.append(ops[name](x.view))
    try:
        tables = {pointer_at(r.memview + OWNER_VTAB) for r in kept}
        locks = {pointer_at(r.memview + OWNER_LOCK) for r in kept}
        assert len(tables) == 1 and len(locks) == 1
        table = tables.pop()
        assert table != 0 and locks.pop() != 0
        # The table holds the owner type's own buffer export and release.
        slots = pointer_at(id(type(owner_object(kept[0]))) + TP_AS_BUFFER)
        assert slots != 0 and pointer_at(slots) != 0
        assert (pointer_at(table), pointer_at(table + 8)) == (pointer_at(slots), pointer_at(slots + 8))
    finally:
        for r in kept:
            release(caller, r)


@pytest.mark.parametrize("name, kind, result_kind, fmt, itemsize", MAPS, ids=MAP_IDS)
def test_the_owners_buffer_export_through_its_table(ops, caller, name, kind, result_kind, fmt, itemsize):
    x = Vector(kind, SAMPLE[kind])
    r = ops[name](x.view)
    n = len(SAMPLE[kind])
    owner = owner_object(r)
    before = sys.getrefcount(owner)
    table = pointer_at(r.memview + OWNER_VTAB)
    assert table != 0 and pointer_at(table) != 0
    get_buffer = GET_BUFFER(pointer_at(table))
    exported = PyBuffer()
    assert get_buffer(owner, ctypes.byref(exported), PYBUF_RECORDS) == 0
    assert (exported.buf, exported.obj, exported.len, exported.itemsize) == (r.data, id(owner), n * itemsize, itemsize)
    assert (exported.readonly, exported.ndim, exported.format) == (0, 1, fmt.encode())
    assert (exported.shape[0], exported.strides[0], exported.suboffsets) == (n, itemsize, None)
    assert sys.getrefcount(owner) == before + 1
    release_buffer(ctypes.byref(exported))
    assert sys.getrefcount(owner) == before
    # The same export serves the buffer protocol.
    m = memoryview(owner)
    assert (m.format, m.itemsize, m.shape, m.readonly) == (fmt, itemsize, (n,), False)
    assert m.tobytes() == ctypes.string_at(r.data, n * itemsize)
    m.release()
    del owner
    release(caller, r)


# ---- Acquire and release ----------------------------------------------------------------

def owner_watch(view):
    """A weak reference to the owner and a strong one to its array, with no other
    reference of ours to the owner left."""
    owner = owner_object(view)
    watch, base = weakref.ref(owner), owner.base
    del owner
    return watch, base


def test_the_records_hold_the_owners_only_reference(ops, caller):
    x = Vector("double", [1.0, 2.0, 3.0])
    r = ops.fabs(x.view)
    owner, control = owner_object(r), object()
    # the one the record holds
    assert beside(owner, control) == 1
    del owner
    watch, base = owner_watch(r)
    m = memoryview(base)
    release(caller, r)
    assert watch() is None
    assert (r.memview, r.data) == (None, None)
    # A consumer of the buffer keeps the block; once it lets go, our reference to the
    # array is the last one.
    assert struct.unpack("=3d", m.tobytes()) == (1.0, 2.0, 3.0)
    m.release()
    control = object()
    assert beside(base, control) == 0


def test_an_acquired_copy_keeps_the_vector_until_the_second_release(ops, caller):
    x = Vector("double", [4.0, 9.0])
    r = ops.sqrt(x.view)
    copy = copy_of(r)
    caller.acquire(ctypes.addressof(copy))
    assert bindings.acquisition_count(r) == 2
    watch, base = owner_watch(r)
    release(caller, r)
    assert watch() is not None
    assert bindings.acquisition_count(copy) == 1
    assert bindings.result_values(copy, "double") == [2.0, 3.0]
    release(caller, copy)
    assert watch() is None
    control = object()
    assert beside(base, control) == 0


def test_acquiring_a_record_at_0_takes_a_new_reference(ops, caller):
    x = Vector("double", [1.0])
    r = ops.fabs(x.view)
    owner, control = owner_object(r), object()
    copy = copy_of(r)
    release(caller, r)
    assert (bindings.acquisition_count(copy), beside(owner, control)) == (0, 0)
    caller.acquire(ctypes.addressof(copy))
    assert (bindings.acquisition_count(copy), beside(owner, control)) == (1, 1)
    watch = weakref.ref(owner)
    del owner
    release(caller, copy)
    assert watch() is None


# What Python code may hold of a result besides its records, and whether that keeps the
# owner alive past the records' last release.
HOLDERS = {
    "the owner": (lambda owner: owner, True),
    "a memoryview of the owner": (memoryview, True),
    "a weak reference": (weakref.ref, False),
}


@pytest.mark.parametrize("holder", sorted(HOLDERS))
def test_what_python_code_holds_outlives_the_last_release_as_ever(ops, caller, holder):
    make, keeps = HOLDERS[holder]
    x = Vector("double", [-1.5, 2.5, -3.5])
    r = ops.fabs(x.view)
    address, data = r.memview, ctypes.string_at(r.data, 24)
    owner = owner_object(r)
    gone = []
    watch = weakref.ref(owner, gone.append)
    held = make(owner)
    del owner
    release(caller, r)
    assert (watch() is not None, gone) == (keeps, [] if keeps else [watch])
    # Results made meanwhile never get a held owner or its block.
    made = [ops.fabs(x.view) for _ in range(100)]
    if keeps:
        assert address not in {m.memview for m in made}
        assert memoryview(watch()).tobytes() == data
    for m in made:
        release(caller, m)
    del held
    assert (watch(), gone) == (None, [watch])


def test_results_released_under_the_lock_by_an_older_holder_come_and_go_as_ever(ops, caller):
    # A holder built against an older header, or one that knows no better, drops the
    # records' reference itself once the counter reaches 0 (here with the lock held).
    x = Vector("double", [-1.0, 2.0, -3.0])
    decref = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(("Py_DecRef", ctypes.pythonapi))

    def cycles(times):
        for _ in range(times):
            r = ops.fabs(x.view)
            assert (bindings.acquisition_count(r), bindings.result_values(r, "double")) == (1, [1.0, 2.0, 3.0])
            ctypes.c_int.from_address(r.memview + OWNER_COUNT).value = 0
            decref(r.memview)

    cycles(2000)
    before = resident_bytes()
    cycles(20000)
    # Destroyed objects lost, rather than made ready again, would cost about 6 MB.
    assert resident_bytes() - before < 2 * 1024 * 1024


def churn(ops, caller, times=300):
    """Results made and released, so that dead objects are handed out again."""
    x = Vector("double", [-1.0] * 20)
    for i in range(times):
        x.view.shape[0] = 1 + i % 20
        r = ops.fabs(x.view)
        release(caller, r)


def test_what_outlives_the_last_release_is_never_handed_out_again(ops, caller):
    # A kept buffer consumer holds the array (and its block), a kept reference holds the
    # owner: neither may come back from the free lists while they live, and both go
    # once the last holder lets go.
    sizes = [1, 8, 9, 600000]  # in the array object, just outside it, a huge-page block
    kept = []
    for n in sizes:
        x = Vector("double", [-(i + 0.5) for i in range(n)])
        r = ops.fabs(x.view)
        owner = owner_object(r)
        copy = copy_of(r)
        m = memoryview(owner.base)
        expected = m.tobytes()
        release(caller, r)
        kept.append((owner, copy, m, expected))
        del owner
    churn(ops, caller)
    for owner, copy, m, expected in kept:
        assert bindings.acquisition_count(copy) == 0
        assert m.tobytes() == expected
        # Acquiring at 0 takes a new reference, even after all that reuse.
        caller.acquire(ctypes.addressof(copy))
        assert bindings.acquisition_count(copy) == 1
    churn(ops, caller)
    for owner, copy, m, expected in kept:
        assert ctypes.string_at(copy.data, len(expected)) == expected
    watches = [weakref.ref(owner) for owner, _, _, _ in kept]
    bases = [owner.base for owner, _, _, _ in kept]
    controls = [object() for _ in bases]
    for owner, copy, m, expected in kept:
        release(caller, copy)
        m.release()
    del kept, owner, m
    assert all(w() is None for w in watches)
    # only the list's
    assert [beside(base, control) for base, control in zip(bases, controls)] == [0] * len(bases)


def test_many_results_alive_at_once(ops, caller):
    # More than any free list keeps, of every element type and of sizes in and out of
    # the array object: no two share memory, and each dies with its release.
    alive = []
    for i in range(300):
        name, kind, result_kind, fmt, itemsize = MAPS[i % len(MAPS)]
        n = 1 + i % 23
        x = Vector(kind, [complex(i + k, -k) if kind == "complex" else float(i * 31 + k) for k in range(n)])
        alive.append((ops[name](x.view), result_kind, ops[name](x.view)))
    for r, result_kind, twin in alive:
        assert bindings.acquisition_count(r) == 1
        assert bindings.result_values(r, result_kind) == bindings.result_values(twin, result_kind)
        release(caller, twin)
    assert len({r.memview for r, _, _ in alive}) == len(alive)
    assert len({owner_object(r).base for r, _, _ in alive}) == len(alive)
    spans = sorted((r.data, r.data + r.shape[0] * r.strides[0]) for r, _, _ in alive)
    assert all(end <= start for (_, end), (start, _) in zip(spans, spans[1:]))
    watches = []
    for r, _, _ in alive:
        owner = owner_object(r)
        watches.append(weakref.ref(owner))
        del owner
        release(caller, r)
    assert all(w() is None for w in watches)


def test_a_weakref_callback_that_makes_results_while_an_owner_dies(ops, caller):
    # The callback runs inside the owner's deallocation, between its uses of the free lists.
    x = Vector("double", [-3.0, 4.0])
    made = []

    def callback(_):
        for _ in range(100):
            inner = ops.fabs(x.view)
            made.append(bindings.result_values(inner, "double"))
            release(caller, inner)

    r = ops.fabs(x.view)
    watch = weakref.ref(owner_object(r), callback)
    release(caller, r)
    assert watch() is None
    assert made == [[3.0, 4.0]] * 100
    again = ops.sqrt(Vector("double", [16.0]).view)
    assert_leading_fields(again, "d", 8)
    release(caller, again)


@pytest.mark.parametrize("memview", [None, id(None)], ids=["null", "None"])
@pytest.mark.parametrize("operation", ["acquire", "release"])
def test_records_without_an_owner_are_not_counted(caller, operation, memview):
    x = Vector("double", [1.0, 2.0])
    x.view.memview = memview
    before = record_bytes(x.view)
    getattr(caller, operation)(ctypes.addressof(x.view))
    assert record_bytes(x.view) == before


BROKEN_COUNTS = {
    # The owner outlives its records through our reference, so the counter can be read
    # at 0 without touching freed memory.
    "release at 0": (
        "x = bindings.Vector('double', [1.0])\n"
        "r = ops.fabs(x.view)\n"
        "owner = bindings.owner_object(r)\n"
        "copy = bindings.View.from_buffer_copy(r)\n"
        "caller.release(ctypes.addressof(r))\n"
        "print('ready', flush=True)\n"
        "caller.release(ctypes.addressof(copy))\n", 0),
    "acquire below 0": (
        "x = bindings.Vector('double', [1.0])\n"
        "r = ops.fabs(x.view)\n"
        "owner = bindings.owner_object(r)\n"
        "counter = ctypes.c_void_p.from_address(r.memview + 64).value\n"
        "ctypes.c_int.from_address(counter).value = -1\n"
        "print('ready', flush=True)\n"
        "caller.acquire(ctypes.addressof(r))\n", -1),
}


@pytest.mark.parametrize("case", sorted(BROKEN_COUNTS))
def test_a_broken_acquisition_count_stops_the_process(caller, case):
    code, found = BROKEN_COUNTS[case]
    done = run_python(code + "print('still running')\n", caller)
    assert done.status != 0
    assert done.out == "ready\n"
    assert "Fatal Python error" in done.err
    assert re.search(r"Acquisition count is %d \(line [1-9][0-9]*\)" % found, done.err), done.err


# ---- Propagated errors -------------------------------------------------------------------

def huge(kind, n):
    """A view of n elements that all alias one element (stride 0)."""
    x = Vector(kind, [1.0])
    x.view.shape[0] = n
    x.view.strides[0] = 0
    return x


# entry, input, exception type, message
FAILURES = [(name, lambda kind=kind: Vector(kind, []), ValueError, "Invalid shape in axis 0: 0.")
            for name, kind, _, _, _ in MAPS]
FAILURES += [
    # 2**62 * 16 bytes wraps to 0 in 64 bits; the element is never read, allocation comes first.
    ("csqrt", lambda: huge("complex", 2 ** 62), MemoryError, "unable to allocate array data."),
    # 2**53 bytes fits the size type but no address space.
    ("fabs", lambda: huge("double", 2 ** 50), MemoryError, "unable to allocate array data."),
]
FAILURE_IDS = ["empty %s" % f[0] for f in FAILURES[:6]] + ["csqrt n*16 overflows", "fabs too large"]


def traceback_entries(error):
    entries, tb = [], error.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def assert_propagated(out, error, name, error_type, message):
    assert record_bytes(out) == bytes(208)
    assert type(error) is error_type
    assert str(error) == message
    entries = traceback_entries(error)
    assert len(entries) == 1, entries
    function, filename, line = entries[0]
    assert function == "zelkon.ops.array_math." + name
    # The module's source path, not the path of a file in the source tree.
    assert filename == "zelkon/ops/array_math.cpp"
    assert line > 0


@pytest.mark.parametrize("name, make_input, error_type, message", FAILURES, ids=FAILURE_IDS)
def test_failure_returns_the_empty_record_with_the_error_pending(caller, name, make_input, error_type, message):
    x = make_input()
    before = x.raw()
    out, error = call_view_entry(caller, name, x.view)
    assert_propagated(out, error, name, error_type, message)
    assert x.raw() == before


@pytest.mark.parametrize("name, make_input, error_type, message", FAILURES, ids=FAILURE_IDS)
def test_failure_leaves_nothing_allocated(caller, name, make_input, error_type, message):
    x = make_input()

    def fail_many(times):
        for _ in range(times):
            out, error = call_view_entry(caller, name, x.view)
            assert out.memview is None
            del error

    fail_many(200)
    gc.collect()
    blocks = sys.getallocatedblocks()
    fail_many(2000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 100


@pytest.mark.parametrize("name", MAP_IDS)
def test_a_caller_holding_the_lock_keeps_it_through_the_call(caller, name):
    # The kernel's takes of the lock nest inside the caller's; ctypes raises the pending
    # error of such a function itself.
    import zelkon.ops.array_math as array_math
    holding = ctypes.PYFUNCTYPE(View, View)(bindings.entry_address(array_math, name))
    kind = "complex" if name.startswith("c") else "double"
    x = Vector(kind, SAMPLE[kind])
    r = holding(x.view)
    assert (r.shape[0], bindings.acquisition_count(r)) == (len(SAMPLE[kind]), 1)
    release(caller, r)
    with pytest.raises(ValueError, match=r"^Invalid shape in axis 0: 0\.$"):
        holding(Vector(kind, []).view)


# ---- Unraisable reports -------------------------------------------------------------------

# entry, input kind, the reported error, where the report says it was ignored
UNRAISABLE = [
    ("max", "double", "ValueError: Empty sequence.", "zelkon.ops.array_math.max"),
    # the propagated error of the cabs call inside, then reported
    ("cabs_width", "complex", "ValueError: Invalid shape in axis 0: 0.", "zelkon.ops.array_math.cabs_width"),
]


@pytest.mark.parametrize("name, kind, reported, context", UNRAISABLE, ids=[u[0] for u in UNRAISABLE])
def test_unraisable_report_prints_returns_the_fallback_and_clears_the_error(name, kind, reported, context):
    done = run_python(
        "print(repr(ops[%r](bindings.Vector(%r, []).view)))\n"
        "print(sys.exc_info())\n"
        "print(repr(sys.last_value))\n"
        "try:\n"
        "    raise KeyError('after')\n"
        "except KeyError as error:\n"
        "    print('caught', error)\n"
        "print(sys.exc_info())\n" % (name, kind))
    assert done.status == 0, done.err
    result, exc_info, last, caught, exc_after = done.out.splitlines()
    assert (result, exc_info, caught, exc_after) == ("0.0", "(None, None, None)", "caught 'after'",
                                                     "(None, None, None)")
    # The first print records the exception as the last one.
    assert last.startswith(reported.replace(": ", "('", 1))
    # Printed once in full, and once after the line naming where it was ignored.
    assert done.err.count(reported + "\n") == 2, done.err
    ignored = "Exception ignored in: '%s'\n" % context
    assert ignored in done.err
    assert reported in done.err.split(ignored, 1)[1]
    if name == "cabs_width":
        assert 'in zelkon.ops.array_math.cabs\n' in done.err


@pytest.mark.skipif(sys.version_info < (3, 8), reason="sys.unraisablehook is new in 3.8")
def test_unraisable_report_goes_through_the_unraisable_hook():
    done = run_python(
        "seen = []\n"
        "sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, str(u.exc_value), u.object))\n"
        "empty = bindings.Vector('double', [])\n"
        "print(ops.max(empty.view), seen)\n"
        "def failing_hook(u):\n"
        "    raise RuntimeError('hook fails')\n"
        "sys.unraisablehook = failing_hook\n"
        "print(ops.argmax(empty.view), sys.exc_info())\n")
    assert done.status == 0, done.err
    assert done.out.splitlines() == [
        "0.0 [('ValueError', 'Empty sequence.', 'zelkon.ops.array_math.max')]",
        "0 (None, None, None)",
    ]
    assert "hook fails" in done.err


# ---- Threads and memory ------------------------------------------------------------------

THREADS = 8


def test_threads_map_a_shared_input_and_release_their_results(ops, caller):
    inputs = {"double": Vector("double", [i * 0.37 - 50.0 for i in range(301)], stride=24),
              "complex": Vector("complex", [complex(i - 150, 0.5 * i) for i in range(301)], stride=-16)}
    expected = {}
    for name, kind, _, _, itemsize in MAPS:
        r = ops[name](inputs[kind].view)
        expected[name] = ctypes.string_at(r.data, r.shape[0] * itemsize)
        release(caller, r)
    raw = {kind: x.raw() for kind, x in inputs.items()}

    def work(index):
        for round_ in range(150):
            name, kind, _, _, itemsize = MAPS[(index + round_) % len(MAPS)]
            # The lock is released for the call (ctypes) and for the release (the caller).
            r = ops[name](inputs[kind].view)
            got = ctypes.string_at(r.data, r.shape[0] * itemsize)
            count = bindings.acquisition_count(r)
            release(caller, r)
            assert (got, count) == (expected[name], 1), name

    run_at_once(THREADS, work)  # re-raises what a thread met
    assert {kind: x.raw() for kind, x in inputs.items()} == raw


def test_threads_acquiring_and_releasing_copies_of_one_record(caller):
    # A lost update of the shared counter ends in the fatal error, so this runs apart.
    done = run_python(
        "import weakref\n"
        "from support.threads import run_at_once\n"
        "x = bindings.Vector('double', [1.0, -2.0, 3.0])\n"
        "r = ops.fabs(x.view)\n"
        "def work(_):\n"
        "    for _ in range(5000):\n"
        "        copy = bindings.View.from_buffer_copy(r)\n"
        "        caller.acquire(ctypes.addressof(copy))\n"
        "        caller.release(ctypes.addressof(copy))\n"
        "run_at_once(%d, work)\n"
        "watch = weakref.ref(bindings.owner_object(r))\n"
        "print(bindings.acquisition_count(r), watch() is not None)\n"
        "caller.release(ctypes.addressof(r))\n"
        "print(watch() is None)\n" % THREADS, caller)
    assert (done.status, done.out) == (0, "1 True\nTrue\n"), done.err


def test_compiled_threads_churning_copies_without_the_lock(caller):
    # Acquire and release race each other on 16 threads that never hold the lock (the
    # test above takes it for every acquire), so a counter changed without atomic
    # operations loses updates: a fatal error, or a count other than 1 afterwards.
    done = run_python(
        "import weakref\n"
        "x = bindings.Vector('double', [1.0, -2.0, 3.0])\n"
        "r = ops.fabs(x.view)\n"
        "caller.churn(ctypes.addressof(r), 16, 200000)\n"
        "watch = weakref.ref(bindings.owner_object(r))\n"
        "print(bindings.acquisition_count(r), watch() is not None)\n"
        "caller.release(ctypes.addressof(r))\n"
        "print(watch() is None)\n", caller)
    assert (done.status, done.out) == (0, "1 True\nTrue\n"), done.err


def test_threads_failing_at_once_each_get_their_own_error(caller):
    errors = [[] for _ in range(THREADS)]

    def work(index):
        name = MAP_IDS[index % len(MAP_IDS)]
        kind = "complex" if name.startswith("c") else "double"
        empty = Vector(kind, [])
        for _ in range(50):
            out, error = call_view_entry(caller, name, empty.view)
            assert_propagated(out, error, name, ValueError, "Invalid shape in axis 0: 0.")
            errors[index].append(error)

    run_at_once(THREADS, work)  # re-raises what a thread met
    every = [e for per_thread in errors for e in per_thread]
    assert len({id(e) for e in every}) == len(every) == THREADS * 50


def test_allocate_release_cycles_keep_memory_flat(ops, caller):
    x = Vector("double", [-1.0, 2.0, -3.0, 4.0, -5.0])
    fabs, release_at = ops.fabs, caller.release

    def cycles(times):
        for i in range(times):
            r = fabs(x.view)
            if i % 997 == 0:
                watch, base = owner_watch(r)
                control = object()
                release_at(ctypes.addressof(r))
                assert watch() is None and beside(base, control) == 0
            else:
                release_at(ctypes.addressof(r))

    cycles(10000)
    gc.collect()
    before = resident_bytes()
    cycles(100000)
    gc.collect()
    # A leaked owner, array or block costs at least 4 MB over these cycles.
    assert resident_bytes() - before < 2 * 1024 * 1024


def test_threads_holding_many_results_at_once(ops, caller):
    # Every thread keeps more results than the free lists hold, so that objects pass
    # between threads through them; each result must stay its own until released.
    sources = [Vector("double", [float(t * 1000 + k) * (-1) ** k for k in range(1 + t % 12)]) for t in range(THREADS)]

    def work(t):
        x = sources[t]
        expected = [abs(v) for v in x.values()]
        for round_ in range(20):
            held = [ops.fabs(x.view) for _ in range(40 + round_ % 7)]
            for r in held:
                assert bindings.acquisition_count(r) == 1
                assert bindings.result_values(r, "double") == expected
            for r in held[::-1] if round_ % 2 else held:
                release(caller, r)

    run_at_once(THREADS, work)  # re-raises what a thread met


HUGE_PAGE = 2 * 1024 * 1024


def mapping_flags(address):
    """The VmFlags of the mapping that holds `address`."""
    with open("/proc/self/smaps") as smaps:
        inside = False
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                low, high = (int(part, 16) for part in head.split("-"))
                inside = low <= address < high
            elif inside and head == "VmFlags:":
                return line.split()[1:]
    return None


@pytest.mark.parametrize("n", [HUGE_PAGE // 4, 3 * HUGE_PAGE + 5], ids=["4 MiB", "24 MiB + 40"])
def test_large_results_lie_on_huge_pages(ops, caller, n):
    x = huge("double", n)
    ctypes.c_double.from_address(x.view.data).value = -2.5
    r = ops.fabs(x.view)
    try:
        assert r.data % HUGE_PAGE == 0
        if os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"):
            assert "hg" in mapping_flags(r.data)  # advised for transparent huge pages
        data = ctypes.string_at(r.data, n * 8)
        assert data == struct.pack("=d", 2.5) * n
    finally:
        release(caller, r)


def test_a_large_block_returns_to_the_system_with_its_last_holder(ops, caller):
    n = 8 * 1024 * 1024  # 64 MiB, which the allocator maps on its own
    x = huge("double", n)
    ctypes.c_double.from_address(x.view.data).value = -1.0
    gc.collect()
    before = resident_bytes()
    r = ops.fabs(x.view)
    m = memoryview(owner_object(r).base)
    grown = resident_bytes() - before
    assert grown > 48 * 2 ** 20
    release(caller, r)
    # The buffer consumer still holds the block.
    assert resident_bytes() - before > grown - 8 * 2 ** 20
    assert m[n - 1] == 1.0
    m.release()
    assert resident_bytes() - before < 8 * 2 ** 20


def test_the_process_ends_cleanly_with_results_alive_and_free_lists_full(caller):
    # Objects are dead in the free lists, alive in records no one releases, and alive in
    # Python objects that finalisation drops: none of it may run or fail at exit.
    done = run_python(
        "x = bindings.Vector('double', [-1.0, 2.0])\n"
        "big = bindings.Vector('double', [1.0] * 100)\n"
        "made = [ops.fabs((x if i % 3 else big).view) for i in range(200)]\n"
        "for r in made[:150]:\n"
        "    caller.release(ctypes.addressof(r))\n"
        "kept_owner = bindings.owner_object(made[150])\n"
        "kept_view = memoryview(bindings.owner_object(made[151]).base)\n"
        "caller.release(ctypes.addressof(made[150]))\n"
        "caller.release(ctypes.addressof(made[151]))\n"
        "print(len(made), kept_view[0])\n", caller)
    assert (done.status, done.out, done.err) == (0, "200 1.0\n", "")
