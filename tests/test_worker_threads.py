"""Kernels on a compiled caller's own worker threads (test_worker_threads.c), attached
with zelkon_ops_attach_thread / zelkon_ops_detach_thread or not.

An attached thread keeps one thread state, so the kernels' takes of the lock create none;
attachments nest, leave the lock and any thread state found as they were, and change
nothing about the errors the kernels leave. Many threads at once, attached and not, get
results that are complete and counted once.
"""
import ctypes
import json
import os

import pytest

import zelkon.ops.array_math as array_math
from support import bindings, fresh
from support.build import build_extension

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CALLS = 200


@pytest.fixture(scope="module")
def workers(tmp_path_factory):
    source = os.path.join(TESTS_DIR, "test_worker_threads.c")
    return build_extension(source, "_zelkon_worker_threads", tmp_path_factory.mktemp("workers"), ["-pthread", "-lm"])


def fabs():
    return bindings.entry_address(array_math, "fabs")


# Each step: (label, thread state: 0 none, 1 the calling thread's own, 2 another; holds
# the lock; whether the calls made there create thread states). A thread the interpreter
# has never seen would create one at every take of the lock unless it is attached; a call
# and its release take none once the thread's supply of result objects is warm, so
# neither creates thread states, attached or not.
NEW = [("before", 0, False, False), ("attached", 2, False, False), ("nested", 2, False, False),
       ("inner detached", 2, False, False), ("detached", 0, False, False)]
STEPS = {
    "new thread": NEW,
    # Attaching keeps the state the thread made for itself (its own ending of it would
    # fail otherwise), as it keeps a Python thread's, with the lock held or not.
    "new thread with a state": [(label, 2, False, False) for label, _, _, _ in NEW],
    "this thread": [(label, 1, False, False) for label, _, _, _ in NEW],
    "this thread, locked": [(label, 1, True, False) for label, _, _, _ in NEW],
}


@pytest.mark.parametrize("where", sorted(STEPS))
def test_attachments_nest_keep_the_lock_as_found_and_spare_the_thread_states(workers, where):
    steps = workers.steps(fabs(), where, CALLS)
    assert [label for label, _, _, _, _ in steps] == [label for label, _, _, _ in STEPS[where]]
    assert [wrong for _, _, _, _, wrong in steps] == [0] * 5
    seen = [(label, state, holds, allocations >= CALLS) for label, state, holds, allocations, _ in steps]
    assert seen == STEPS[where], steps
    # Calls with a thread state allocate nothing through the interpreter; on a thread
    # without one, at most the first call takes the lock, to fill the thread's supply.
    assert [allocations for _, state, _, allocations, _ in steps if state != 0] == \
        [0] * sum(1 for step in STEPS[where] if step[1] != 0)
    assert all(allocations < CALLS // 4 for _, _, _, allocations, _ in steps), steps


@pytest.mark.parametrize("hand_over, rounds", [(False, 3000), (True, 300)],
                         ids=["released where made", "released on another thread"])
def test_many_threads_attached_and_not_take_complete_results_counted_once(workers, hand_over, rounds):
    # 16 threads, every other one attached, each holding up to 12 results of its own
    # length at once: a result must have every element, one acquisition and one
    # reference, and no owner or block of another result held at the same time, on its
    # thread or (handed over) on any other.
    assert workers.take(fabs(), 16, rounds, 12, hand_over) == 0


def test_threads_that_end_holding_result_objects_leak_none(workers):
    # Every call starts 16 threads that end with objects kept for reuse; those go on to
    # the next threads, so the C heap in use stays where it was.
    libc = ctypes.CDLL(None)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(field, ctypes.c_size_t) for field in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]
    libc.mallinfo2.restype = MallInfo2

    def churn(times):
        for _ in range(times):
            assert workers.take(fabs(), 16, 40, 12, True) == 0
        return libc.mallinfo2().uordblks

    before = churn(5)
    # A thread's objects lost at its end would be about 16 * 32 * 300 bytes per call.
    assert churn(30) - before < 256 * 1024


ERRORS = r"""
import importlib.util, json, sys, traceback
from support import bindings
import zelkon.ops.array_math as array_math
spec = importlib.util.spec_from_file_location("_zelkon_worker_threads", sys.argv[1])
workers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(workers)


def describe(error):
    if error is None:
        return None
    return [type(error).__name__, str(error),
            [[frame.f_code.co_name, frame.f_code.co_filename, line]
             for frame, line in traceback.walk_tb(error.__traceback__)]]


outcomes = {}
for kernel, report in json.loads(sys.argv[2]):
    # The kernel on this thread with the lock released, as any caller has always called it.
    out, error = bindings.call_view_entry(caller, kernel, bindings.Vector("double", []).view)
    before = [bytes(out) == bytes(208), describe(error)]
    for where in ("new thread", "this thread", "this thread, locked"):
        sys.stderr.write("<<%s %s\n" % (report, where))
        empty, error, fallback, pending = workers.fail(bindings.entry_address(array_math, kernel),
                                                       bindings.entry_address(array_math, report), where)
        sys.stderr.write(">>\n")
        outcomes["%s, %s" % (kernel, where)] = [[empty, describe(error)], before, fallback, pending]
print(json.dumps(outcomes))
"""

FAILING = [("fabs", "max"), ("csqrt", "min"), ("sign", "fabs_width")]


def test_errors_on_an_attached_thread_reach_the_caller_as_before(workers, caller):
    done = fresh.run(ERRORS, workers.__file__, json.dumps(FAILING), caller=caller, timeout=120)
    outcomes = done.json()
    assert len(outcomes) == 9
    for case, (attached, before, fallback, pending) in sorted(outcomes.items()):
        kernel = case.split(",")[0]
        # The same record, exception, traceback entry and line as on this thread.
        assert attached == before, case
        assert before[1][:2] == ["ValueError", "Invalid shape in axis 0: 0."], case
        assert [entry[:2] for entry in before[1][2]] == [["zelkon.ops.array_math." + kernel,
                                                          "zelkon/ops/array_math.cpp"]], case
        assert (fallback, pending) == (0.0, False), case
    # Each report printed in full, and as ignored in its context (fabs_width's scan is argminmax's).
    reports = [part.split(">>\n", 1)[0] for part in done.err.split("<<")[1:]]
    assert len(reports) == 9
    for report in reports:
        name, _ = report.split(" ", 1)
        context = "argminmax" if name == "fabs_width" else name
        assert "Exception ignored in: 'zelkon.ops.array_math.%s'" % context in report, report
        assert report.count("ValueError: Empty sequence.") == 2, report
