"""The unraisable report of the kernels whose return value cannot carry an error: the
extremes of an empty vector, and the temporaries of the widths and of the norms of the
orders +-inf that fail (empty, or too long to map). All the calls run in one fresh
interpreter, under every caller of support/unraisable.py: the exception is printed and
reported as ignored in the kernel's context, the fallback comes back, and no error is left.
"""
import pytest

from support import unraisable

INF = float("inf")
EMPTY = "ValueError: Empty sequence."
NO_SHAPE = "ValueError: Invalid shape in axis 0: 0."
# More elements than any allocation can hold: the map fails with its out-of-memory error.
HUGE = 2 ** 55
NO_MEMORY = "MemoryError: unable to allocate array data."

# case -> (entry, element kind, order or None, length, context named in the report,
# exception line, fallback value repr, the map whose propagated error is reported or None)
REPORTS = {
    "max": ("max", "double", None, 0, "max", EMPTY, "0.0", None),
    "min": ("min", "double", None, 0, "min", EMPTY, "0.0", None),
    "argmax": ("argmax", "double", None, 0, "argmax", EMPTY, "0", None),
    "argmin": ("argmin", "double", None, 0, "argmin", EMPTY, "0", None),
    "argminmax": ("argminmax", "double", None, 0, "argminmax", EMPTY, "(0, 0)", None),
    "fabs_width": ("fabs_width", "double", None, 0, "argminmax", EMPTY, "0.0", None),
    "cabs_width": ("cabs_width", "complex", None, 0, "cabs_width", NO_SHAPE, "0.0", "cabs"),
    "cabs_width, out of memory": ("cabs_width", "complex", None, HUGE, "cabs_width", NO_MEMORY, "0.0", "cabs"),
    "norm +inf": ("norm", "double", INF, 0, "norm", NO_SHAPE, "0.0", "fabs"),
    "norm -inf": ("norm", "double", -INF, 0, "norm", NO_SHAPE, "0.0", "fabs"),
    "cnorm +inf": ("cnorm", "complex", INF, 0, "cnorm", NO_SHAPE, "0.0", "cabs"),
    "cnorm -inf": ("cnorm", "complex", -INF, 0, "cnorm", NO_SHAPE, "0.0", "cabs"),
    "norm +inf, out of memory": ("norm", "double", INF, HUGE, "norm", NO_MEMORY, "0.0", "fabs"),
    "cnorm -inf, out of memory": ("cnorm", "complex", -INF, HUGE, "cnorm", NO_MEMORY, "0.0", "cabs"),
}


@pytest.fixture(scope="module")
def reports():
    return unraisable.run_calls([[case, entry, kind, order, length]
                                 for case, (entry, kind, order, length, _, _, _, _) in REPORTS.items()])


@pytest.mark.parametrize("caller", unraisable.CALLERS)
@pytest.mark.parametrize("case", list(REPORTS))
def test_failure_is_reported(reports, caller, case):
    outcomes, sections = reports
    _, _, _, _, context, message, fallback, mapped = REPORTS[case]
    key = caller + "/" + case
    unraisable.assert_reported(outcomes[key], sections[key], caller, "zelkon.ops.array_math." + context,
                               message, fallback)
    if mapped is not None:
        # The reported error is the one the map propagated, with its traceback entry.
        assert "in zelkon.ops.array_math.%s\n" % mapped in sections[key]
