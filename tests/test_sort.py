"""The vectorised sort against Python's sorted: sort and argsort of contiguous vectors of
every length up to a few hundred, of patterns built to break a partition or a check for
ordered input, against the order of the numbers (NaNs last), bit pattern for bit pattern.

The contiguous sort partitions by vector registers and finishes small parts with sorting
networks of one to sixteen registers, so every length up to a few hundred crosses a
network size or a partition boundary of some level; at both vector levels parts of up to
512 keys partition through a stack buffer. CI runs this file at every level.
"""
import array
import ctypes
import itertools
import os
import platform
import random
import struct
import subprocess

import pytest

from support import fresh, guard
from support.bindings import Reverse, View

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, os.pardir, "src", "array_math")

INF = float("inf")


def bit_patterns(*values):
    return [struct.unpack("=Q", struct.pack("=d", v))[0] if isinstance(v, float) else v for v in values]


# Signed zeros, infinities, subnormals (smallest and largest), NaNs of both signs with
# payloads (quiet and signalling), and a few ordinary numbers.
SPECIAL_BITS = bit_patterns(0.0, -0.0, INF, -INF, 5e-324, -5e-324, 2.225073858507201e-308,
                            -2.225073858507201e-308, 1.0, -1.0, 1e300, -1e300)
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000ABCD, 0x7FF0000000000001,
            0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF]
POSITIVE_NAN_BITS = [b for b in NAN_BITS if b >> 63 == 0]


def killer(n):
    """Musser's median-of-three killer sequence."""
    k, a = n // 2, [0.0] * n
    for i in range(1, k + 1):
        if i % 2:
            a[i - 1], a[i] = float(i), float(k + i)
        a[k + i - 1] = float(2 * i)
    return a


def swap_one_pair(rng, values):
    if len(values) > 1:
        i = rng.randrange(len(values) - 1)
        values[i], values[i + 1] = values[i + 1], values[i]
    return values


def swap_middle_pair(rng, values):
    if len(values) > 1:
        i = rng.randrange(max(len(values) // 2 - 9, 0), len(values) // 2)
        values[i], values[i + 1] = values[i + 1], values[i]
    return values


def all_but_one(rng, n):
    values = [3.0] * n
    if n:
        values[rng.randrange(n)] = rng.choice([-1.0, 8.0])
    return values


def uniform(rng, n):
    return [rng.uniform(-1e3, 1e3) for _ in range(n)]


def with_nan(rng, bits):
    """bits with one NaN put in at a random place."""
    at = rng.randrange(len(bits) + 1)
    return bits[:at] + [rng.choice(NAN_BITS)] + bits[at:]


def last_out_of_order(rng, values):
    """values (in order) with the last one below the one before it."""
    if len(values) > 1:
        values[-1] = values[-2] - rng.uniform(0.5, 2)
    return values


def close_neighbours(rng, n):
    """Values a few units in the last place apart, around a handful of centres of both
    signs: keys that differ only in their low bits, many of them equal."""
    centres = bit_patterns(1.0, -3.0, 1e10, 0.0)
    return [rng.choice(centres) + rng.randrange(40) for _ in range(n)]


def specials(rng, n, nan=True):
    pool = SPECIAL_BITS + (NAN_BITS if nan else [])
    return [rng.choice(pool) if rng.random() < 0.5 else bit_patterns(rng.uniform(-5, 5))[0] for _ in range(n)]


PATTERNS = [
    ("uniform", lambda rng, n: bit_patterns(*uniform(rng, n))),
    ("specials", specials),
    ("sorted", lambda rng, n: bit_patterns(*sorted(uniform(rng, n)))),
    ("reversed", lambda rng, n: bit_patterns(*sorted(uniform(rng, n), reverse=True))),
    # Sorted but for one neighbouring pair: the check for sorted input must see it.
    ("one pair swapped", lambda rng, n: bit_patterns(*swap_one_pair(rng, sorted(uniform(rng, n))))),
    # ... near the middle, where the check reads its second half from.
    ("a pair swapped mid-way", lambda rng, n: bit_patterns(*swap_middle_pair(rng, sorted(uniform(rng, n))))),
    # In order but for a NaN, or but for the last element: the check for ordered input
    # must see both.
    ("sorted with a NaN", lambda rng, n: with_nan(rng, bit_patterns(*sorted(uniform(rng, n - 1)))) if n else []),
    ("last out of order", lambda rng, n: bit_patterns(*last_out_of_order(rng, sorted(uniform(rng, n))))),
    # Reversed but for one neighbouring pair, or for a NaN: the reversal in place checks
    # from both ends inwards and must see either wherever it is.
    ("reversed, one pair swapped", lambda rng, n: bit_patterns(*swap_one_pair(rng, sorted(uniform(rng, n),
                                                                                        reverse=True)))),
    ("reversed with a NaN", lambda rng, n: with_nan(rng, bit_patterns(*sorted(uniform(rng, n - 1), reverse=True)))
     if n else []),
    ("descending with ties", lambda rng, n: bit_patterns(*sorted((float(rng.randrange(6)) for _ in range(n)),
                                                                 reverse=True))),
    ("close neighbours", close_neighbours),
    ("few distinct", lambda rng, n: bit_patterns(*(rng.choice([-1.5, 0.0, 2.0, 7.0]) for _ in range(n)))),
    # Repeated values whose keys have low bits set: long runs of equal keys.
    ("few distinct, long mantissas", lambda rng, n: bit_patterns(*(rng.choice([0.1, -0.3, 2.7e5, 1 / 3])
                                                                  for _ in range(n)))),
    ("signed zeros", lambda rng, n: bit_patterns(*(rng.choice([0.0, -0.0]) for _ in range(n)))),
    ("all equal", lambda rng, n: bit_patterns(*[3.0] * n)),
    # Parts of one element beside a large part of equal keys.
    ("all equal but one", lambda rng, n: bit_patterns(*all_but_one(rng, n))),
    ("all NaN", lambda rng, n: [rng.choice(NAN_BITS) for _ in range(n)]),
    # NaNs without the sign bit only: their keys sort behind the numbers'.
    ("positive NaNs", lambda rng, n: [rng.choice(POSITIVE_NAN_BITS) if rng.random() < 0.2 else b
                                      for b in bit_patterns(*uniform(rng, n))]),
    ("organ pipe", lambda rng, n: bit_patterns(*(float(min(i, n - 1 - i)) for i in range(n)))),
    ("sawtooth", lambda rng, n: bit_patterns(*(float(i % 17) for i in range(n)))),
    ("median-of-3 killer", lambda rng, n: bit_patterns(*killer(n))),
]
DIFFERENTIAL_LENGTHS = list(range(301)) + [383, 511, 512, 513, 1000, 1024, 1025, 4099]


class Packed(object):
    """Doubles given by their bit patterns, starting `offset` elements past a 64-byte
    boundary, with 64 filled bytes on either side; `stride` elements apart (the sort
    checks take only contiguous ones)."""

    def __init__(self, bits, offset=0, stride=1):
        self.n = len(bits)
        span = max(self.n - 1, 0) * abs(stride) + 1
        self.buffer = ctypes.create_string_buffer(b"\xa5" * (8 * span + 8 * offset + 192))
        self.start = (ctypes.addressof(self.buffer) + 63) // 64 * 64 + 64 + 8 * offset
        if stride == 1:
            ctypes.memmove(self.start, struct.pack("=%dQ" % self.n, *bits), 8 * self.n)
        first = self.start + (8 * (span - 1) if stride < 0 else 0)
        for i, b in enumerate(bits if stride != 1 else []):
            ctypes.memmove(first + 8 * stride * i, struct.pack("=Q", b), 8)
        self.view = View()
        self.view.data, self.view.shape[0], self.view.suboffsets[0] = first, self.n, -1
        self.view.strides[0] = 8 * stride
        self.view._keep = self.buffer
        self.margins = self.outside()

    def bits(self):
        return list(struct.unpack("=%dQ" % self.n, ctypes.string_at(self.start, 8 * self.n)))

    def outside(self):
        base = ctypes.addressof(self.buffer)
        return (ctypes.string_at(base, self.start - base), ctypes.string_at(self.start + 8 * self.n, 64))


def as_doubles(bits):
    return list(struct.unpack("=%dd" % len(bits), struct.pack("=%dQ" % len(bits), *bits)))


def check_sorted(before, after):
    """after is a sorted arrangement of the bit patterns of before: the same multiset, the
    numbers in ascending order (equal values, and -0.0 and +0.0, in any order), then the NaNs."""
    assert sorted(after) == sorted(before), "bit patterns changed"
    values = as_doubles(after)
    numbers = sorted(v for v in as_doubles(before) if v == v)
    assert values[:len(numbers)] == numbers
    assert all(v != v for v in values[len(numbers):])


def check_argsort(bits, inds, descending):
    values = as_doubles(bits)
    assert sorted(inds) == list(range(len(values))), "not a permutation"
    ordered = [values[i] for i in inds]
    numbers = sorted((v for v in values if v == v), reverse=descending)
    assert ordered[:len(numbers)] == numbers
    assert all(v != v for v in ordered[len(numbers):])


def argsort_of(ops, caller, view, reverse):
    result = ops.argsort(view, ctypes.byref(Reverse(1, reverse)))
    assert result.memview
    n = result.shape[0]
    inds = list(struct.unpack("=%dQ" % n, ctypes.string_at(result.data, 8 * n)))
    caller.release(ctypes.addressof(result))
    return inds


@pytest.mark.parametrize("pattern", [p[1] for p in PATTERNS], ids=[p[0] for p in PATTERNS])
def test_sort_and_argsort_against_sorted(ops, caller, pattern):
    rng = random.Random(5)
    for n in DIFFERENTIAL_LENGTHS:
        bits = pattern(rng, n)
        vec = Packed(bits)
        ops.sort(vec.view)
        check_sorted(bits, vec.bits())
        assert vec.outside() == vec.margins
        if n:
            for reverse in (0, 1):
                for stride in (1, -3):
                    check_argsort(bits, argsort_of(ops, caller, Packed(bits, stride=stride).view, reverse), reverse)


@pytest.mark.parametrize("pattern", ["specials", "few distinct", "organ pipe", "median-of-3 killer", "reversed",
                                     "close neighbours", "sorted with a NaN", "few distinct, long mantissas"])
def test_sort_and_argsort_of_a_long_vector(ops, caller, pattern):
    bits = dict(PATTERNS)[pattern](random.Random(6), 100000)
    vec = Packed(bits)
    ops.sort(vec.view)
    check_sorted(bits, vec.bits())
    for reverse in (0, 1):
        check_argsort(bits, argsort_of(ops, caller, Packed(bits).view, reverse), reverse)


def test_sort_of_a_vector_beyond_the_caches(ops):
    # Parts read from memory rather than the caches, whose partitions run well behind
    # their prefetches. Random numbers, a few of them NaN, which sort last.
    rng = random.Random(9)
    n = 2 ** 21 + 5
    values = array.array("d", (rng.uniform(-1e6, 1e6) for _ in range(n)))
    for i in range(0, n, 100003):
        values[i] = float("nan")
    view = View()
    view.data, view.shape[0], view.strides[0], view.suboffsets[0] = values.buffer_info()[0], n, 8, -1
    numbers = sorted(v for v in values if v == v)
    ops.sort(view)
    assert values[:len(numbers)] == array.array("d", numbers)
    assert all(v != v for v in values[len(numbers):])


@pytest.mark.parametrize("n", [2 ** 24, 2 ** 24 + 1])
def test_argsort_around_the_longest_tagged_list(ops, caller, n):
    # Up to 2^24 elements, argsort at the vector levels sorts tags holding 24-bit positions;
    # one more takes the record sort. A permutation of 0 .. n - 1, so that the result is
    # known: element i is 5 i mod n. The elements are runs of every fifth number: for
    # 5 i - j n, j = 0 .. 4, the run from (-j n) mod 5 up. Built from ranges, without a
    # Python step per element.
    runs = [range((-j * n) % 5, n, 5) for j in range(5)]
    values = array.array("d", itertools.chain.from_iterable(runs))
    view = View()
    view.data, view.shape[0], view.strides[0], view.suboffsets[0] = values.buffer_info()[0], n, 8, -1
    # The ascending order: the value v of run j is at the run's first position plus its rank.
    ascending, first = array.array("Q", bytes(8 * n)), 0
    for run in runs:
        ascending[run.start::5] = array.array("Q", range(first, first + len(run)))
        first += len(run)
    for reverse, expected in [(0, ascending), (1, ascending[::-1])]:
        result = ops.argsort(view, ctypes.byref(Reverse(1, reverse)))
        assert result.memview and result.shape[0] == n
        inds = ctypes.string_at(result.data, 8 * n)
        caller.release(ctypes.addressof(result))
        assert inds == expected.tobytes(), reverse


def test_sort_from_every_start_in_a_cache_line(ops):
    rng = random.Random(7)
    for offset in range(8):
        for n in list(range(70)) + [200, 257]:
            bits = specials(rng, n)
            vec = Packed(bits, offset)
            ops.sort(vec.view)
            check_sorted(bits, vec.bits())
            assert vec.outside() == vec.margins


def test_ordered_input_from_every_start_in_a_cache_line(ops):
    # The check for ordered input reads its registers from a register boundary, the
    # elements before it alone: a descent must be seen wherever it falls, on either side
    # of that boundary.
    rng = random.Random(10)
    for offset in range(8):
        for n in (9, 40, 100):
            ordered = sorted(uniform(rng, n))
            for i in range(min(n - 1, 18)):
                values = ordered[:]
                values[i], values[i + 1] = values[i + 1], values[i]
                bits = bit_patterns(*values)
                vec = Packed(bits, offset)
                ops.sort(vec.view)
                check_sorted(bits, vec.bits())


def test_sort_reads_and_writes_only_the_vector():
    # Each vector is flush against a guard page at one end: a vector load or store that
    # reaches past either end of it faults.
    finished = guard.run("""
import random, struct, ctypes
rng = random.Random(8)
for n in list(range(1, 70)) + [127, 128, 129, 255, 256, 257, 300, 511, 512]:
    values = [rng.choice([rng.uniform(-9, 9), 0.0, -0.0, NAN, INF]) for _ in range(n)]
    numbers = sorted(v for v in values if v == v)
    # Also in order and in reverse order, which are checked (and reversed) in place.
    for given in (values, numbers, numbers[::-1]):
        for start in (g.low, g.high - 8 * len(given)):
            ctypes.memmove(start, struct.pack("=%dd" % len(given), *given), 8 * len(given))
            ops.sort(guard.raw_view(start, len(given), 8))
            after = struct.unpack("=%dd" % len(given), ctypes.string_at(start, 8 * len(given)))
            assert list(after[:len(numbers)]) == numbers, n
print("ok")
""")
    assert finished.status == 0 and finished.out.strip() == "ok", finished.err


def test_the_depth_limit_falls_back_to_a_sort_that_finishes(tmp_path):
    # No input of a test here drives the quicksort deep enough to reach its depth limit, so
    # the sorts of each vector level are built again with the test hooks, which lower the
    # limit at run time, and checked against std::sort with the fallback taken at depths 0
    # to 8 (test_sort.cpp).
    if platform.machine() not in ("x86_64", "AMD64") or not os.path.isdir(SOURCES):
        pytest.skip("needs the source tree on x86-64")
    sources = [os.path.join(HERE, "test_sort.cpp"), os.path.join(SOURCES, "simd", "sort_avx2.cpp"),
               os.path.join(SOURCES, "simd", "sort_avx512.cpp")]
    objects = [str(tmp_path / ("%d.o" % i)) for i in range(len(sources))]
    flags = ["-std=c++17", "-O3", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-DZELKON_SORT_TEST_HOOKS",
             "-I" + SOURCES]
    compilers = [subprocess.Popen(["g++"] + flags + ["-c", source, "-o", output])
                 for source, output in zip(sources, objects)]
    assert [compiler.wait() for compiler in compilers] == [0] * len(compilers)
    probe = str(tmp_path / "probe")
    subprocess.check_call(["g++"] + objects + ["-o", probe])
    finished = subprocess.run([probe], stdout=subprocess.PIPE, universal_newlines=True)
    lines = finished.stdout.split("\n")
    assert finished.returncode == 0 and lines[-2] == "ok", finished.stdout
    # Every vector level of this machine ran, and took the fallback at every limit.
    child = fresh.run("from zelkon.ops.__main__ import cpu_level; print(cpu_level())", env={"ZELKON_OPS_CPU": None})
    detected = child.out.strip()
    levels = {"avx2": ["avx2"], "avx512": ["avx2", "avx512"]}.get(detected, [])
    runs = [line.split() for line in lines[:-2]]
    assert [(level, int(limit)) for level, limit, _ in runs] == [(level, limit) for level in levels
                                                                 for limit in (0, 1, 2, 3, 5, 8)]
    assert all(int(fallbacks) > 0 for _, _, fallbacks in runs)
