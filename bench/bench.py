"""Benchmark of the kernels on large vectors, called as a compiled caller calls them.

For each kernel it prints the time per element on a contiguous vector and on a stride-2
view, and, where NumPy is installed, NumPy's time for the same operation and the ratio
(ours / NumPy) side by side in one run. NumPy is only a yardstick: its sums are pairwise
and not bit-identical to the sequential loops measured here.

    python bench/bench.py [n]      (install the package first; NumPy optional)
"""
import ctypes
import os
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import bindings  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None


def best_time(call, repeat=7):
    number = 1
    while timeit.timeit(call, number=number) < 0.05:
        number *= 2
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    ops = bindings.entries()
    release = ctypes.pythonapi.Py_DecRef  # result vectors: the last release drops the owner
    release.argtypes = [ctypes.c_void_p]

    def drop(view):
        release(view.memview)  # the only acquisition: counter 1 -> owner's one reference

    import random
    rng = random.Random(1)
    doubles = [rng.uniform(-1e3, 1e3) for _ in range(2 * n)]
    ints = [rng.randrange(-1000, 1000) for _ in range(2 * n)]
    complexes = [complex(rng.uniform(-9, 9), rng.uniform(-9, 9)) for _ in range(2 * n)]

    def vectors(kind, values):
        return (bindings.Vector(kind, values[:n]),
                bindings.Vector(kind, values[::2][:n], stride=2 * bindings.ELEMENT[kind][1]))

    dv, ds = vectors("double", doubles)
    iv, is_ = vectors("int", ints)
    cv, cs = vectors("complex", complexes)
    np_d = numpy.array(doubles[:n]) if numpy else None
    np_i = numpy.array(ints[:n], dtype=numpy.int32) if numpy else None
    np_c = numpy.array(complexes[:n]) if numpy else None

    cases = [
        ("__pyx_fuse_0sum", lambda v: ops["__pyx_fuse_0sum"](v), (iv, is_), lambda: np_i.sum()),
        ("__pyx_fuse_5sum", lambda v: ops["__pyx_fuse_5sum"](v), (dv, ds), lambda: np_d.sum()),
        ("__pyx_fuse_5prod", lambda v: ops["__pyx_fuse_5prod"](v), (dv, ds), lambda: np_d.prod()),
        ("cprod", lambda v: ops.cprod(v), (cv, cs), lambda: np_c.prod()),
        ("__pyx_fuse_5equal", lambda v: ops["__pyx_fuse_5equal"](v, v), (dv, ds),
         lambda: numpy.array_equal(np_d, np_d)),
        ("max", lambda v: ops.max(v), (dv, ds), lambda: np_d.max()),
        ("argminmax", lambda v: ops.argminmax(v), (dv, ds), lambda: (np_d.argmin(), np_d.argmax())),
        ("norm", lambda v: ops.norm(v, None), (dv, ds), lambda: numpy.linalg.norm(np_d)),
        ("fabs", lambda v: drop(ops.fabs(v)), (dv, ds), lambda: numpy.fabs(np_d)),
        ("sqrt", lambda v: drop(ops.sqrt(v)), (dv, ds), lambda: numpy.sqrt(np_d)),
        ("cabs", lambda v: drop(ops.cabs(v)), (cv, cs), lambda: numpy.abs(np_c)),
        ("csqrt", lambda v: drop(ops.csqrt(v)), (cv, cs), lambda: numpy.sqrt(np_c)),
        ("argsort", lambda v: drop(ops.argsort(v, None)), (dv, ds), lambda: numpy.argsort(np_d)),
    ]

    print("n = %d; ns per element" % n)
    print("%-20s %12s %12s %12s %10s" % ("entry", "contiguous", "stride 2", "numpy", "ours/numpy"))
    for name, call, (contiguous, strided), yardstick in cases:
        ours = best_time(lambda: call(contiguous.view)) / n * 1e9
        ours_strided = best_time(lambda: call(strided.view)) / n * 1e9
        if numpy is not None:
            theirs = best_time(yardstick) / n * 1e9
            print("%-20s %12.3f %12.3f %12.3f %10.2f" % (name, ours, ours_strided, theirs, ours / theirs))
        else:
            print("%-20s %12.3f %12.3f %12s %10s" % (name, ours, ours_strided, "-", "-"))


if __name__ == "__main__":
    main()
