"""A failure that comes back with no exception set, as the interpreter's own calls
sometimes do (CPython 3.13.0 loses the error of a module attribute look-up when an
allocation fails inside it): where the failure gets its traceback entry, it becomes
SystemError "error return without exception set", as the interpreter's own convention
has it, instead of a traceback entry over nothing (which the interpreter dereferences).

A preloaded stand-in for PyErr_Format (test_failures_without_an_error.c) drops the errors whose format
starts with a given prefix, and so makes the exec step and the kernels fail without one.
Everything runs in a fresh interpreter.
"""
import json
import os
import subprocess

import pytest

from support import fresh

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
LOST = ["SystemError", "error return without exception set"]

PRELUDE = r"""
import ctypes, json, sys, traceback, types
from support import bindings
shim = ctypes.CDLL(sys.argv[1])
shim.forgetful_arm.argtypes = [ctypes.c_char_p]
shim.forgetful_count.restype = ctypes.c_long


def address(function):
    return ctypes.cast(function, ctypes.c_void_p).value


def describe(error):
    return [type(error).__name__, str(error),
            [[f.name, f.filename] for f in traceback.extract_tb(error.__traceback__)
             if f.filename.startswith("zelkon/ops/")]]


def forgetting(prefix, run):
    '''[what run() raised (or None), how many errors the stand-in dropped]'''
    shim.forgetful_arm(prefix.encode())
    try:
        raised = run()
    except Exception as error:
        raised = error
    shim.forgetful_arm(None)
    return [None if raised is None else describe(raised), shim.forgetful_count()]


# The modules' calls of PyErr_Format reach the stand-in only where the interpreter is a
# shared library that the executable links; a statically linked one binds its own.
if address(ctypes.pythonapi.PyErr_Format) != address(shim.PyErr_Format):
    print(json.dumps("not interposed"))
    sys.exit(0)
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    source = os.path.join(TESTS_DIR, "test_failures_without_an_error.c")
    target = str(tmp_path_factory.mktemp("forgetful") / "libforgetful.so")
    subprocess.check_call(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", source, "-o", target,
                           "-ldl"])
    return target


def run_fresh(shim, body, *arguments, caller=None):
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD"), shim) if p)
    result = fresh.run(PRELUDE + body, shim, *arguments, caller=caller, env={"LD_PRELOAD": preload},
                       timeout=120).json()
    if result == "not interposed":
        pytest.skip("this interpreter binds PyErr_Format within itself, so the stand-in cannot replace it")
    return result


def test_the_exec_step_reports_a_binding_that_failed_without_an_error(shim):
    # value_math stands in with an empty table, and the binding's ImportError is dropped.
    # Afterwards the real value_math is there again, and the import starts over cleanly.
    result = run_fresh(shim, r"""
stand_in = types.ModuleType("zelkon.ops.value_math")
stand_in.__pyx_capi__ = {}
sys.modules["zelkon.ops.value_math"] = stand_in
failed = forgetting("%.200s does not export expected C function", lambda: __import__("zelkon.ops.array_math"))
del sys.modules["zelkon.ops.value_math"]
import zelkon.ops.array_math as array_math
print(json.dumps([failed, len(array_math.__pyx_capi__)]))
""")
    assert result == [[LOST + [[["init zelkon.ops.array_math", "zelkon/ops/array_math.cpp"]]], 1], 43]


# entry, the input vectors (kind, values), the prefix of the format whose error is dropped
KERNELS = [(name, [(kind, [])], "Invalid shape in axis")
           for name, kind in [("sign", "double"), ("csign", "complex"), ("fabs", "double"), ("cabs", "complex"),
                              ("sqrt", "double"), ("csqrt", "complex"), ("argsort", "double")]]
KERNELS += [
    ("permute", [("double", []), ("unsigned long", [])], "Invalid shape in axis"),
    ("permute", [("double", [1.0, 2.0]), ("unsigned long", [1, 2])], "permute: inds["),
    ("permute", [("double", [1.0, 2.0]), ("unsigned long", [1])], "permute: inds has"),
]
KERNEL_IDS = [name + " of nothing" for name, _, _ in KERNELS[:-2]] + ["permute out of range", "permute too short"]


def test_a_kernel_propagates_a_failure_without_an_error(shim, caller):
    result = run_fresh(shim, r"""
outcomes = []
for name, inputs, prefix in json.loads(sys.argv[2]):
    vectors = [bindings.Vector(kind, values) for kind, values in inputs]
    if name == "argsort":
        vectors.append(None)
    def call():
        out, error = bindings.call_view_entry(caller, name, *[v and v.view for v in vectors])
        assert bytes(out) == bytes(208), name
        return error
    outcomes.append(forgetting(prefix, call))
print(json.dumps(outcomes))
""", json.dumps(KERNELS), caller=caller)
    expected = {case: [LOST + [[["zelkon.ops.array_math." + name, "zelkon/ops/array_math.cpp"]]], 1]
                for case, (name, _, _) in zip(KERNEL_IDS, KERNELS)}
    assert dict(zip(KERNEL_IDS, result)) == expected
