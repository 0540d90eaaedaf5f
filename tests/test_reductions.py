"""Sums, products and the mean: wrap-around, rounding of every partial result, index
order, the complex product's recovery of infinities, and bit-for-bit agreement with a
sequential model over every layout of a view."""
import random
import re
import shutil
import subprocess

import pytest

from support import guard, layouts
from support import reference as ref
from support.threads import run_at_once
from support.bindings import ELEMENT, FAMILY_KINDS, Vector

INF, NAN = ref.INF, ref.NAN
DIGIT = {kind: digit for digit, kind in enumerate(FAMILY_KINDS)}


def kernel(ops, base, kind):
    return ops["__pyx_fuse_%d%s" % (DIGIT[kind], base)]


def result(kind, value):
    return value.value() if kind == "complex" else value


def check_reduction(ops, base, kind, values, expected, stride=None):
    """The kernel and the model both give `expected`, bit for bit."""
    model = {"sum": ref.vsum, "prod": ref.vprod}[base](kind, values)
    assert ref.bits(kind, model) == ref.bits(kind, expected), "model"
    vector = Vector(kind, values, stride=stride)
    got = result(kind, kernel(ops, base, kind)(vector.view))
    assert ref.bits(kind, got) == ref.bits(kind, expected), "%s%s(%r) = %r" % (base, kind, values, got)


# ---- Named tables -------------------------------------------------------------------

WRAP_AROUND = {
    "int sum past the top": ("sum", "int", [2**31 - 1, 1], -2**31),
    "int sum past the bottom": ("sum", "int", [-2**31, -1], 2**31 - 1),
    "int prod to zero": ("prod", "int", [2**16, 2**16], 0),
    "int prod of min and -1": ("prod", "int", [-2**31, -1], -2**31),
    "int prod keeps the low bits": ("prod", "int", [65537, 65537], 131073),
    "unsigned sum to zero": ("sum", "unsigned int", [2**32 - 1, 1], 0),
    "unsigned sum below zero": ("sum", "unsigned int", [0, 2**32 - 1, 2**32 - 1], 2**32 - 2),
    "unsigned prod to zero": ("prod", "unsigned int", [2**16, 2**16], 0),
    "unsigned prod keeps the top bit": ("prod", "unsigned int", [2**31, 3], 2**31),
    "long sum past the top": ("sum", "long", [2**63 - 1, 1], -2**63),
    "long prod to zero": ("prod", "long", [2**62, 4], 0),
    "long prod of min and -1": ("prod", "long", [-2**63, -1], -2**63),
    "long prod is 64-bit": ("prod", "long", [2**32 + 1, 2**32 + 1], 2**33 + 1),
    "unsigned long sum to zero": ("sum", "unsigned long", [2**64 - 1, 1], 0),
    "unsigned long prod to zero": ("prod", "unsigned long", [2**32, 2**32], 0),
    "unsigned long prod of max and max": ("prod", "unsigned long", [2**64 - 1, 2**64 - 1], 1),
}

# No accumulator wider than the result type, no reordering, no compensation.
ROUNDING_AND_ORDER = {
    "float partial sums rounded": ("sum", "float", [2.0**24, 1.0, 1.0], 2.0**24),
    "float sum in index order": ("sum", "float", [1.0, 1.0, 2.0**24], 2.0**24 + 2),
    "float sum overflows": ("sum", "float", [3e38, 3e38, -3e38], INF),
    "float prod overflows": ("prod", "float", [1e20, 1e20, 1e-20], INF),
    "float prod underflows": ("prod", "float", [1e-30, 1e-30, 1e30], 0.0),
    "float prod keeps subnormals": ("prod", "float", [2.0**-140, 2.0**-9], 2.0**-149),
    "double sum big first": ("sum", "double", [1e16, 1.0, -1e16], 0.0),
    "double sum cancel first": ("sum", "double", [1e16, -1e16, 1.0], 1.0),
    "double sum not compensated": ("sum", "double", [1e16, 1.0, 1.0], 1e16),
    "double prod overflows": ("prod", "double", [1e200, 1e200, 1e-200], INF),
    "double prod underflows": ("prod", "double", [1e-200, 1e-200, 1e200], 0.0),
    "double sum keeps subnormals": ("sum", "double", [5e-324, 5e-324], 1e-323),
    "double inf minus inf": ("sum", "double", [INF, 1.0, -INF], NAN),
    "sum starts at +0": ("sum", "double", [-0.0, -0.0], 0.0),
    "float sum starts at +0": ("sum", "float", [-0.0], 0.0),
    "prod keeps -0": ("prod", "double", [-0.0], -0.0),
    "complex sum part-wise": ("sum", "complex", [complex(NAN, 1.0), 2 + 2j], complex(NAN, 3.0)),
    "complex sum starts at +0": ("sum", "complex", [complex(-0.0, -0.0)], 0j),
    "complex sum order": ("sum", "complex", [complex(1e16, 1.0), complex(-1e16, 1e16), complex(1.0, -1e16)],
                          complex(1.0, 0.0)),
}

# res * x, step after step from 1 + 0i, with r + si = res and x + yi = x.
COMPLEX_PRODUCT = {
    "i squared": ([1j, 1j], complex(-1.0, 0.0)),
    "inf+inf i recovered": ([complex(INF, INF)], complex(INF, INF)),
    "inf+0i keeps one NaN": ([complex(INF, 0.0)], complex(INF, NAN)),
    "box keeps signs": ([complex(INF, -INF)], complex(INF, -INF)),
    "box of -inf": ([complex(-INF, INF)], complex(-INF, INF)),
    "box zeroes the NaN part": ([complex(-INF, NAN)], complex(-INF, NAN)),
    "infinite product boxed": ([complex(INF, INF), 2.0], complex(INF, INF)),
    "NaN of the other factor zeroed": ([complex(INF, INF), complex(NAN, 1.0)], complex(-INF, INF)),
    "both infinite, one NaN part": ([complex(INF, INF), complex(INF, INF)], complex(NAN, INF)),
    "overflow recovered": ([complex(1e300, 1e300), complex(NAN, 1e300)], complex(-INF, INF)),
    "overflow, one part stays NaN": ([complex(1e300, 0.0), complex(1e300, NAN)], complex(INF, NAN)),
    "no overflow, no recovery": ([complex(1e10, 1e10), complex(NAN, 1e10)], complex(NAN, NAN)),
    "NaN part poisons the first step": ([complex(1.0, NAN)], complex(NAN, NAN)),
    "square overflows one part": ([complex(1e300, 1e300), complex(1e300, 1e300)], complex(NAN, INF)),
    # Every product inexact: fusing either product into the sum changes both parts.
    "each product rounded": ([complex(1.0 + 2.0**-52, 1.0 + 2.0**-51), complex(1.0 - 2.0**-53, 1.0 - 2.0**-53)],
                             complex(-2.0**-52, 2.0)),
}

EMPTY = {kind: (ref.zero(kind), ref.one(kind)) for kind in FAMILY_KINDS}


@pytest.mark.parametrize("base, kind, values, expected", list(WRAP_AROUND.values()), ids=list(WRAP_AROUND))
def test_integers_wrap(ops, base, kind, values, expected):
    check_reduction(ops, base, kind, values, expected)


@pytest.mark.parametrize("base, kind, values, expected", list(ROUNDING_AND_ORDER.values()),
                         ids=list(ROUNDING_AND_ORDER))
def test_rounding_and_order(ops, base, kind, values, expected):
    check_reduction(ops, base, kind, values, expected)


@pytest.mark.parametrize("values, expected", list(COMPLEX_PRODUCT.values()), ids=list(COMPLEX_PRODUCT))
def test_complex_product(ops, values, expected):
    check_reduction(ops, "prod", "complex", values, expected)
    vector = Vector("complex", values)
    got = ops.cprod(vector.view).value()
    assert ref.bits("complex", got) == ref.bits("complex", expected)


@pytest.mark.parametrize("kind", FAMILY_KINDS)
def test_empty_vector(ops, kind):
    start_sum, start_prod = EMPTY[kind]
    check_reduction(ops, "sum", kind, [], start_sum)
    check_reduction(ops, "prod", kind, [], start_prod)


def test_empty_cprod_and_mean(ops):
    assert ref.bits("complex", ops.cprod(Vector("complex", []).view).value()) == ref.bits("complex", 1 + 0j)
    assert ref.bits("double", ops.mean(Vector("double", []).view)) == "nan"


MEAN = {
    "of four": ([1.0, 2.0, 3.0, 4.0], 2.5),
    "of one": ([5.0], 5.0),
    "of -0": ([-0.0], 0.0),
    "sum in index order": ([1e16, 1.0, -1e16, 1.0], 0.25),
    "sum overflows": ([1e308, 1e308], INF),
    "reversed view": ([1.0, -1e16, 1.0, 1e16], 0.0, -8),  # 0.25 in memory order
    "zero stride": ([0.1] * 3, (0.1 + 0.1 + 0.1) / 3.0, 0),
}


@pytest.mark.parametrize("case", list(MEAN.values()), ids=list(MEAN))
def test_mean(ops, case):
    values, expected = case[:2]
    stride = case[2] if len(case) > 2 else None
    assert ref.bits("double", ref.mean(values)) == ref.bits("double", expected)
    vector = Vector("double", values, stride=stride)
    assert ref.bits("double", ops.mean(vector.view)) == ref.bits("double", expected)


def test_reversed_view_runs_in_its_own_index_order(ops):
    # Element i of a reversed view lies below element i - 1 in memory.
    check_reduction(ops, "sum", "double", [1e16, -1e16, 1.0], 1.0, stride=-8)
    check_reduction(ops, "sum", "double", [1e16, 1.0, -1e16], 0.0, stride=-8)
    check_reduction(ops, "sum", "float", [2.0**24, 1.0, 1.0], 2.0**24, stride=-4)


# ---- Differential check against the model ---------------------------------------------

FLOAT_SPECIALS = {
    "double": [0.0, -0.0, INF, -INF, NAN, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
               -2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308],
    "float": [0.0, -0.0, INF, -INF, NAN, 2.0**-149, -2.0**-149, 2.0**-126 - 2.0**-149, 2.0**-126,
              -2.0**-126, ref.f32(3.4028234663852886e38), -ref.f32(3.4028234663852886e38)],
}


def random_float(rng, kind, special_rate):
    if rng.random() < special_rate:
        return rng.choice(FLOAT_SPECIALS[kind])
    if rng.random() < 0.6:
        x = rng.uniform(-2.0, 2.0)  # products stay finite for a while
    else:
        span = 30 if kind == "float" else 300
        x = rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-span, span)
    return ref.coerce(kind, x)


def random_integer(rng, kind, special_rate):
    lo, hi = ref.integer_range(kind)
    if rng.random() < special_rate:
        return rng.choice([lo, hi, lo + 1, hi - 1, 0, hi // 2, hi // 2 + 1])
    pick = rng.random()
    if pick < 0.4:
        return rng.choice([1, 2, 3, -1, -2, -3] if lo < 0 else [1, 2, 3, hi, hi - 1])
    if pick < 0.8:
        return rng.randint(lo, hi) | 1  # odd: the product does not run out of low bits
    return rng.randint(lo, hi)


def random_values(rng, kind, n):
    rate = rng.choice([0.0, 0.02, 0.1])
    if kind in ref.INTEGERS:
        return [random_integer(rng, kind, rate) for _ in range(n)]
    if kind == "complex":
        return [complex(random_float(rng, "double", rate), random_float(rng, "double", rate)) for _ in range(n)]
    return [random_float(rng, kind, rate) for _ in range(n)]


def laid_out(rng, kind, n, stride):
    values = random_values(rng, kind, n)
    if stride == 0 and values:
        values = [values[0]] * n  # every element is the same bytes
    return values, Vector(kind, values, stride=stride)


@pytest.mark.parametrize("layout", layouts.NAMES)
@pytest.mark.parametrize("kind", FAMILY_KINDS)
def test_matches_sequential_model(ops, kind, layout):
    rng = random.Random("reductions %s %s" % (kind, layout))
    stride = layouts.strides(ELEMENT[kind][1])[layout]
    entries = [("sum", kernel(ops, "sum", kind), lambda v: ref.vsum(kind, v)),
               ("prod", kernel(ops, "prod", kind), lambda v: ref.vprod(kind, v))]
    if kind == "complex":
        entries.append(("cprod", ops.cprod, lambda v: ref.vprod(kind, v)))
    if kind == "double":
        entries.append(("mean", ops.mean, ref.mean))
    mismatches = []
    for n in layouts.LENGTHS:
        for _ in range(3):
            values, vector = laid_out(rng, kind, n, stride)
            for name, entry, model in entries:
                got, want = result(kind, entry(vector.view)), model(values)
                if ref.bits(kind, got) != ref.bits(kind, want):
                    mismatches.append("%s%r = %r, model %r" % (name, values, got, want))
    assert not mismatches, "%d mismatches, first: %s" % (len(mismatches), mismatches[0])


@pytest.mark.parametrize("shift", list(layouts.SHIFTS))
@pytest.mark.parametrize("kind", sorted(ref.INTEGERS))
def test_unit_stride_integers_at_every_block_length(ops, kind, shift):
    """Integer sums and products of unit-stride views fold lane by lane in the vector
    loops: lengths around every block of every level, starts off the vectors' alignment,
    values near both ends of the range so that sums and products wrap. Products of odd
    values only, too, which never run out of low bits and so stay non-zero however long."""
    rng = random.Random("unit stride %s %s" % (kind, shift))
    mismatches = []
    for n in layouts.VECTOR_LENGTHS:
        values = random_values(rng, kind, n)
        odd = [ref.wrap(kind, v | 1) for v in values]
        for base, model, elements in (("sum", ref.vsum, values), ("prod", ref.vprod, values),
                                      ("prod", ref.vprod, odd)):
            vector = Vector(kind, elements, shift=layouts.SHIFTS[shift])
            got, want = kernel(ops, base, kind)(vector.view), model(kind, elements)
            if got != want:
                mismatches.append("%s of %d: %r, model %r" % (base, n, got, want))
    assert not mismatches, "%d mismatches, first: %s" % (len(mismatches), mismatches[0])


@pytest.mark.parametrize("kind", ["int", "unsigned long"])
def test_integer_sums_of_spans_around_the_cache_sizes(ops, kind):
    """A level may hand the integer sum of a contiguous view to a lower level's loop by
    the bytes it spans (AVX-512 from 48 KiB to 1 MiB): spans one element either side of
    those sizes, aligned and one element off."""
    rng = random.Random("cache spans " + kind)
    size = ELEMENT[kind][1]
    lo, hi = ref.integer_range(kind)
    mismatches = []
    for n in [(bytes // size) + d for bytes in (48 << 10, 1 << 20) for d in (-1, 0, 1)]:
        values = [rng.randint(lo, hi) for _ in range(n)]
        want = ref.wrap(kind, sum(values))
        for shift in (0, size):
            got = kernel(ops, "sum", kind)(Vector(kind, values, shift=shift).view)
            if got != want:
                mismatches.append("sum of %d at shift %d: %r, model %r" % (n, shift, got, want))
    assert not mismatches, mismatches


def test_cprod_is_the_complex_product_bit_for_bit(ops):
    rng = random.Random("cprod")
    for n in layouts.LENGTHS:
        for _ in range(5):
            vector = Vector("complex", random_values(rng, "complex", n))
            a, b = ops.cprod(vector.view).value(), ops["__pyx_fuse_6prod"](vector.view).value()
            assert ref.bits("complex", a) == ref.bits("complex", b)


# ---- Reads, threads, machine code -----------------------------------------------------

def test_reads_only_the_elements_of_the_view():
    # Each view is flush against a guard page: one byte read past an end faults.
    finished = guard.run("""
kinds = bindings.FAMILY_KINDS
for digit, kind in enumerate(kinds):
    size = bindings.ELEMENT[kind][1]
    names = ["__pyx_fuse_%d%s" % (digit, base) for base in ("sum", "prod")]
    names += {"double": ["mean"], "complex": ["cprod"]}.get(kind, [])
    for name in names:
        print(name, flush=True)
        ops[name](guard.raw_view(g.high, 0, size))  # empty: nothing to read
        for n in list(range(1, 20)) + [31, 32, 33, 64, 65]:
            values = [1] * n
            ops[name](g.view(kind, g.high - n * size, values, size))
            ops[name](g.view(kind, g.low + (n - 1) * size, values, -size))
            ops[name](g.view(kind, g.high - size, values[:1], 0, n))
print("done")
""")
    assert finished.status == 0 and finished.out.endswith("done\n"), (
        finished.status, finished.out[-200:], finished.err[-2000:])


def test_guard_page_faults():
    # Without this, a guarded check that never touches the guard would pass vacuously.
    finished = guard.run("ops['__pyx_fuse_5sum'](g.view('double', g.high - 8, [1.0], 8, 2))\nprint('read')")
    assert finished.status != 0 and "read" not in finished.out


def test_concurrent_calls_agree_with_single_thread(ops):
    rng = random.Random("threads")
    calls = []
    for kind in FAMILY_KINDS:
        for layout in ("contiguous", "odd reversed"):
            values, vector = laid_out(rng, kind, 129, layouts.strides(ELEMENT[kind][1])[layout])
            for base in ("sum", "prod"):
                calls.append((kind, kernel(ops, base, kind), vector))
    calls.append(("double", ops.mean, Vector("double", random_values(rng, "double", 65))))
    calls.append(("complex", ops.cprod, Vector("complex", random_values(rng, "complex", 65))))
    expected = [ref.bits(kind, result(kind, entry(vector.view))) for kind, entry, vector in calls]

    rounds = 30

    def work(t):
        return [[ref.bits(kind, result(kind, entry(vector.view))) for kind, entry, vector in calls]
                for _ in range(rounds)]

    for seen in run_at_once(16, work):
        assert all(round_ == expected for round_ in seen)


# The one place where FMA instructions belong: the exact error of a product in pow's
# exact path (a * b - p, one rounding), at the levels that have FMA.
EXACT_ERROR_TERMS = re.compile(r"(double )?zelkon::array_math::avx(2|512)::(power_sum_[23]|exact::power_sum(_over)?<)")


@pytest.mark.parametrize("module", ["array_math", "value_math"])
def test_no_fused_multiply_add_in_machine_code(module):
    """The compiler fuses nothing (contraction is off); the only FMA instructions are the
    explicit a * b - p of pow's exact path above the baseline."""
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump not installed")
    import importlib
    path = importlib.import_module("zelkon.ops." + module).__file__
    listing = subprocess.check_output([objdump, "-d", "-C", "--no-show-raw-insn", path], universal_newlines=True)
    fused, function = [], None
    for line in listing.splitlines():
        label = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if label:
            function = label.group(1)
            continue
        instruction = re.match(r"^\s*[0-9a-f]+:\s+(v?f(?:n)?m(?:add|sub)\w*)", line)
        if instruction and not (EXACT_ERROR_TERMS.match(function or "") and instruction.group(1).startswith("vfmsub")):
            fused.append((function, instruction.group(1)))
    assert not fused, sorted(set(fused))
