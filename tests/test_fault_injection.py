"""Allocation failures at every point of the imports and of the kernels that allocate.

Each point is one allocation made to fail (every other one succeeds), in a process of its
own (see support/faults.py). At every point the outcome is either full success or the
error the interpreter raised, and a failed import leaves nothing behind that a normal
import afterwards would trip over. The kernel sweeps repeat themselves and must not leak.

The interpreter's fault injection (_testcapi.set_nomemory) drives the imports; the kernel
sweeps fail the interpreter's allocators the same way, but only for the kernel's own call,
and, through a preloaded shim (support/failmalloc.c), the package's own calls of malloc
and operator new, which reach the blocks of result vectors and working lists directly.
"""
import os
import subprocess
import sys
import warnings

import pytest

from support import bindings, faults, fresh

pytestmark = pytest.mark.skipif(
    sys.version_info[:2] != (3, 13),
    reason="the allocation-failure sweeps run on CPython 3.13 only: its _testcapi.set_nomemory drives the "
           "import sweeps, and one interpreter version is enough for the kernel sweeps")

FULL_TABLES = {
    "value_math": [[name, signature] for name, signature, _, _ in bindings.VALUE_MATH],
    "array_math": [[name, signature] for name, signature, _, _ in bindings.ARRAY_MATH],
}
DEPENDS = {"value_math": ["value_math"], "array_math": ["value_math", "array_math"]}

# What the interpreter raises itself when one of its allocations fails, besides
# MemoryError: its import lock, made by importlib for every module imported.
INTERPRETER_ERRORS = {("RuntimeError", "can't allocate lock")}


def interpreter_at_fault(outcome):
    """How a point went wrong inside the interpreter with no code of the package running,
    or None. CPython 3.13.0 dies at a few points in its evaluation loop, and returns NULL
    without an exception from zipimporter.__init__ at one."""
    if "signal" in outcome or "hang" in outcome:
        if not faults.package_frames(outcome["stderr"]):
            return "signal %s" % outcome["signal"] if "signal" in outcome else "hang"
        return None
    error = outcome["error"]
    if error and error["type"] == "SystemError" and "returned NULL without setting an exception" in error["message"]:
        if not [f for f in error["frames"] if f[1].startswith("zelkon/ops/")]:
            return "SystemError from %s" % error["message"].split(" returned")[0]
    return None


@pytest.mark.parametrize("name", ["value_math", "array_math"])
def test_import_fails_cleanly_at_every_allocation(caller, name):
    target = "zelkon.ops." + name
    result = faults.run_driver(caller, {"kind": "import", "target": target})
    assert isinstance(result["count"], int), result["count"]
    outcomes = {int(point): outcome for point, outcome in result["outcomes"].items()}
    assert sorted(outcomes) == list(range(len(outcomes))) and len(outcomes) >= result["count"]
    expected = {module: FULL_TABLES[module] for module in DEPENDS[name]}

    interpreter_faults, wrong = {}, {}
    for point, outcome in sorted(outcomes.items()):
        at_fault = interpreter_at_fault(outcome)
        if at_fault:
            interpreter_faults[point] = at_fault
            continue
        problems = check_import_outcome(outcome, target, expected)
        if problems:
            wrong[point] = problems
    assert not wrong, wrong
    # The sweep went on past the last allocation: it ends with a run of successes.
    last = sorted(outcomes)[-faults.MARGIN:]
    assert [outcomes[p].get("error", "died") for p in last] == [None] * faults.MARGIN
    if interpreter_faults:
        warnings.warn("importing %s: CPython %s itself fails at allocation points %s (%d points swept)"
                      % (target, sys.version.split()[0], interpreter_faults, len(outcomes)))


def check_import_outcome(outcome, target, expected):
    """What is wrong with one point's outcome (a list of strings; empty if nothing)."""
    problems = []
    if "driver error" in outcome:
        return ["driver: %s" % outcome["driver error"]]
    if "signal" in outcome or "hang" in outcome:
        return ["died with the package running: %s" % "\n".join(faults.package_frames(outcome["stderr"]))]
    error = outcome["error"]
    first = outcome["first tables"]
    if error is None:
        # Success means the whole table, never a part of it.
        if first != expected:
            problems.append("imported with tables of %s entries" % {m: len(t) for m, t in first.items()})
    else:
        kind = (error["type"], error["message"])
        if error["type"] != "MemoryError" and kind not in INTERPRETER_ERRORS:
            problems.append("raised %s: %s" % kind)
        init_frames = [f for f in error["frames"] if f[0].startswith("init ")]
        for function, filename in init_frames:
            if filename != function[len("init "):].replace(".", "/") + ".cpp":
                problems.append("traceback entry %s in %s" % (function, filename))
        # Gone from the registry, unless the failure came after the module was complete.
        if outcome["registered"] and first.get(target.rsplit(".", 1)[1]) != expected[target.rsplit(".", 1)[1]]:
            problems.append("left in sys.modules with a partial table")
    if "retry" in outcome:
        problems.append("a normal import afterwards raised %(type)s: %(message)s" % outcome["retry"])
    elif outcome["tables"] != expected or not outcome["test dict"]:
        problems.append("a normal import afterwards gave %s" % {m: len(t) for m, t in outcome["tables"].items()})
    return problems


PACKAGE_CALLS_AT_IMPORT = """
import ctypes, glob, os, sys
import zelkon.ops
# Loaded ahead of the import, so that the shim knows where the package's code lies.
for path in sorted(glob.glob(os.path.join(os.path.dirname(zelkon.ops.__file__), "*.so"))):
    ctypes.CDLL(path)
shim = ctypes.CDLL(None)
shim.failmalloc_arm.argtypes = [ctypes.c_long]
shim.failmalloc_count.restype = ctypes.c_long
shim.failmalloc_arm(-1)
import zelkon.ops.array_math
shim.failmalloc_arm(-2)
at_import = shim.failmalloc_count()
# A kernel that allocates, to show that the shim sees the package's calls at all.
from support import bindings
vector = bindings.Vector("double", [1.0, -2.0])
shim.failmalloc_arm(-1)
result = bindings.entries().fabs(vector.view)
shim.failmalloc_arm(-2)
print(at_import, shim.failmalloc_count())
"""


def test_imports_allocate_only_through_the_interpreter(shim):
    # So the sweeps above reach every allocation of the imports.
    if os.environ.get("ZELKON_SANITIZED"):
        pytest.skip("a sanitized build allocates through the sanitizer, not through a preloaded shim")
    finished = fresh.run(PACKAGE_CALLS_AT_IMPORT, env={"LD_PRELOAD": shim})
    # fabs of two doubles: the owner and the array object (the block lives inside the array).
    assert (finished.status, finished.out) == (0, "0 2\n"), finished.err


KERNEL_CASES = [{"entry": name} for name in ("sign", "csign", "fabs", "cabs", "sqrt", "csqrt", "permute",
                                               "cabs_width")]
KERNEL_CASES += [{"entry": "argsort", "reverse": reverse} for reverse in (0, 1)]
KERNEL_CASES += [{"entry": name, "order": order} for name in ("norm", "cnorm") for order in ("inf", "-inf")]
# How allocations fail: one of the interpreter's, every one of the interpreter's from the
# point on (memory gone for good), or one of the package's own malloc or operator new calls.
MODES = {"one": {}, "onward": {"onward": True}, "package": {"package": True}}
KERNEL_CASES = [dict(case, mode=mode, **MODES[mode]) for mode in MODES for case in KERNEL_CASES]
UNRAISABLE = {"norm", "cnorm", "cabs_width"}
ROUNDS = 8


MODE_NAMES = {"one": "one interpreter allocation", "onward": "interpreter allocations from there on",
              "package": "one package allocation"}


def case_id(case):
    return "-".join(str(case[k]) for k in ("entry", "reverse", "order") if k in case) + (
        " (%s)" % MODE_NAMES[case["mode"]])


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "failmalloc.c")
    target = str(tmp_path_factory.mktemp("failmalloc") / "libfailmalloc.so")
    subprocess.check_call(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", source, "-o", target,
                           "-ldl"])
    return target


@pytest.fixture(scope="module")
def kernel_sweeps(caller, shim):
    sweeps = {}
    for package in (False, True):
        if package and os.environ.get("ZELKON_SANITIZED"):
            continue  # the sanitizer's allocator stands where the shim would
        cases = [dict(case, rounds=ROUNDS) for case in KERNEL_CASES if (case["mode"] == "package") == package]
        result = faults.run_driver(caller, {"kind": "kernels", "cases": cases},
                                   preload=shim if package else None)
        sweeps.update((case_id(case), result[str(i)]) for i, case in enumerate(cases))
    return sweeps


def sweep_of(kernel_sweeps, case):
    if case_id(case) not in kernel_sweeps:
        pytest.skip("a sanitized build allocates through the sanitizer, not through a preloaded shim")
    return kernel_sweeps[case_id(case)]


@pytest.mark.parametrize("case", KERNEL_CASES, ids=case_id)
def test_kernel_gives_its_result_or_its_error_at_every_allocation(kernel_sweeps, case):
    sweep = sweep_of(kernel_sweeps, case)
    assert "outcomes" in sweep, sweep
    name, context = case["entry"], "zelkon.ops.array_math." + case["entry"]
    reference = sweep["reference"]
    assert reference["error"] is None and reference["reports"] == []
    outcomes = sweep["outcomes"]
    # Result objects and blocks come from the package's own memory: on the way to a
    # result the interpreter's allocators are not used at all.
    assert (sweep["count"] > 0) if case["mode"] == "package" else (sweep["count"] == 0)
    assert len(outcomes) == sweep["count"] + faults.MARGIN
    failed = 0
    for point, outcome in outcomes.items():
        if outcome == reference:
            continue
        failed += 1
        reports = [["printed", "MemoryError"], ["ignored", "MemoryError", context]]
        entry = [[context, "zelkon/ops/array_math.cpp"]]
        if case["mode"] == "onward":
            # Printing the report and making the traceback entry need memory too: they may
            # be missing, but the error is still the first one, never one raised after it.
            reports, entry = [r for r in reports if r in outcome.get("reports", [])], outcome["error"] and [
                f for f in outcome["error"]["frames"] if f == entry[0]]
        if name in UNRAISABLE:
            # The fallback, the error printed and reported as ignored, nothing pending.
            assert outcome == {"value": 0.0, "error": None, "reports": reports}, (point, outcome)
        else:
            error = outcome["error"]
            assert outcome["empty record"] is True and outcome["reports"] == [], (point, outcome)
            assert error["type"] == "MemoryError" and error["context"] is None, (point, outcome)
            assert error["frames"][-1:] == entry, (point, outcome)
    # Every allocation of the clean run can fail, and past them all the call succeeds.
    assert failed == sweep["count"]


@pytest.mark.parametrize("case", KERNEL_CASES, ids=case_id)
def test_repeated_sweeps_leak_nothing(kernel_sweeps, case):
    memory = sweep_of(kernel_sweeps, case)["memory"]
    # Interpreter blocks and bytes of the C heap in use after each round. The first rounds
    # warm caches up (on a loaded machine the interpreter's own can take a few rounds);
    # the second half must leave exactly as much behind, so any loss per round shows.
    settled = memory[ROUNDS // 2:]
    assert [m == settled[0] for m in settled] == [True] * len(settled), memory
