"""Vectors that decide the scan rule for extremes (a later element replaces the running
one only when strictly beyond it) where lanes and blocks could break it."""
INF, NAN = float("inf"), float("nan")

# Repeats and specials, drawn among other values.
SCAN_POOL = [0.0, -0.0, NAN, INF, -INF, 1.0, -1.0, 2.0, -2.0]


def scan_cases(rng, n, first=None):
    """`first` (by default random repeats and specials), then: the extremes tied at two
    places, anywhere and within the last blocks (where the last block of the loops may
    overlap the one before); zeros of both signs as the extremes; NaN first, last or scattered; infinities;
    the extremes last."""
    def two():
        return sorted(rng.sample(range(n), 2)) if n >= 2 else [0, 0]

    base = [rng.choice([1.0, -1.0]) * rng.uniform(1.0, 2.0) for _ in range(n)]
    if first is None:
        first = [rng.choice(SCAN_POOL) if rng.random() < 0.4 else rng.uniform(-3.0, 3.0) for _ in range(n)]
    yield first
    ties = list(base)
    for value in (-3.0, 3.0, 0.5):
        p, q = two()
        ties[p] = ties[q] = value
    yield ties
    ties = list(base)
    for value in (-3.0, 3.0):
        p, q = sorted(rng.sample(range(max(0, n - 160), n), 2)) if n >= 2 else (0, 0)
        ties[p] = ties[q] = value
    yield ties
    for below, above in ((-0.0, 0.0), (0.0, -0.0)):
        zeros = [abs(v) for v in base]  # the zeros below every other element ...
        p, q = two()
        zeros[p], zeros[q] = below, above
        yield zeros
        zeros = [-abs(v) for v in base]  # ... and above
        zeros[p], zeros[q] = below, above
        yield zeros
    for where in ([0], [n - 1], rng.sample(range(n), min(n, 5))):
        nans = list(base)
        for p in where:
            nans[p] = NAN
        yield nans
    infinities = list(base)
    p, q = two()
    infinities[p], infinities[q] = -INF, INF
    yield infinities
    yield sorted(base)
