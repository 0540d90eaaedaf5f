"""The instruction-set level: chosen once when array_math is imported, the highest the
CPU supports unless ZELKON_OPS_CPU lowers it. The kernels' results are the same at every
level; the whole suite shows that by running once per level, so it must also be sure that
the loops a process runs are those of the level it reports."""
import signal

import pytest

from support import fresh, upper_state

LEVELS = ["scalar", "baseline", "avx2", "avx512"]
# The vector width of each level's loops, in bytes (the scalar level has none).
WIDTHS = {"baseline": 16, "avx2": 32, "avx512": 64}
PROBE = "from zelkon.ops.__main__ import cpu_level; print(cpu_level())"


def run(setting, code=PROBE):
    """A fresh interpreter that runs `code` with ZELKON_OPS_CPU set to `setting` (None:
    unset)."""
    return fresh.run(code, env={"ZELKON_OPS_CPU": setting})


@pytest.fixture(scope="module")
def detected():
    child = run(None)
    assert child.status == 0, child.err
    level = child.out.strip()
    assert level in LEVELS
    return level


@pytest.mark.parametrize("setting", LEVELS + [""])
def test_setting_lowers_the_level(detected, setting):
    """A setting at or below the detected level is taken; one above it is capped; an
    empty setting is no setting."""
    child = run(setting)
    assert child.status == 0, child.err
    want = detected if setting == "" else LEVELS[min(LEVELS.index(setting), LEVELS.index(detected))]
    assert child.out.strip() == want


@pytest.mark.parametrize("setting", ["sse2", "AVX2", "avx512 ", "native", "none"])
def test_unknown_setting_fails_the_import(setting):
    child = run(setting)
    assert child.status != 0
    assert "ImportError: ZELKON_OPS_CPU is '%s'; expected scalar, baseline, avx2 or avx512" % setting in child.err


# equal of two vectors of doubles, unequal at element 0 alone, whose n elements make
# exactly one block of the loops of vector width W (four vectors, 4W bytes), of which the
# second half of a's lies in a page without access. The loops of width W read into the
# second half whatever they do with the first: a compiler may chain the block's compares
# through masks, so that the lanes found unequal load nothing further, but the other lanes
# of the first vector are equal and go on. Narrower loops stop after their first block,
# which is the readable half and holds element 0; wider ones, and the element-by-element
# walk, compare a block this short one element at a time and stop at element 0. So the
# probe faults exactly when the loops in use have width W.
BLOCK_PROBE = """\
from support import bindings, guard
ops = bindings.entries()
g = guard.Guarded()
width = %d
n = width // 2
a = g.view("double", g.high - 2 * width, [1.0] * (n // 2), 8, n)
b = bindings.Vector("double", [2.0] + [1.0] * (n - 1), shift=0)
print(ops["__pyx_fuse_5equal"](a, b.view))
"""


@pytest.mark.parametrize("setting", LEVELS)
def test_the_loops_in_use_are_the_reported_levels_own(detected, setting):
    """The table of loops the kernels call through is the one of the level reported, at
    every level the machine has (a table left at another level would pass every result
    test, since all levels give the same results)."""
    if LEVELS.index(setting) > LEVELS.index(detected):
        pytest.skip("the machine has no %s" % setting)
    assert run(setting).out.strip() == setting
    faulted = {}
    for level, width in WIDTHS.items():
        child = run(setting, BLOCK_PROBE % width)
        faulted[level] = child.status == -signal.SIGSEGV
        assert faulted[level] or (child.status == 0 and child.out.strip() == "0"), child.err
    assert faulted == {level: level == setting for level in WIDTHS}


def test_every_call_is_checked_for_the_upper_halves_in_use():
    """Every call through the bindings fails if the kernel returns with the upper halves of
    the vector registers in use (support/upper_state.py), so that each level's run of the
    suite shows that none of its loops does. The check is on wherever the CPU reports that
    state, and sees it."""
    with open("/proc/cpuinfo") as cpuinfo:
        flags = next((line.split(":", 1)[1].split() for line in cpuinfo if line.startswith("flags")), [])
    if "xgetbv1" not in flags or "avx" not in flags:
        pytest.skip("the CPU does not report the vector state in use")
    assert upper_state.active
    upper_state.dirty()
    assert upper_state.in_use()
    upper_state.clear()
    assert not upper_state.in_use()
    with pytest.raises(AssertionError, match="leaves_dirty returned with the upper halves"):
        upper_state.checked("leaves_dirty", upper_state.dirty)()
