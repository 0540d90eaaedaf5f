"""The example caller of examples/caller, built from the installed header: the values of its
kernel sequences, the release of every vector it receives, errors and its import."""
import os
import shutil
import subprocess
import sys
import traceback

import pytest

import zelkon.ops
from support import fakes, fresh
from support.build import build_extension
from support.memory import resident_bytes
from support.threads import run_at_once

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "caller")
SOURCE = os.path.join(EXAMPLE, "zelkon_example_caller.c")
INF, NAN = float("inf"), float("nan")


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    return build_extension(SOURCE, "zelkon_example_caller", tmp_path_factory.mktemp("example"), ["-pedantic"])


# ---- Values ----------------------------------------------------------------------------

CLOSE = {
    "identical": ([1.0, 2.0], [1.0, 2.0], {}, True),
    "within the default tolerances": ([1e3], [1e3 + 5e-3], {}, True),
    "outside the default tolerances": ([1.0], [1.001], {}, False),
    "rtol given": ([1.0], [1.001], {"rtol": 1e-2}, True),
    "atol alone keeps the default rtol": ([100.0], [100.0015], {"atol": 1e-3}, True),
    "both given": ([1.0], [1.5], {"rtol": 0.0, "atol": 0.25}, False),
    "lengths differ": ([1.0], [1.0, 1.0], {}, False),
    "NaN": ([NAN], [NAN], {}, False),
    "complex": ([1 + 1j, 2j], [1 + 1j, 2j], {}, True),
    "complex, imaginary parts differ": ([1 + 1j], [1 + 1.1j], {}, False),
    "complex in one sequence only": ([1.0, 2.0], [1.0, 2 + 1e-12j], {}, True),
}


@pytest.mark.parametrize("case", sorted(CLOSE))
def test_close(example, case):
    a, b, tolerances, expected = CLOSE[case]
    assert example.close(a, b, **tolerances) is expected


NORM = {
    "default order 2": ([3.0, 4.0], None, 5.0),
    "order 1": ([3.0, -4.0], 1, 7.0),
    "order +inf": ([1.0, -5.0, 2.0], INF, 5.0),
    "order -inf": ([1.0, -5.0, 2.0], -INF, 1.0),
    "order 0 counts non-zero elements": ([0.0, 2.0, -0.0, NAN], 0, 2.0),
    "integers are floats": ([3, 4], 2, 5.0),
    "complex, default order": ([3 + 4j], None, 5.0),
    "complex, order +inf": ([1 + 1j, 3 + 4j], INF, 5.0),
}


@pytest.mark.parametrize("case", sorted(NORM))
def test_norm(example, case):
    xs, order, expected = NORM[case]
    assert example.norm(xs, order) == expected


def test_describe(example):
    assert example.describe([3.0, -1.0, 7.5, 2.0]) == {
        "mean": 2.875, "min": -1.0, "max": 7.5, "argmin": 1, "argmax": 2, "width": 8.5}


SORTED = {
    "ascending": ([3.0, 1.0, 2.0], False),
    "descending": ([3.0, 1.0, 2.0], True),
    "infinities": ([2.0, -INF, INF, 1.0], False),
    "one element": ([4.5], True),
    "forty, descending input": ([float(i) for i in range(40, 0, -1)], False),
}


@pytest.mark.parametrize("case", sorted(SORTED))
def test_sorted_by_argsort(example, case):
    xs, reverse = SORTED[case]
    assert example.sorted_by_argsort(xs, reverse=reverse) == sorted(xs, reverse=reverse)


# ---- Errors ------------------------------------------------------------------------------

def test_failing_kernel_raises_its_pending_error(example):
    with pytest.raises(ValueError) as caught:
        example.sorted_by_argsort([])
    assert str(caught.value) == "Invalid shape in axis 0: 0."
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[-1] == "zelkon.ops.array_math.argsort"


BAD_INPUT = {
    "not a sequence": (lambda ex: ex.norm(3.0), TypeError),
    "a string element": (lambda ex: ex.close([1.0, "x"], [1.0, 2.0]), TypeError),
    "complex where floats are needed": (lambda ex: ex.sorted_by_argsort([1.0, 2j]), TypeError),
    "empty sequence to describe": (lambda ex: ex.describe([]), ValueError),
    "tolerance not a number": (lambda ex: ex.close([1.0], [1.0], rtol="x"), TypeError),
}


@pytest.mark.parametrize("case", sorted(BAD_INPUT))
def test_bad_input_raises_before_any_kernel(example, case):
    call, error = BAD_INPUT[case]
    with pytest.raises(error):
        call(example)


# ---- Ownership of the returned vectors ----------------------------------------------------

def test_each_result_holds_one_acquisition_and_is_freed_by_its_release(example):
    values, acquisitions, owners = example.watch_sorted([0.5, -2.0, 8.0])
    assert values == [-2.0, 0.5, 8.0]
    assert acquisitions == (1, 1)
    assert [owner() for owner in owners] == [None, None]


def test_repeated_sequences_leave_memory_flat(example):
    # Each call receives two vectors of 160 kB; keeping either would grow by 48 MB here.
    xs = [float((i * 7919) % 20011) for i in range(20000)]
    for _ in range(20):
        example.sorted_by_argsort(xs)
    before = resident_bytes()
    for _ in range(300):
        example.sorted_by_argsort(xs)
        example.norm(xs, INF)
    assert resident_bytes() - before < 16 * 2 ** 20


def test_threads_run_the_sequence_at_once(example):
    inputs = [[float((i * (k + 3)) % 101) for i in range(1000)] for k in range(4)]
    results = run_at_once(4, lambda k: all(example.sorted_by_argsort(inputs[k]) == sorted(inputs[k])
                                           for _ in range(50)))
    assert results == [True, True, True, True]


# ---- Import and build ----------------------------------------------------------------------

def test_import_fails_when_an_entry_is_missing(example, tmp_path):
    tables = fakes.real_tables()
    rows = {m: fakes.rows(tables[m], m) for m in tables}
    rows["array_math"] = [row for row in rows["array_math"] if row[0] != "argsort"]
    path = fakes.write_package(tmp_path / "stand-in", rows)
    script = ("import importlib.util\n"
              "spec = importlib.util.spec_from_file_location('zelkon_example_caller', %r)\n"
              "importlib.util.module_from_spec(spec)\n" % example.__file__)
    status, out, err = fresh.run(script, path=path)
    assert status == 1
    assert err.splitlines()[-1] == ("ImportError: zelkon.ops.array_math does not export expected "
                                    "C function argsort")


def test_setup_py_builds_against_the_installed_header(tmp_path):
    pytest.importorskip("setuptools")
    source = tmp_path / "source"
    shutil.copytree(EXAMPLE, str(source), ignore=shutil.ignore_patterns("build", "*.egg-info", "*.so"))
    build = subprocess.Popen([sys.executable, "setup.py", "build_ext", "--build-lib", "lib", "--build-temp", "tmp"],
                             cwd=str(source), env=fresh.environment(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
    log = build.communicate()[0]
    assert build.returncode == 0, log
    assert "-I" + zelkon.ops.get_include() in log
    assert "warning:" not in log
    status, out, err = fresh.run("import zelkon_example_caller as c; print(c.sorted_by_argsort([2.0, 1.0]))",
                                 path=source / "lib")
    assert (status, out) == (0, "[1.0, 2.0]\n"), err
