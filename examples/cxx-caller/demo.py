"""Calls zelkon.ops kernels through the example C++ caller and prints what they return.

Importing zelkon_cxx_caller binds all 45 entries of zelkon.ops.value_math and
zelkon.ops.array_math. Its functions view buffers of doubles in place, without copying:
array.array('d'), memoryviews and their strided slices.
"""
import array
import sys
import traceback

import zelkon_cxx_caller as caller


def show(expression, value):
    print("  %-44s %r" % (expression, value))


def main():
    print("zelkon_cxx_caller on Python %d.%d: all entries bound at import" % sys.version_info[:2])
    xs = array.array("d", [3.0, -4.0, 12.0, 0.5])

    print("norms of a buffer (norm)")
    show("norm(xs)", caller.norm(xs))
    show("norm(xs, order=1)", caller.norm(xs, order=1))
    show("norm(xs, order=inf)", caller.norm(xs, order=float("inf")))
    show("norm(memoryview(xs)[::2])", caller.norm(memoryview(xs)[::2]))

    print("extremes and mean (mean, min, max, argminmax, fabs_width)")
    show("describe(xs)", caller.describe(xs))

    print("ordering (argsort, then permute; both results released)")
    show("sorted(xs)", caller.sorted(xs))
    show("sorted(xs[::-1], reverse=True)", caller.sorted(memoryview(xs)[::-1], reverse=True))
    ys = array.array("d", [2.0, -1.0, 7.0])
    caller.sort(ys)
    show("sort(ys); ys", ys.tolist())
    zs = array.array("d", [5.0, 0.5, -3.0, 0.25, 1.0])
    caller.sort(memoryview(zs)[::2])
    show("sort(memoryview(zs)[::2]); zs", zs.tolist())

    print("failures become the call's exception")
    try:
        caller.sqrt(array.array("d"))
    except ValueError as error:
        where = traceback.extract_tb(error.__traceback__)[-1].name
        show("sqrt(empty)", "%s (raised in %s)" % (error, where))
    try:
        caller.sqrt(array.array("i", [4]))
    except ValueError as error:
        show("sqrt(array('i', [4]))", str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
