"""The benchmark's compiled caller (bench/), built from the installed header: its checks of
every kernel against plain reference loops pass, and its timed paths (result vectors released
in the loop, threads started together) run. No figure is looked at."""
import os
import sys

import pytest

from support.build import build_extension
from support.memory import resident_bytes

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    native = build_extension(os.path.join(BENCH, "zelkon_ops_bench.c"), "zelkon_ops_bench",
                             tmp_path_factory.mktemp("bench"), ["-pthread", "-ffp-contract=off", "-lm"])
    sys.path.insert(0, BENCH)
    try:
        import bench as driver
    finally:
        sys.path.remove(BENCH)
    return native, driver


def test_every_kernel_agrees_with_the_reference_loops(bench, capsys):
    # Lengths around the vector widths; sort and argsort also on every input pattern.
    _, driver = bench
    assert driver.main(["--verify-only", "--n", "1,2,3,7,8,9,15,16,17,31,33,100,1000"]) == 0
    assert "all 27 kernels agree" in capsys.readouterr().out


def test_timed_paths_run_and_release_their_results(bench):
    native, driver = bench
    data = driver.Buffers(64)
    for case, (_, _, has_limit, _) in sorted(native.cases().items()):
        a_name, b_name = {c: (a, b) for c, _, a, b in driver.FAMILIES}.get(case, ("f64", "work"))
        for side in (0, 1) if has_limit else (0,):
            assert native.time(case, side, 2, 64, 1, data.buffer(a_name, 1), data.buffer(b_name, 1)) > 0
        # Attached threads, and threads the interpreter has never seen.
        assert native.scale(case, 3, 64, 5) > 0 and native.scale(case, 3, 64, 5, False) > 0
    # Results of 160 kB each: kept ones would grow the process by 48 MB on any path.
    xs = driver.Buffers(20000).buffer("f64", 1)
    before = resident_bytes()
    native.time("fabs", 0, 300, 20000, 1, xs)
    native.scale("fabs", 3, 20000, 100)
    native.scale("fabs", 3, 20000, 100, False)
    assert resident_bytes() - before < 16 * 2 ** 20


BAD_CALLS = {
    "unknown case": (lambda n, d: n.check("nope", 4, 1, d.buffer("f64", 1)), KeyError),
    "buffer too short for the stride": (lambda n, d: n.check("sum_f64", 40, 2, d.buffer("f64", 1)[:8 * 60]),
                                        ValueError),
    "second buffer missing": (lambda n, d: n.check("equal_f64", 4, 1, d.buffer("f64", 1)), TypeError),
    "sort into a read-only buffer": (lambda n, d: n.check("sort", 4, 1, d.buffer("f64", 1), bytes(32)), BufferError),
    "no limit loop": (lambda n, d: n.time("min", 1, 1, 4, 1, d.buffer("f64", 1)), ValueError),
    "pattern of another kind": (lambda n, d: n.fill(bytearray(16), "i32", "sorted", 1), ValueError),
}


@pytest.mark.parametrize("case", sorted(BAD_CALLS))
def test_bad_calls_raise(bench, case):
    native, driver = bench
    call, error = BAD_CALLS[case]
    with pytest.raises(error):
        call(native, driver.Buffers(40))
