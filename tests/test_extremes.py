"""Extremes, their positions and widths.

All seven kernels share one scan: strict ordered comparisons from element 0 on, so the
first occurrence of an extreme wins, a NaN in first place stays to the end, a later NaN
is never chosen, and of two signed zeros the first one keeps its sign. An empty vector
cannot be answered through the return value: it is reported as unraisable and a fixed
value comes back (test_unraisable_reports.py).
"""
import random

import pytest

from support import layouts
from support import reference as ref
from support.libm import cabs as libm_cabs
from support.threads import run_at_once
from support.bindings import Vector, bits
from support.scan_cases import scan_cases

NAN = float("nan")
INF = float("inf")


def nan_or_bits(x):
    """For written-out expectations: a NaN of any payload (inf - inf has its own)."""
    return "NaN" if x != x else bits(x)


def scan_results(ops, vector, pack=bits):
    """Every double kernel on one vector: values packed, indices as ints."""
    pair = ops.argminmax(vector.view)
    return {
        "max": pack(ops.max(vector.view)),
        "min": pack(ops.min(vector.view)),
        "argmax": ops.argmax(vector.view),
        "argmin": ops.argmin(vector.view),
        "argminmax": (pair.f0, pair.f1),
        "fabs_width": pack(ops.fabs_width(vector.view)),
    }


def expected_results(maximum, minimum, argmax_i, argmin_i, width, pack=bits):
    return {
        "max": pack(maximum),
        "min": pack(minimum),
        "argmax": argmax_i,
        "argmin": argmin_i,
        "argminmax": (argmin_i, argmax_i),
        "fabs_width": pack(width),
    }


def reference_results(values):
    minimum, maximum, argmin_i, argmax_i = ref.extremes(values)
    return expected_results(maximum, minimum, argmax_i, argmin_i, values[argmax_i] - values[argmin_i])


def expected_cabs_width(values):
    moduli = [libm_cabs(z) for z in values]
    _, _, argmin_i, argmax_i = ref.extremes(moduli)
    return bits(moduli[argmax_i] - moduli[argmin_i])


# ---- The rule on named cases ----------------------------------------------------------

# values -> (max, min, argmax, argmin, fabs_width); argminmax is (argmin, argmax).
SCAN_CASES = {
    "equal maxima: first wins": ([3.0, 5.0, 5.0, 1.0], (5.0, 1.0, 1, 3, 4.0)),
    "equal minima: first wins": ([2.0, 1.0, 4.0, 1.0], (4.0, 1.0, 2, 1, 3.0)),
    "all equal": ([2.0, 2.0, 2.0], (2.0, 2.0, 0, 0, 0.0)),
    "descending": ([3.0, 2.0, 1.0], (3.0, 1.0, 0, 2, 2.0)),
    "NaN first sticks": ([NAN, 1.0, 2.0], (NAN, NAN, 0, 0, NAN)),
    "NaN later never chosen": ([1.0, NAN, 2.0], (2.0, 1.0, 2, 0, 1.0)),
    "NaN last never chosen": ([2.0, 1.0, NAN], (2.0, 1.0, 0, 1, 1.0)),
    "+0 first keeps its sign": ([0.0, -0.0], (0.0, 0.0, 0, 0, 0.0)),
    "-0 first keeps its sign": ([-0.0, 0.0], (-0.0, -0.0, 0, 0, 0.0)),
    "width of values, not magnitudes": ([-3.0, 1.0], (1.0, -3.0, 1, 0, 4.0)),
    "single finite": ([7.5], (7.5, 7.5, 0, 0, 0.0)),
    "single infinity: inf - inf": ([INF], (INF, INF, 0, 0, NAN)),
    "both infinities": ([-INF, INF], (INF, -INF, 1, 0, INF)),
}


@pytest.mark.parametrize("values, expected", list(SCAN_CASES.values()), ids=list(SCAN_CASES))
def test_scan_rule(ops, values, expected):
    vector = Vector("double", values)
    assert scan_results(ops, vector, nan_or_bits) == expected_results(*expected, pack=nan_or_bits)


CABS_WIDTH_CASES = {
    "moduli 5, 1, 10": ([3 + 4j, 1j, -6 + 8j], 9.0),
    "single element": ([3 + 4j], 0.0),
    "NaN modulus first sticks": ([complex(NAN, 1.0), 1.0, 5.0], NAN),
    "NaN modulus later ignored": ([2.0, complex(1.0, NAN), 5.0], 3.0),
    "infinite part beats NaN in the modulus": ([1.0, complex(NAN, -INF)], INF),
    "signed zeros": ([complex(-0.0, -0.0), 0j], 0.0),
}


@pytest.mark.parametrize("values, expected", list(CABS_WIDTH_CASES.values()), ids=list(CABS_WIDTH_CASES))
def test_cabs_width(ops, values, expected):
    vector = Vector("complex", values)
    assert nan_or_bits(ops.cabs_width(vector.view)) == nan_or_bits(expected)


# ---- Differential check against the sequential reference ------------------------------

# An empty vector has no extremes: its error is checked on its own.
LENGTHS = layouts.LENGTHS[1:]


def random_double(rng):
    """Mostly repeats, signed zeros, NaN and infinities, so ties and the NaN rule matter."""
    r = rng.random()
    if r < 0.35:
        return rng.choice([0.0, -0.0, NAN, INF, -INF, 1.0, -1.0])
    if r < 0.7:
        return float(rng.randint(-3, 3))
    return rng.uniform(-1e3, 1e3)


@pytest.mark.parametrize("layout", layouts.NAMES)
def test_scan_matches_reference(ops, layout):
    rng = random.Random("scan " + layout)
    double_stride, complex_stride = layouts.strides(8)[layout], layouts.strides(16)[layout]
    failures = []
    for n in LENGTHS:
        for _ in range(12):
            vector = Vector("double", [random_double(rng) for _ in range(n)], stride=double_stride)
            values = vector.values()
            got, want = scan_results(ops, vector), reference_results(values)
            if got != want:
                failures.append((values, got, want))

            cvector = Vector("complex", [complex(random_double(rng), random_double(rng)) for _ in range(n)],
                             stride=complex_stride)
            got_width, want_width = bits(ops.cabs_width(cvector.view)), expected_cabs_width(cvector.values())
            if got_width != want_width:
                failures.append((cvector.values(), got_width, want_width))
    assert failures == []


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
def test_unit_stride_scan_at_every_block_length(ops, shift):
    """Unit-stride views go to the vector loops of the active level: lengths around every
    block, starts off the vectors' alignment, and the cases that decide the rule."""
    rng = random.Random("unit stride scan " + shift)
    failures = []
    for n in layouts.VECTOR_LENGTHS[1:]:
        for values in scan_cases(rng, n, [random_double(rng) for _ in range(n)]):
            vector = Vector("double", values, shift=layouts.SHIFTS[shift])
            got, want = scan_results(ops, vector), reference_results(values)
            if got != want:
                failures.append((n, [k for k in got if got[k] != want[k]], values))
    assert failures == [], "%d failures, first: %r" % (len(failures), failures[0][:2])


# ---- Threads -------------------------------------------------------------------------

def test_concurrent_calls_agree(ops):
    """Threads released together at a barrier run the scans and cabs_width (which
    allocates and releases a temporary) at once; every result matches the reference."""
    rng = random.Random("threads")
    doubles = [Vector("double", [random_double(rng) for _ in range(n)]) for n in (1, 7, 33, 200)]
    complexes = [Vector("complex", [complex(random_double(rng), random_double(rng)) for _ in range(n)])
                 for n in (1, 7, 33, 200)]
    want = [reference_results(v.values()) for v in doubles]
    want_widths = [expected_cabs_width(v.values()) for v in complexes]
    rounds = 300

    def work(t):
        failures = []
        for _ in range(rounds):
            for vector, expected in zip(doubles, want):
                got = scan_results(ops, vector)
                if got != expected:
                    failures.append((vector.values(), got, expected))
            for vector, expected in zip(complexes, want_widths):
                got = bits(ops.cabs_width(vector.view))
                if got != expected:
                    failures.append((vector.values(), got, expected))
        return failures

    failures = sum(run_at_once(8, work), [])
    assert failures == []
