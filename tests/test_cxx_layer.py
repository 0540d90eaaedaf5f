"""The C++ layer (zelkon_ops.hpp) through a compiled probe built on the installed header:
every typed call against its C entry on the same inputs, ownership of results counted
through their records, failures thrown and restored on every kind of thread, and views of
Python buffers."""
import array
import ctypes
import os
import shutil
import subprocess
import sys
import threading
import traceback
import weakref

import pytest

from support import bindings, fresh
from support.bindings import View, Vector
from support.build import build_extension

TESTS = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(TESTS, "test_cxx_layer.cpp")
EXAMPLE = os.path.join(TESTS, "..", "examples", "cxx-caller")
INF, NAN = float("inf"), float("nan")
EMPTY_SHAPE = "ValueError: Invalid shape in axis 0: 0."


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return build_extension(PROBE, "_zelkon_cxx_probe", tmp_path_factory.mktemp("cxx"), ["-pedantic", "-pthread"])


# ---- Typed calls against the C entries ----------------------------------------------------

def vec(kind, values, stride=1, pad=0):
    """A Vector whose stride is `stride` elements plus `pad` bytes (negative runs backwards)."""
    size = bindings.ELEMENT[kind][1]
    return Vector(kind, values, stride=stride * size + pad)


DOUBLES = [1.5, -2.0, NAN, 0.25, -0.0, INF, 9.0, -INF, 3.0]
COMPLEX = [3 + 4j, -1j, complex(NAN, 1), 2, complex(-INF, 0.5), -4 + 0j, 1e-3 + 7j]
INTEGERS = {
    "int": [7, -3, 2 ** 31 - 1, 5, -(2 ** 31)],
    "unsigned int": [7, 3, 2 ** 32 - 1, 5, 2 ** 31],
    "long": [7, -3, 2 ** 63 - 1, 5, -(2 ** 62)],
    "unsigned long": [7, 3, 2 ** 64 - 1, 5, 2 ** 63],
    "float": [0.1, -2.5, 3.0e38, 1e-45, 7.0],
    "double": DOUBLES,
    "complex": COMPLEX,
}


def family_cases():
    cases = []
    for digit, kind in enumerate(bindings.FAMILY_KINDS):
        values = INTEGERS[kind]
        for base in ("sum", "prod"):
            entry = "__pyx_fuse_%d%s" % (digit, base)
            cases += [(entry, "contiguous", vec(kind, values), None, ()),
                      (entry, "backwards, odd stride", vec(kind, values, -2, 3), None, ()),
                      (entry, "empty", vec(kind, []), None, ())]
        if kind != "complex":
            entry = "__pyx_fuse_%dequal" % digit
            changed = values[:-1] + [values[0]]
            cases += [(entry, "same, strides differ", vec(kind, values), vec(kind, values, -3, 1), ()),
                      (entry, "last differs", vec(kind, values), vec(kind, changed), ()),
                      (entry, "lengths differ", vec(kind, values), vec(kind, values[:-1]), ())]
    return cases


def tolerance_cases(entry, kind, a, b):
    return [(entry, "given %d" % len(extra), vec(kind, a), vec(kind, b), extra)
            for extra in [(), (1e-2,), (0.0, 0.25), (0.0, 1e-9)]]


MAPS = {"sign": "double", "fabs": "double", "sqrt": "double",
        "csign": "complex", "cabs": "complex", "csqrt": "complex"}

# entry, case name, first vector, second vector, optional arguments given
CASES = (
    [("isclose", "given %d" % len(extra), vec("double", [1.0, 1.001]), None, extra)
     for extra in [(), (1e-2,), (0.0, 0.01), (0.0, 1e-9)]]
    + [("cisclose", "given %d" % len(extra), vec("complex", [1 + 1j, 1.001 + 1j]), None, extra)
       for extra in [(), (1e-2,), (0.0, 0.01), (0.0, 1e-9)]]
    + tolerance_cases("allclose", "double", [1.0, 100.0, 2.0], [1.001, 100.05, 2.0])
    + tolerance_cases("callclose", "complex", [1j, 100.0, 2.0], [1.001j, 100.05, 2.0])
    + [("cequal", "same", vec("complex", COMPLEX[:2]), vec("complex", COMPLEX[:2], 2), ()),
       ("cequal", "imaginary parts differ", vec("complex", [1 + 1j]), vec("complex", [1 + 2j]), ())]
    + [(entry, case, vec(kind, DOUBLES if kind == "double" else COMPLEX, stride), None, ())
       for entry, kind in sorted(MAPS.items()) for case, stride in [("contiguous", 1), ("backwards", -1)]]
    + [(entry, "empty", vec(kind, []), None, ()) for entry, kind in sorted(MAPS.items())]
    + [("fabs_width", "", vec("double", DOUBLES[:2] + DOUBLES[3:]), None, ()),
       ("cabs_width", "", vec("complex", COMPLEX, 2, 1), None, ()),
       ("cabs_width", "empty", vec("complex", []), None, ())]
    + [(entry, "order %r" % (extra,), vec(kind, DOUBLES[:2] + [4.0, -7.5] if kind == "double" else COMPLEX[:2], -1),
        None, extra)
       for entry, kind in [("norm", "double"), ("cnorm", "complex")]
       for extra in [(), (1.0,), (3.0,), (INF,), (-INF,), (0.0,)]]
    + [("norm", "empty, order inf", vec("double", []), None, (INF,))]
    + [("permute", "strided", vec("double", [10.0, 20.0, 30.0], 2), vec("unsigned long", [2, 0, 2, 9], -1), ()),
       ("permute", "empty", vec("double", []), vec("unsigned long", []), ()),
       ("cprod", "", vec("complex", COMPLEX[:2] + COMPLEX[3:], -1), None, ()),
       ("mean", "", vec("double", [1.0, 2.5, -4.0], 0, 8), None, ())]
    + [(entry, case, vec("double", values, -1, 5), None, ())
       for entry in ("min", "max", "argmin", "argmax", "argminmax")
       for case, values in [("with NaN", DOUBLES), ("ties", [2.0, -1.0, 2.0, -1.0]), ("empty", [])]]
    + [("sort", "", vec("double", [3.0, -1.0, INF, 2.0, -0.0, 0.0], -1), None, ()),
       ("sort", "empty", vec("double", []), None, ())]
    + [("argsort", "reverse %r" % (extra,), vec("double", [3.0, 1.0, 2.0, 1.0], 2), None, extra)
       for extra in [(), (1,), (0,)]]
    + [("argsort", "empty", vec("double", []), None, ())]
    + family_cases()
)


def args_of(vector):
    return None if vector is None else (vector.view.data, vector.n, vector.stride)


def test_the_table_covers_every_entry(probe):
    import zelkon.ops.array_math as array_math
    import zelkon.ops.value_math as value_math
    exported = set(value_math.__pyx_capi__) | set(array_math.__pyx_capi__)
    assert set(probe.entry_names()) == exported
    assert {case[0] for case in CASES} == exported


REPORTING = ("min", "max", "argmin", "argmax", "argminmax", "cabs_width", "norm")


# Kernels that report an empty vector print it as unraisable (checked where they are tested).
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("entry, case, a, b, extra", CASES, ids=["%s: %s" % c[:2] for c in CASES])
def test_typed_call_gives_what_its_entry_gives(probe, entry, case, a, b, extra):
    before = (a.raw(), b.raw() if b is not None else None)
    cxx, c = probe.both(entry, args_of(a), args_of(b), extra)
    assert cxx == c
    if case.startswith("empty") and (entry in MAPS or entry in ("argsort", "permute")):
        assert c == (ValueError, EMPTY_SHAPE)  # propagated: thrown by the typed call
    elif case.startswith("empty") and entry in REPORTING:
        assert c == bytes(len(c))  # reported: the fallback, nothing thrown
    else:
        assert isinstance(c, bytes)
    # Inputs are read only (sort works on copies).
    assert (a.raw(), b.raw() if b is not None else None) == before


def test_given_optional_arguments_reach_the_entry(probe):
    # The table compares like with like; here the argument must also change the outcome.
    close = vec("double", [1.0, 1.001])
    assert [probe.both("isclose", args_of(close), None, extra)[0] for extra in [(), (1e-2,), (0.0, 0.01)]] == \
        [b"\0\0\0\0", b"\1\0\0\0", b"\1\0\0\0"]
    xs = vec("double", [3.0, -4.0])
    assert [probe.both("norm", args_of(xs), None, extra)[0] for extra in [(), (1.0,)]] == \
        [bindings.bits(5.0), bindings.bits(7.0)]
    ascending, descending = [probe.both("argsort", args_of(xs), None, extra)[0] for extra in [(), (1,)]]
    assert ascending[-16:] == bytes([1] + [0] * 7 + [0] * 8) and descending[-16:] == bytes([0] * 8 + [1] + [0] * 7)


# ---- Ownership of results ----------------------------------------------------------------

def record(probe, handle):
    address, has_vector, size, values = probe.look(handle)
    return View.from_address(address), has_vector, size, values


def count(probe, handle):
    return bindings.acquisition_count(record(probe, handle)[0])


def watch(probe, handle):
    return weakref.ref(bindings.owner_object(record(probe, handle)[0]))


def is_empty(probe, handle):
    view, has_vector, size, values = record(probe, handle)
    return (view.memview, view.data, has_vector, size, values) == (None, None, False, 0, [])


@pytest.fixture
def xs():
    return vec("double", [-1.0, 2.0, -3.0], -1)


def test_a_result_holds_one_acquisition_and_its_destruction_frees_the_vector(probe, xs):
    r = probe.make(args_of(xs))
    assert count(probe, r) == 1
    assert record(probe, r)[1:] == (True, 3, [1.0, 2.0, 3.0])
    owner = watch(probe, r)
    probe.act("drop", r)
    assert owner() is None


def test_shared_copies_count_and_the_last_one_frees(probe, xs):
    r = probe.make(args_of(xs))
    s = probe.act("share", r)
    t = probe.act("share", s)
    owner = watch(probe, r)
    assert record(probe, s)[0].memview == record(probe, r)[0].memview
    assert [count(probe, h) for h in (r, s, t)] == [3, 3, 3]
    probe.act("drop", r)
    probe.act("reset", s)
    assert is_empty(probe, s) and count(probe, t) == 1 and owner() is not None
    assert record(probe, t)[3] == [1.0, 2.0, 3.0]
    probe.act("drop unlocked", t)  # the last release, made without the lock
    assert owner() is None
    empty_share = probe.act("share", s)
    assert is_empty(probe, empty_share)


def test_moves_carry_the_acquisition_without_counting(probe, xs):
    r = probe.make(args_of(xs))
    owner = watch(probe, r)
    moved = probe.act("take", r)
    assert is_empty(probe, r) and count(probe, moved) == 1
    probe.act("drop", r)  # the emptied one releases nothing
    assert owner() is not None

    other = probe.make(args_of(vec("double", [5.0])))
    other_owner = watch(probe, other)
    probe.act("assign", moved, other)  # moved's vector goes at once, other's moves in
    assert owner() is None and is_empty(probe, other)
    assert (count(probe, moved), record(probe, moved)[3]) == (1, [5.0])
    probe.act("self-assign", moved)
    assert count(probe, moved) == 1 and other_owner() is not None
    probe.act("drop", moved)
    assert other_owner() is None


def test_a_handed_over_record_keeps_the_acquisition(probe, caller, xs):
    r = probe.make(args_of(xs))
    owner = watch(probe, r)
    handed = View.from_buffer_copy(probe.hand_over(r))
    assert is_empty(probe, r) and bindings.acquisition_count(handed) == 1
    probe.act("drop", r)
    assert owner() is not None
    assert bindings.result_values(handed, "double") == [1.0, 2.0, 3.0]
    caller.release(ctypes.addressof(handed))
    assert owner() is None


@pytest.mark.parametrize("stop", [0, 1, 5])
def test_an_early_return_releases_every_result_once(probe, xs, stop):
    counts, owners = probe.early_return(args_of(xs), stop)
    assert counts == [1] * stop  # growth of the vector moved them without counting
    assert [owner() for owner in owners] == [None] * (stop + 1)


def test_results_alive_when_a_call_throws_are_released_by_the_unwinding(probe, xs):
    owner, what, alive_in_handler = probe.throw_while_alive(args_of(xs), args_of(vec("double", [])))
    assert what == EMPTY_SHAPE
    assert alive_in_handler is None and owner() is None


# ---- Errors ------------------------------------------------------------------------------

EMPTY_FAILURES = ["sign", "csign", "fabs", "cabs", "sqrt", "csqrt", "argsort", "permute"]
# The layer checks nothing of its own: what the entry raises is what the caller gets.
OTHER_FAILURES = {
    "permute short": (IndexError, "permute: inds has 1 entries, fewer than the 2 of xs"),
}


def raised_by(call):
    with pytest.raises(Exception) as caught:
        call()
    return caught.value


@pytest.mark.parametrize("how", ["locked", "unlocked", "foreign", "attached"])
@pytest.mark.parametrize("entry", EMPTY_FAILURES + sorted(OTHER_FAILURES))
def test_a_failure_is_thrown_and_restored_as_the_callers_exception(probe, entry, how):
    error = raised_by(lambda: probe.fail(entry, how))
    kind, message = OTHER_FAILURES.get(entry, (ValueError, "Invalid shape in axis 0: 0."))
    assert (type(error), str(error)) == (kind, message)
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert frames[-1] == "zelkon.ops.array_math." + entry.split()[0]


@pytest.mark.parametrize("how", ["locked", "unlocked", "foreign", "attached"])
def test_a_failure_on_a_python_thread(probe, how):
    seen = []
    thread = threading.Thread(target=lambda: seen.append(raised_by(lambda: probe.fail("csqrt", how))))
    thread.start()
    thread.join()
    assert [(type(e), str(e), traceback.extract_tb(e.__traceback__)[-1].name) for e in seen] == \
        [(ValueError, "Invalid shape in axis 0: 0.", "zelkon.ops.array_math.csqrt")]


def test_what_names_the_type_and_the_message(probe):
    assert probe.what("argsort") == (ValueError, EMPTY_SHAPE)
    assert probe.what("permute short") == (IndexError, "IndexError: " + OTHER_FAILURES["permute short"][1])


# ---- Views of Python buffers --------------------------------------------------------------

def doubles(*values):
    return array.array("d", values)


def csqrt_result(ops, caller, request):
    """The array object behind a csqrt result: a buffer of format 'Zd'."""
    x = Vector("complex", [-4 + 0j, 2j])
    r = ops.csqrt(x.view)
    request.addfinalizer(lambda: caller.release(ctypes.addressof(r)))
    return bindings.owner_object(r).base


# element type, object -> (sum, length, stride in bytes)
BUFFERS = {
    "array of doubles": ("double", lambda: doubles(1.5, -2.0, 4.0), (3.5, 3, 8)),
    "every second double": ("double", lambda: memoryview(doubles(1, 2, 3, 4, 5))[::2], (9.0, 3, 16)),
    "doubles backwards": ("double", lambda: memoryview(doubles(1, 2, 4))[::-1], (7.0, 3, -8)),
    "no doubles": ("double", lambda: memoryview(doubles(1, 2))[2:], (0.0, 0, 8)),
    "ctypes doubles ('<d')": ("double", lambda: (ctypes.c_double * 2)(0.5, 0.25), (0.75, 2, 8)),
    "ints": ("int", lambda: array.array("i", [1, -2, 3]), (2, 3, 4)),
    "unsigned ints": ("unsigned int", lambda: array.array("I", [1, 2 ** 32 - 1]), (0, 2, 4)),
    "longs ('l')": ("long", lambda: array.array("l", [2 ** 62, -5]), (2 ** 62 - 5, 2, 8)),
    "longs ('q')": ("long", lambda: array.array("q", [-1, -2]), (-3, 2, 8)),
    "ctypes longs ('<l', 8 bytes)": ("long", lambda: (ctypes.c_long * 2)(5, -7), (-2, 2, 8)),
    "unsigned longs": ("unsigned long", lambda: array.array("L", [2 ** 64 - 1, 2]), (1, 2, 8)),
    "floats": ("float", lambda: array.array("f", [0.5, 0.25]), (0.75, 2, 4)),
}

# element type, object -> exception type, message (None: the interpreter's own)
REFUSED = {
    "ints as doubles": ("double", lambda: array.array("i", [1]), ValueError,
                        "expected a buffer of double, got format 'i' with item size 4"),
    "longs as ints": ("int", lambda: array.array("l", [1]), ValueError,
                      "expected a buffer of int, got format 'l' with item size 8"),
    "doubles as longs": ("long", lambda: doubles(1.0), ValueError,
                         "expected a buffer of long, got format 'd' with item size 8"),
    "signed as unsigned": ("unsigned long", lambda: array.array("q", [1]), ValueError,
                           "expected a buffer of unsigned long, got format 'q' with item size 8"),
    "doubles as complex": ("complex", lambda: doubles(1.0, 2.0), ValueError,
                           "expected a buffer of double complex, got format 'd' with item size 8"),
    "bytes": ("double", lambda: bytes(8), ValueError,
              "expected a buffer of double, got format 'B' with item size 1"),
    "two dimensions": ("double", lambda: memoryview(bytes(32)).cast("d", [2, 2]), ValueError,
                       "expected a one-dimensional buffer of double, got 2 dimensions"),
    "no dimension": ("double", lambda: memoryview(bytes(8)).cast("d", []), ValueError,
                     "expected a one-dimensional buffer of double, got 0 dimensions"),
    "no buffer at all": ("double", lambda: 3.0, TypeError, None),
}


@pytest.mark.parametrize("case", sorted(BUFFERS))
def test_a_buffer_is_viewed_with_its_length_and_stride(probe, case):
    kind, make, expected = BUFFERS[case]
    assert probe.buffer_sum(kind, make()) == expected


def test_a_complex_buffer(probe, ops, caller, request):
    assert probe.buffer_sum("complex", csqrt_result(ops, caller, request)) == (1 + 3j, 2, 16)  # sqrt(-4) + sqrt(2j)


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_a_buffer_of_the_wrong_shape_or_format_is_refused(probe, case):
    kind, make, error, message = REFUSED[case]
    exporter = make()
    with pytest.raises(error) as caught:
        probe.buffer_sum(kind, exporter)
    if message is not None:
        assert str(caught.value) == message
    if isinstance(exporter, memoryview):
        exporter.release()  # raises if the refused buffer was not given back


def test_sort_through_a_writable_buffer(probe):
    values = doubles(3.0, -1.0, 2.0)
    probe.sort_buffer(values)
    assert values.tolist() == [-1.0, 2.0, 3.0]
    strided = doubles(1.0, 0.5, 4.0, -0.5, 3.0)
    probe.sort_buffer(memoryview(strided)[::-2])  # any stride, in place, in the view's order
    assert strided.tolist() == [4.0, 0.5, 3.0, -0.5, 1.0]
    with pytest.raises(BufferError):
        probe.sort_buffer(bytes(16))  # read-only


# ---- The example C++ caller, built with CMake ------------------------------------------------

@pytest.mark.skipif(sys.version_info < (3, 13), reason="the CMake build of the example is checked on 3.13")
def test_the_cmake_example_builds_against_the_installed_package_and_runs(tmp_path):
    cmake = shutil.which("cmake")
    assert cmake is not None, "the example's test needs cmake on PATH"
    # The package's own CMake configuration, found the way the example's instructions say.
    cmakedir = fresh.run(["-m", "zelkon.ops", "--cmakedir"])
    assert cmakedir.status == 0 and os.path.isdir(cmakedir.out.strip()), cmakedir.out + cmakedir.err
    build = str(tmp_path / "build")
    for command in ([cmake, "-S", EXAMPLE, "-B", build, "-DPython3_EXECUTABLE=" + sys.executable,
                     "-Dzelkon_ops_DIR=" + cmakedir.out.strip(), "-DCMAKE_CXX_FLAGS=-Werror"],
                    [cmake, "--build", build]):
        step = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              env=fresh.environment())
        assert step.returncode == 0, step.stdout
        assert "warning" not in step.stdout.lower()

    status, out, err = fresh.run([os.path.join(EXAMPLE, "demo.py")], path=build)
    assert (status, err) == (0, ""), out + err
    lines = [" ".join(line.split()) for line in out.splitlines()]
    for expected in ["norm(xs, order=1) 19.5",
                     "norm(memoryview(xs)[::2]) 12.36931687685298",
                     "sorted(xs) [-4.0, 0.5, 3.0, 12.0]",
                     "sorted(xs[::-1], reverse=True) [12.0, 3.0, 0.5, -4.0]",
                     "sort(ys); ys [-1.0, 2.0, 7.0]",
                     "sort(memoryview(zs)[::2]); zs [-3.0, 0.5, 1.0, 0.25, 5.0]",
                     "sqrt(empty) 'Invalid shape in axis 0: 0. (raised in zelkon.ops.array_math.sqrt)'",
                     "sqrt(array('i', [4])) \"expected a buffer of double, got format 'i' with item size 4\""]:
        assert expected in lines, out
