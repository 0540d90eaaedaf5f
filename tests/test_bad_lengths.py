"""Lengths no vector can have: huge ones (2**40 to 2**63 - 1) and negative ones.

Every view here points at an address that is never mapped, so a kernel that read one
element would end the process: each group runs in a fresh interpreter, which names the
call it died in.

- Kernels that return a vector allocate before they read, so a huge length fails with the
  allocation's MemoryError (argsort: with its working list's RuntimeError past the list's
  largest length) and a negative one with the empty-shape ValueError.
- Kernels with an unraisable report that allocate first (cabs_width, norms of order +-inf)
  report that error and return 0.0.
- Kernels that only read take a negative length as no elements. A huge length they would
  read for real: only memory that exists makes that harmless, so it is not tried here.
"""
import json
import sys

import pytest

from support import fresh

UNMAPPED = 0x10  # inside the page at 0, which is never mapped

HUGE = [2 ** 40, 2 ** 62, 2 ** 63 - 1]
NEGATIVE = [-1, -2 ** 63]

SCRIPT = r"""
import ctypes, json, sys
from support import bindings
import zelkon.ops.array_math as array_math
ops = bindings.entries()
types = dict((name, (restype, argtypes)) for name, _, restype, argtypes in bindings.ARRAY_MATH)
# Reports are read through the hook where there is one (3.8 on).
reports = [] if hasattr(sys, "unraisablehook") else None
sys.unraisablehook = lambda report: reports.append([report.exc_type.__name__, str(report.exc_value),
                                                    str(report.object)])
sys.excepthook = lambda *exc: None  # the first of the two prints of a report
occurred = ctypes.pythonapi.PyErr_Occurred
occurred.restype = ctypes.c_void_p

def view(n):
    v = bindings.View()
    v.data, v.shape[0], v.strides[0], v.suboffsets[0] = %d, n, 0, -1
    return v

outcomes = {}
for key, name, n, record in json.loads(sys.argv[1]):
    sys.stderr.write("@@ %%s\n" %% key)
    sys.stderr.flush()
    restype, argtypes = types[name]
    views = [view(n) for t in argtypes if t is bindings.View]
    if record is not None:
        record = {"reverse": bindings.Reverse, "order": bindings.Order}[record[0]](1, record[1])
    if restype is bindings.View:
        out, error = bindings.call_view_entry(caller, name, *(views + ([record] if name == "argsort" else [])))
        outcomes[key] = [bytes(out) == bytes(208), error and [type(error).__name__, str(error)]]
    else:
        if reports is not None:
            del reports[:]
        args = views + ([None if record is None else ctypes.byref(record)] if len(argtypes) > len(views) else [])
        result = ops[name](*args)
        if isinstance(result, (bindings.Complex, bindings.Pair)):
            result = [getattr(result, f) for f, _ in type(result)._fields_]
        outcomes[key] = [repr(result), None if reports is None else list(reports), bool(occurred())]
print(json.dumps(outcomes))
""" % UNMAPPED


def run(caller, calls):
    finished = fresh.run(SCRIPT, json.dumps(calls), caller=caller)
    last = finished.err.rsplit("@@ ", 1)[-1].splitlines()[0] if "@@ " in finished.err else None
    assert finished.status == 0, "died in %s (status %d): %s" % (last, finished.status, finished.err[-2000:])
    return json.loads(finished.out)


MAPS = ["sign", "csign", "fabs", "cabs", "sqrt", "csqrt"]
ALLOCATION = ["MemoryError", "unable to allocate array data."]


def shape_error(n):
    return ["ValueError", "Invalid shape in axis 0: %d." % n]


# key -> (entry, length, optional record, expected [empty record, [error type, message]])
VIEW_CASES = {}
for n in HUGE + NEGATIVE:
    expected = ALLOCATION if n > 0 else shape_error(n)
    for name in MAPS + ["permute"]:
        VIEW_CASES["%s %d" % (name, n)] = (name, n, None, [True, expected])
    for reverse in (0, 1):
        # The working list comes first: past its largest length (2**59 - 1 entries of 16
        # bytes) and for a negative length, which it takes as a size, its length error.
        error = ["MemoryError", ...] if 0 < n < 2 ** 59 else ["RuntimeError", ...]
        VIEW_CASES["argsort reverse=%d %d" % (reverse, n)] = ("argsort", n, ["reverse", reverse], [True, error])


def without_reports(expected):
    """Where the interpreter has no unraisable hook, the reports are not read."""
    if sys.version_info >= (3, 8):
        return expected
    return {key: [value, None, pending] for key, (value, _, pending) in expected.items()}


def matches(outcome, expected):
    if expected[1][1] is Ellipsis:
        return outcome[0] == expected[0] and outcome[1][0] == expected[1][0]
    return outcome == expected


def test_vector_kernels_fail_before_reading(caller):
    outcomes = run(caller, [[key, name, n, record] for key, (name, n, record, _) in VIEW_CASES.items()])
    wrong = {key: outcomes[key] for key, case in VIEW_CASES.items() if not matches(outcomes[key], case[3])}
    assert not wrong, wrong


UNRAISABLE_CASES = {}
for n in HUGE + NEGATIVE:
    reported = ALLOCATION if n > 0 else shape_error(n)
    UNRAISABLE_CASES["cabs_width %d" % n] = ("cabs_width", n, None, reported)
    for name in ("norm", "cnorm"):
        for order in (float("inf"), float("-inf")):
            UNRAISABLE_CASES["%s order=%s %d" % (name, order, n)] = (name, n, ["order", order], reported)


def test_kernels_that_allocate_first_report_and_fall_back(caller):
    outcomes = run(caller, [[key, name, n, record] for key, (name, n, record, _) in UNRAISABLE_CASES.items()])
    for key, (name, n, record, (kind, message)) in UNRAISABLE_CASES.items():
        assert outcomes[key] == without_reports(
            {key: ["0.0", [[kind, message, "zelkon.ops.array_math." + name]], False]})[key], key


# Readers given a negative length: the results of no elements, nothing left pending.
EMPTY_SEQUENCE = [["ValueError", "Empty sequence.", "zelkon.ops.array_math.%s"]]
READERS = {
    "cequal": ["1", []], "allclose": ["1", []], "callclose": ["1", []],
    # fabs_width's report comes from the pair step it shares with argminmax
    "fabs_width": ["0.0", [["ValueError", "Empty sequence.", "zelkon.ops.array_math.argminmax"]]], "min": ["0.0", EMPTY_SEQUENCE], "max": ["0.0", EMPTY_SEQUENCE],
    "argmin": ["0", EMPTY_SEQUENCE], "argmax": ["0", EMPTY_SEQUENCE], "argminmax": ["[0, 0]", EMPTY_SEQUENCE],
    "norm": ["0.0", []], "cnorm": ["0.0", []], "cprod": ["[1.0, 0.0]", []], "sort": ["None", []],
    # the sum of no elements over the length
    "mean": ["-0.0", []],
}
READERS.update(("__pyx_fuse_%dequal" % d, ["1", []]) for d in range(6))
READERS.update(("__pyx_fuse_%dsum" % d, [zero, []]) for d, zero in enumerate(["0"] * 4 + ["0.0"] * 2 + ["[0.0, 0.0]"]))
READERS.update(("__pyx_fuse_%dprod" % d, [one, []]) for d, one in enumerate(["1"] * 4 + ["1.0"] * 2 + ["[1.0, 0.0]"]))


@pytest.mark.parametrize("n", NEGATIVE)
def test_readers_take_a_negative_length_as_no_elements(caller, n):
    outcomes = run(caller, [[name, name, n, None] for name in READERS])
    expected = {name: [value, [[kind, message, context.replace("%s", name)] for kind, message, context in reports], False]
                for name, (value, reports) in READERS.items()}
    assert outcomes == without_reports(expected)
