"""Allocation-failure sweeps: one allocation made to fail at each point in turn, every
point in a process of its own.

A driver runs in a fresh interpreter that has not imported the modules under test (for
the import sweeps) or has imported them (for the kernel sweeps), and forks one child per
point, os.cpu_count() at a time. Points are counted with the compiled caller's allocation
counter, which counts what the interpreter's fault injection (_testcapi.set_nomemory)
counts, so a sweep covers every allocation from the first to the last of a clean run.

A child that dies or hangs is reported with its native stack: `package_frames` tells
whether any code of the package was running when it happened.
"""
import json
import os
import select
import signal
import sys
import tempfile
import time

# Allocations swept past a clean run's count: the count is made with other hooks in, and
# a sweep goes on until this many points in a row succeed.
MARGIN = 8
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_driver(caller, job, timeout=600, preload=None):
    """Runs job (a JSON-able dict) in a fresh interpreter, with the shared object
    `preload` preloaded if given; returns its JSON result."""
    from support import fresh
    # A fixed hash seed, so that the same point is the same allocation from run to run.
    environment = {"PYTHONHASHSEED": "0"}
    if job["kind"] == "kernels":
        # The C heap in use is measured by mallinfo2, which counts the chunks that glibc's
        # per-thread cache keeps after they are freed as in use; without the cache the
        # measure is what is allocated, from the first round on.
        tunables = [t for t in os.environ.get("GLIBC_TUNABLES", "").split(":") if t]
        environment["GLIBC_TUNABLES"] = ":".join(tunables + ["glibc.malloc.tcache_count=0"])
    if preload is not None:
        environment["LD_PRELOAD"] = preload
    # Run as a script: with -c, sys.path[0] is "", and CPython 3.13.0 then reads the
    # working directory on a failed module attribute look-up, an allocation whose failure
    # returns NULL with no exception set.
    return fresh.run([os.path.abspath(__file__), caller.__file__, json.dumps(job)], env=environment,
                     timeout=timeout).json()


def package_frames(stack):
    """Lines of a native stack that lie in the package's shared objects."""
    return [line for line in stack.splitlines() if "/zelkon/ops/" in line and ".so" in line]


def in_children(points, work, timeout=30.0):
    """{point: work(point)} with each call in a forked child. A child that dies gives
    {"signal": number, "stderr": ...}; one that runs past `timeout` seconds is stopped
    with SIGABRT (its stack is written) and gives {"hang": true, "stderr": ...}."""
    pending, running, results = list(points), {}, {}
    jobs = max(1, os.cpu_count() or 1)
    while pending or running:
        while pending and len(running) < jobs:
            point = pending.pop(0)
            read_end, write_end = os.pipe()
            errors = tempfile.TemporaryFile()
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                os.dup2(errors.fileno(), 2)
                try:
                    text = json.dumps(work(point))
                except BaseException as error:  # reported as the point's outcome
                    text = json.dumps({"driver error": repr(error)})
                data = text.encode()
                while data:
                    data = data[os.write(write_end, data):]
                os._exit(0)
            os.close(write_end)
            running[pid] = {"point": point, "fd": read_end, "errors": errors, "out": bytearray(),
                            "deadline": time.time() + timeout, "hang": False}
        fds = {child["fd"]: child for child in running.values() if child["fd"] is not None}
        if fds:
            ready, _, _ = select.select(list(fds), [], [], 0.02)
            for fd in ready:
                chunk = os.read(fd, 1 << 16)
                if chunk:
                    fds[fd]["out"].extend(chunk)
                else:
                    os.close(fd)
                    fds[fd]["fd"] = None
        else:
            time.sleep(0.02)
        for pid, child in list(running.items()):
            if child["fd"] is not None:
                if time.time() > child["deadline"]:
                    stop(pid, child)
                continue
            _, status = os.waitpid(pid, 0)
            child["errors"].seek(0)
            stderr = child["errors"].read().decode("utf-8", "replace")
            child["errors"].close()
            if child["hang"]:
                outcome = {"hang": True, "stderr": stderr[-6000:]}
            elif os.WIFSIGNALED(status):
                outcome = {"signal": os.WTERMSIG(status), "stderr": stderr[-6000:]}
            else:
                outcome = json.loads(child["out"].decode())
            results[child["point"]] = outcome
            del running[pid]
    return results


def stop(pid, child):
    child["hang"] = True
    os.kill(pid, signal.SIGABRT)
    deadline = time.time() + 5
    while time.time() < deadline and child["fd"] is not None:
        ready, _, _ = select.select([child["fd"]], [], [], 0.1)
        if ready and not os.read(child["fd"], 1 << 16):
            os.close(child["fd"])
            child["fd"] = None
    if child["fd"] is not None:
        os.kill(pid, signal.SIGKILL)
        os.close(child["fd"])
        child["fd"] = None


# ---- In the driver ------------------------------------------------------------------------

def tables():
    """The export tables of the modules now imported: {module: [[entry, capsule name]]}."""
    from support import bindings
    found = {}
    for name in ("value_math", "array_math"):
        module = sys.modules.get("zelkon.ops." + name)
        if module is not None:
            found[name] = [[entry, bindings.capsule_name(capsule)] for entry, capsule in module.__pyx_capi__.items()]
    return found


def describe_error(error):
    import traceback
    if error is None:
        return None
    return {"type": type(error).__name__, "message": str(error)[:300],
            "frames": [[frame.name, frame.filename] for frame in traceback.extract_tb(error.__traceback__)],
            "context": describe_error(error.__context__)}


def import_point(target, point):
    """Imports `target` with allocation `point` failing, then again normally."""
    import _testcapi
    _testcapi.set_nomemory(point, point + 1)
    try:
        __import__(target)
        error = None
    except BaseException as raised:  # what the importer sees is the outcome
        error = raised
    _testcapi.remove_mem_hooks()
    outcome = {"error": describe_error(error), "registered": target in sys.modules, "first tables": tables()}
    try:
        module = __import__(target, fromlist=["_"])
        outcome["tables"] = tables()
        outcome["test dict"] = module.__test__ == {} and type(module.__test__) is dict
    except BaseException as raised:
        outcome["retry"] = describe_error(raised)
    return outcome


def count_import(caller, target):
    caller.counting(True)
    __import__(target)
    return caller.counting(False)


RESULT_ITEM_SIZE = {"sign": 4, "csign": 16, "csqrt": 16}
KINDS = {"permute": "vv", "argsort": "vo", "norm": "do", "cnorm": "do", "cabs_width": "d"}


def kernel_inputs(case):
    """(entry, call kind, argument objects kept alive, argument addresses) of a case."""
    import ctypes
    from support import bindings
    name = case["entry"]
    # No zeros: the norms of order -inf must differ from their fallback 0.0.
    values = {"double": [1.5, -2.0, 0.75, 4.25, -0.5, 9.0, 3.0],
              "complex": [1.5 - 2j, -3 + 4j, 0.5 - 0.5j, 0.5 + 0.25j, -1j]}
    kind = "complex" if name in ("csign", "cabs", "csqrt", "cnorm", "cabs_width") else "double"
    keep = [bindings.Vector(kind, values[kind])]
    if name == "permute":
        keep.append(bindings.Vector("unsigned long", [6, 0, 5, 1, 4, 2, 3]))
    elif name == "argsort":
        keep.append(bindings.Reverse(1, case["reverse"]))
    elif name in ("norm", "cnorm"):
        keep.append(bindings.Order(1, float(case["order"])))
    arguments = [getattr(item, "view", item) for item in keep]
    return KINDS.get(name, "v"), keep, [ctypes.addressof(a) for a in arguments]


class InterpreterAllocations(object):
    """The compiled caller's hooks on the interpreter's allocators, in for one call;
    `onward` fails every allocation from the point on."""

    def __init__(self, caller, onward=False):
        self.arm = lambda point: caller.arm(point, onward)
        self.count = caller.allocations

    def disarm(self):
        pass  # the hooks come out when the call returns


class PackageAllocations(object):
    """The preloaded shim (support/failmalloc.c): the package's own calls of the C
    library's allocators and of operator new."""

    def __init__(self):
        import ctypes
        shim = ctypes.CDLL(None)
        shim.failmalloc_arm.argtypes = [ctypes.c_long]
        shim.failmalloc_count.restype = ctypes.c_long
        self.arm, self.count = shim.failmalloc_arm, shim.failmalloc_count

    def disarm(self):
        self.arm(-2)


# At least as many result objects as the package keeps for reuse: ready ones in a thread's
# supply (32) and the shared one (512), dead ones in the free lists (64).
KEPT_OBJECTS = 640


def kernel_sweep(caller, case):
    """Sweeps one kernel's allocations in this process, `rounds` times over; returns the
    outcomes of the first round and the memory in use after the first and the last."""
    import ctypes
    import gc
    from support import bindings
    import zelkon.ops.array_math as array_math

    name = case["entry"]
    kind, keep, addresses = kernel_inputs(case)
    function = bindings.entry_address(array_math, name)
    returns_double = kind.startswith("d")
    libc = ctypes.CDLL(None)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(field, ctypes.c_size_t) for field in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]
    libc.mallinfo2.restype = MallInfo2

    reports = []

    def excepthook(kind_, value, tb):
        reports.append(["printed", kind_.__name__])

    def unraisablehook(report):
        reports.append(["ignored", report.exc_type.__name__, str(report.object)])

    def call(point=None):
        out = ctypes.c_double() if returns_double else bindings.View()
        del reports[:]
        injector.arm(-2 if point is None else point)
        error = caller.call(kind, function, ctypes.addressof(out), *addresses)
        injector.disarm()
        if returns_double:
            result = {"value": out.value}
        elif out.memview:
            size = RESULT_ITEM_SIZE.get(name, 8)
            result = {"bytes": ctypes.string_at(out.data, out.shape[0] * size).hex(),
                      "count": bindings.acquisition_count(out)}
            caller.release(ctypes.addressof(out))
        else:
            result = {"empty record": bytes(out) == bytes(ctypes.sizeof(out))}
        result["error"] = describe_error(error)
        result["reports"] = list(reports)
        return result

    # Dead result objects are kept for reuse, so a call would allocate them only once.
    # Plugs (results of one element, held) take every kept object out before each call,
    # so that every call reaches the allocations; releasing them all at the end of a
    # round puts back the same state for the next one.
    plug_input = bindings.Vector("double", [1.0])
    plugs = []

    def plug(count=1):
        for _ in range(count):
            plugs.append(bindings.entries().fabs(plug_input.view))

    def unplug():
        for view in plugs:
            caller.release(ctypes.addressof(view))
        del plugs[:]

    def plugged_call(point=None):
        outcome = call(point)
        plug()
        return outcome

    sys.excepthook, sys.unraisablehook = excepthook, unraisablehook
    injector = PackageAllocations() if case.get("package") else InterpreterAllocations(caller, case.get("onward"))
    plug(KEPT_OBJECTS)
    reference = plugged_call()
    plugged_call(-1)
    count = injector.count()
    points = range(count + MARGIN)
    # Measured into storage made beforehand, so that the measuring allocates nothing.
    outcomes, memory = {}, (ctypes.c_ssize_t * (2 * case["rounds"]))()
    for round_ in range(case["rounds"]):
        plug(KEPT_OBJECTS)
        for point in points:
            outcome = plugged_call(point)
            if round_ == 0:
                outcomes[point] = outcome
        outcome = None
        unplug()
        gc.collect()
        memory[2 * round_] = sys.getallocatedblocks()
        memory[2 * round_ + 1] = libc.mallinfo2().uordblks
    memory = [[memory[2 * r], memory[2 * r + 1]] for r in range(case["rounds"])]
    return {"reference": reference, "count": count, "outcomes": outcomes, "memory": memory}


def main():
    """The driver: argv holds the stand-in caller's path and the job."""
    sys.path.insert(0, TESTS_DIR)
    from support.fresh import load_caller
    caller, job = load_caller(sys.argv[1]), json.loads(sys.argv[2])
    caller.report_crashes()
    import _testcapi  # noqa: F401  (loaded before any point)
    import zelkon.ops  # noqa: F401  (the package, not its modules)
    from support import bindings  # noqa: F401
    if job["kind"] == "import":
        target = job["target"]
        count = in_children([0], lambda _: count_import(caller, target))[0]
        outcomes, end = {}, 0
        while end < count + MARGIN or any(outcomes[p].get("error", True) for p in range(end - MARGIN, end)):
            if end > 2 * count + MARGIN:
                break
            outcomes.update(in_children(range(end, end + MARGIN), lambda point: import_point(target, point)))
            end += MARGIN
            if end < count:
                outcomes.update(in_children(range(end, count), lambda point: import_point(target, point)))
                end = count
        result = {"count": count, "outcomes": outcomes}
    else:
        import zelkon.ops.array_math  # noqa: F401
        result = in_children(range(len(job["cases"])), lambda i: kernel_sweep(caller, job["cases"][i]),
                             timeout=120.0)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
