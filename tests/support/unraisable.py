"""Unraisable reports read from outside: kernels run in a fresh interpreter (CPython 3.6
has no unraisable hook), every call marked on stderr, so a test reads one call's report.

Each call runs under every caller in CALLERS: through ctypes, which releases the lock; with
the lock held (the report's takes of the lock nest); from a thread other than the main
one; and from several threads released together at a barrier.
"""
import json

from . import fresh

CALLERS = ["lock released", "lock held", "other thread", "threads at once"]
THREADS_AT_ONCE = 4

# argv: JSON list of [key, entry, element kind, order or null, length].
# A vector of a non-zero length repeats one zero element (stride 0), so a length that no
# allocation can hold reads no memory beyond that element. Prints
# {caller/key: [repr of the result, None or what was wrong afterwards]}; for several
# threads the list of their outcomes unless they all agree.
SCRIPT = r"""
import ctypes, json, sys
from support import bindings
from support.threads import run_at_once
from support.unraisable import CALLERS, THREADS_AT_ONCE
import zelkon.ops.array_math as array_math

entries = bindings.entries()
types = dict((name, (restype, argtypes)) for name, _, restype, argtypes in bindings.ARRAY_MATH)
occurred = ctypes.pythonapi.PyErr_Occurred
occurred.restype = ctypes.c_void_p

def run(caller, name, kind, order, length):
    if caller == "lock held":
        restype, argtypes = types[name]
        fn = ctypes.PYFUNCTYPE(restype, *argtypes)(bindings.entry_address(array_math, name))
    else:
        fn = entries[name]
    vector = bindings.Vector(kind, [0.0] if length else [], stride=0)
    vector.view.shape[0] = length
    args = [vector.view] if order is None else [vector.view, ctypes.byref(bindings.Order(1, order))]
    try:
        result = fn(*args)
    except BaseException as e:
        return [None, "raised %r" % (e,)]
    if isinstance(result, bindings.Pair):
        result = (result.f0, result.f1)
    return [repr(result), "error pending" if occurred() else None]

def in_threads(count, call):
    box = run_at_once(count, lambda _: call())
    return box[0] if all(outcome == box[0] for outcome in box) else box

outcomes = {}
for caller in CALLERS:
    for key, name, kind, order, length in json.loads(sys.argv[1]):
        sys.stderr.write("@@ %s/%s\n" % (caller, key))
        sys.stderr.flush()
        call = lambda: run(caller, name, kind, order, length)
        if caller == "other thread":
            outcome = in_threads(1, call)
        elif caller == "threads at once":
            outcome = in_threads(THREADS_AT_ONCE, call)
        else:
            outcome = call()
        outcomes[caller + "/" + key] = outcome
        sys.stderr.flush()
print(json.dumps(outcomes))
"""


def run_calls(calls):
    """Runs [key, entry, kind, order or None, length] under every caller in a fresh
    interpreter. Returns (outcomes, stderr sections), both keyed "caller/key"."""
    finished = fresh.run(SCRIPT, json.dumps(calls))
    sections = {}
    for chunk in finished.err.split("@@ ")[1:]:
        key, _, text = chunk.partition("\n")
        sections[key] = text
    return finished.json(), sections


def assert_reported(outcome, stderr, caller, context, message, fallback):
    """The fallback came back with no error left, and stderr shows each call's exception
    printed, then reported as ignored in `context`, then printed again. Reports from
    threads at once interleave piece by piece, so for those only the pieces are counted."""
    assert outcome == [fallback, None]
    ignored = "Exception ignored in: '%s'" % context
    if caller == "threads at once":
        text = message.partition(": ")[2]
        assert stderr.count(text) == 2 * THREADS_AT_ONCE, stderr
        assert stderr.count("'%s'" % context) == THREADS_AT_ONCE, stderr
        return
    assert stderr.count(message) == 2, stderr
    assert stderr.count("Exception ignored in") == stderr.count(ignored) == 1, stderr
    assert stderr.index(message) < stderr.index(ignored) < stderr.rindex(message), stderr
