"""Kernels called on a thread the interpreter has never seen, as from a caller's own
worker pool. Such a thread gets a thread state only for each take of the lock, and loses
it, with any pending error, when that take ends; the error a failed temporary leaves
must still reach the unraisable report."""
import pytest

from support import fresh

SCRIPT = r"""
import ctypes, sys
from support import bindings
import zelkon.ops.array_math as array_math

name, kind, order, length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
vector = bindings.Vector(kind, [1.0 + 0j if kind == "complex" else 1.0] * length)
args = [bindings.entry_address(array_math, name), ctypes.addressof(vector.view)]
if order != "none":
    record = bindings.Order(1, float(order))
    args.append(ctypes.addressof(record))
sys.stderr.write("<<\n")
sys.stderr.flush()
result = caller.on_new_thread(*args)
sys.stderr.write(">>\n")
print(repr(result))
"""

CASES = [
    # name, element kind, order, length, result, exception the report shows
    ("norm", "double", "inf", 0, 0.0, "ValueError: Invalid shape in axis 0: 0."),
    ("cnorm", "complex", "-inf", 0, 0.0, "ValueError: Invalid shape in axis 0: 0."),
    ("cabs_width", "complex", "none", 0, 0.0, "ValueError: Invalid shape in axis 0: 0."),
    ("max", "double", "none", 0, 0.0, "ValueError: Empty sequence."),
    ("fabs_width", "double", "none", 0, 0.0, "ValueError: Empty sequence."),
]


@pytest.mark.parametrize("name, kind, order, length, result, shown", CASES, ids=[c[0] for c in CASES])
def test_failure_on_a_foreign_thread_is_reported(caller, name, kind, order, length, result, shown):
    run = fresh.run(SCRIPT, name, kind, order, str(length), caller=caller)
    assert run.status == 0, run.err
    assert float(run.out) == result
    report = run.err.split("<<\n", 1)[1].split(">>\n", 1)[0]
    context = "argminmax" if name == "fabs_width" else name
    assert "Exception ignored in: 'zelkon.ops.array_math.%s'" % context in report
    assert report.count(shown) == 2, report


@pytest.mark.parametrize("name, kind, order, expected", [
    ("norm", "double", "inf", 1.0),        # allocates, scans and releases a temporary
    ("cabs_width", "complex", "none", 0.0),
    ("__pyx_fuse_5sum", "double", "none", 3.0),
])
def test_success_on_a_foreign_thread(caller, name, kind, order, expected):
    run = fresh.run(SCRIPT, name, kind, order, "3", caller=caller)
    assert run.status == 0, run.err
    assert float(run.out) == expected
    assert run.err == "<<\n>>\n"
