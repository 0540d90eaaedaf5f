"""Calls zelkon.ops kernels through the example caller and prints what they return.

Importing zelkon_example_caller binds all 45 entries of zelkon.ops.value_math and
zelkon.ops.array_math; each call below runs one or two kernels on a contiguous copy of
its arguments, without holding the interpreter lock.
"""
import sys

import zelkon_example_caller as caller


def show(expression, value):
    print("  %-48s %r" % (expression, value))


def main():
    print("zelkon_example_caller on Python %d.%d: all entries bound at import" % sys.version_info[:2])

    print("closeness (allclose, callclose)")
    show("close([1.0, 2.0], [1.0, 2.0 + 1e-9])", caller.close([1.0, 2.0], [1.0, 2.0 + 1e-9]))
    show("close([1.0, 2.0], [1.0, 2.1])", caller.close([1.0, 2.0], [1.0, 2.1]))
    show("close([1.0], [1.001], rtol=1e-2)", caller.close([1.0], [1.001], rtol=1e-2))
    show("close([1j, 2], [1j, 2 + 1e-12j])", caller.close([1j, 2], [1j, 2 + 1e-12j]))

    print("norms (norm, cnorm)")
    show("norm([3.0, 4.0])", caller.norm([3.0, 4.0]))
    show("norm([3.0, -4.0], order=1)", caller.norm([3.0, -4.0], order=1))
    show("norm([1.0, -5.0, 2.0], order=inf)", caller.norm([1.0, -5.0, 2.0], order=float("inf")))
    show("norm([3 + 4j])", caller.norm([3 + 4j]))

    print("extremes and mean (mean, min, max, argminmax, fabs_width)")
    show("describe([3.0, -1.0, 7.5, 2.0])", caller.describe([3.0, -1.0, 7.5, 2.0]))

    print("ordering (argsort, then permute; both results released)")
    show("sorted_by_argsort([3.0, 1.0, 2.0])", caller.sorted_by_argsort([3.0, 1.0, 2.0]))
    show("sorted_by_argsort([3.0, 1.0, 2.0], reverse=True)",
         caller.sorted_by_argsort([3.0, 1.0, 2.0], reverse=True))
    values, counts, owners = caller.watch_sorted([0.5, -2.0, 8.0])
    show("acquisitions before release", counts)
    show("owners alive after release", [owner() is not None for owner in owners])

    print("a failing kernel: its pending error is the caller's exception")
    try:
        caller.sorted_by_argsort([])
    except ValueError as error:
        show("sorted_by_argsort([])", error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
