"""Models of the math library's algorithms that the kernels reproduce, and of the other
known algorithms a system library may run instead, in Python's own IEEE double arithmetic
(every operation rounded on its own, as the C code with contraction off) and in exact
rational arithmetic where an algorithm rounds once.

They find the inputs of the self-test tables in src/array_math/libm_exact.cpp: inputs on
which the other algorithms give other bits than the reproduced one, so that the self-test
at import tells them apart, and pow inputs just inside the exact paths' bounds. Run from
the tests directory to print fresh tables:

    python -m support.libm_models
"""
import decimal
import math
import random
import struct
from fractions import Fraction

DBL_MAX = 1.7976931348623157e308
DBL_MIN = 2.0 ** -1022


def bits(x):
    return struct.unpack("=Q", struct.pack("=d", x))[0]


def from_bits(u):
    return struct.unpack("=d", struct.pack("=Q", u))[0]


def isqrt(n):
    """floor(sqrt(n)) of an integer n >= 0 (math.isqrt is 3.8 on)."""
    if n == 0:
        return 0
    x = 1 << ((n.bit_length() + 1) // 2)
    while True:
        y = (x + n // x) // 2
        if y >= x:
            return x
        x = y


def rounded(value):
    """The double nearest the Fraction `value`, ties to even (CPython's integer division
    rounds correctly, subnormals included)."""
    return value.numerator / value.denominator


def fma(a, b, c):
    return rounded(Fraction(a) * Fraction(b) + Fraction(c))


def sqrt_rounded(s):
    """The double nearest sqrt(s) for a Fraction s > 0, ties to even."""
    # m = sqrt(s) / 2^e in [2^52, 2^53), or e = -1074 for a subnormal result.
    e = max((s.numerator.bit_length() - s.denominator.bit_length()) // 2 - 52, -1074)
    while True:
        scaled = s / Fraction(2) ** (2 * e)
        m = isqrt(scaled.numerator // scaled.denominator)
        if m >= 2 ** 53:
            e += 1
        elif m < 2 ** 52 and e > -1074:
            e -= 1
        else:
            break
    half = Fraction(2 * m + 1, 2) ** 2
    if scaled > half or (scaled == half and m % 2 == 1):
        m += 1
    return math.ldexp(float(m), e)


def ulp(x):
    """The gap from |x| to the next double up."""
    x = abs(x)
    return from_bits(bits(x) + 1) - x


# ---- hypot --------------------------------------------------------------------------------

def _kernel(ax, ay):
    """glibc 2.35 on, the build without FMA (Borges's corrected algorithm)."""
    h = math.sqrt(ax * ax + ay * ay)
    if h <= 2.0 * ay:
        delta = h - ay
        t1 = ax * (2.0 * delta - ax)
        t2 = (delta - 2.0 * (ax - ay)) * delta
    else:
        delta = h - ax
        t1 = 2.0 * delta * (ax - 2.0 * ay)
        t2 = (4.0 * delta - ay) * ay + delta * delta
    return h - (t1 + t2) / (2.0 * h)


def _kernel_fma(ax, ay):
    """The same library built with FMA: one fused sum under the root."""
    t1 = ay + ay
    t2 = ax - ay
    if t1 >= ax:
        return math.sqrt(fma(t1, ax, t2 * t2))
    return math.sqrt(fma(ax, ax, ay * ay))


def _scaled(x, y, kernel):
    ax, ay = abs(x), abs(y)
    if ax < ay:
        ax, ay = ay, ax
    if ax > 2.0 ** 511:
        if ay <= ax * 2.0 ** -54:
            return ax + ay
        return kernel(ax * 2.0 ** -600, ay * 2.0 ** -600) / 2.0 ** -600
    if ay < 2.0 ** -459:
        if ax >= ay / 2.0 ** -54:
            return ax + ay
        return kernel(ax / 2.0 ** -600, ay / 2.0 ** -600) * 2.0 ** -600
    if ay <= ax * 2.0 ** -54:
        return ax + ay
    return kernel(ax, ay)


def hypot(x, y):
    """The reproduced algorithm, for finite x and y."""
    return _scaled(x, y, _kernel)


def hypot_fma(x, y):
    return _scaled(x, y, _kernel_fma)


def _high(x):
    return bits(x) >> 32


def _low(x):
    return bits(x) & 0xFFFFFFFF


def _with_high(x, high):
    return from_bits((high << 32) | _low(x))


def hypot_before_2_35(x, y):
    """glibc before 2.35 on x86-64: the classic algorithm that splits the larger part at
    its high word to form x^2 + y^2 in extra precision, for finite x and y."""
    ha, hb = _high(x) & 0x7FFFFFFF, _high(y) & 0x7FFFFFFF
    a, b = (y, x) if hb > ha else (x, y)
    if hb > ha:
        ha, hb = hb, ha
    a, b = _with_high(a, ha), _with_high(b, hb)
    if ha - hb > 0x3C00000:
        return a + b
    k = 0
    if ha > 0x5F300000:
        ha -= 0x25800000
        hb -= 0x25800000
        k += 600
        a, b = _with_high(a, ha), _with_high(b, hb)
    if hb < 0x20B00000:
        if hb <= 0x000FFFFF:
            if hb == 0 and _low(b) == 0:
                return a
            t1 = from_bits(0x7FD00000 << 32)
            b *= t1
            a *= t1
            k -= 1022
            ha, hb = _high(a) & 0x7FFFFFFF, _high(b) & 0x7FFFFFFF
            if hb > ha:
                a, b, ha, hb = b, a, hb, ha
        else:
            ha += 0x25800000
            hb += 0x25800000
            k -= 600
            a, b = _with_high(a, ha), _with_high(b, hb)
    w = a - b
    if w > b:
        t1 = from_bits(ha << 32)
        t2 = a - t1
        w = math.sqrt(t1 * t1 - (b * (-b) - t2 * (a + t1)))
    else:
        a = a + a
        y1 = from_bits(hb << 32)
        y2 = b - y1
        t1 = from_bits((ha + 0x00100000) << 32)
        t2 = a - t1
        w = math.sqrt(t1 * y1 - (w * (-w) - (t1 * y2 + t2 * b)))
    if k != 0:
        return from_bits((0x3FF00000 + (k << 20)) << 32) * w
    return w


def hypot_rounded(x, y):
    """Correctly rounded."""
    if x == 0 and y == 0:
        return 0.0
    return sqrt_rounded(Fraction(x) ** 2 + Fraction(y) ** 2)


HYPOT_ALTERNATIVES = {"glibc before 2.35": hypot_before_2_35, "built with FMA": hypot_fma,
                      "correctly rounded": hypot_rounded}


# ---- csqrt --------------------------------------------------------------------------------

def _copysign(x, y):
    return math.copysign(x, y)


def csqrt(re, im, hypot_of=hypot):
    """glibc's sequence for finite re and im, on a given hypot."""
    if im == 0:
        if re < 0:
            return 0.0, _copysign(math.sqrt(-re), im)
        return abs(math.sqrt(re)), _copysign(0.0, im)
    if re == 0:
        if abs(im) >= 2 * DBL_MIN:
            r = math.sqrt(0.5 * abs(im))
        else:
            r = 0.5 * math.sqrt(2 * abs(im))
        return r, _copysign(r, im)
    scale = 0
    if abs(re) > DBL_MAX / 4:
        scale = 1
        re, im = re * 0.25, im * 0.25
    elif abs(im) > DBL_MAX / 4:
        scale = 1
        re = re * 0.25 if abs(re) >= 4 * DBL_MIN else 0.0
        im = im * 0.25
    elif abs(re) < 2 * DBL_MIN and abs(im) < 2 * DBL_MIN:
        scale = -27
        re, im = re * 2.0 ** 54, im * 2.0 ** 54
    d = hypot_of(re, im)
    if re > 0:
        r = math.sqrt(0.5 * (d + re))
        if scale == 1 and abs(im) < 1:
            s = im / r
            r = r * 2.0
            scale = 0
        else:
            s = 0.5 * (im / r)
    else:
        s = math.sqrt(0.5 * (d - re))
        if scale == 1 and abs(im) < 1:
            r = abs(im / s)
            s = s * 2.0
            scale = 0
        else:
            r = abs(0.5 * (im / s))
    if scale:
        r, s = r * 2.0 ** scale, s * 2.0 ** scale
    return r, _copysign(s, im)


def csqrt_rounded(re, im):
    """Both parts correctly rounded (computed to 400 digits)."""
    context = decimal.Context(prec=400, Emin=-999999, Emax=999999)
    x, y = decimal.Decimal(re), decimal.Decimal(im)
    modulus = context.sqrt(context.add(context.multiply(x, x), context.multiply(y, y)))
    if re >= 0:
        r = context.sqrt(context.divide(context.add(modulus, x), 2))
        s = context.divide(y, context.multiply(r, 2)) if r != 0 else decimal.Decimal(0)
        return float(r), _copysign(abs(float(s)), im)
    s = context.sqrt(context.divide(context.subtract(modulus, x), 2))
    r = context.divide(abs(y), context.multiply(s, 2))
    return float(r), _copysign(float(s), im)


CSQRT_ALTERNATIVES = {
    "on a correctly rounded hypot": lambda re, im: csqrt(re, im, hypot_rounded),
    "on hypot built with FMA": lambda re, im: csqrt(re, im, hypot_fma),
    "correctly rounded": csqrt_rounded,
}


# ---- pow of orders 2 and 3 ----------------------------------------------------------------

def _band_limit(c, extra):
    """(0.5 - E - extra) of the gap around c on the smaller side, as the lanes compute it."""
    near, far = (0.5 - 0.0131 - extra) * 2.0 ** -52, (0.5 - 0.0435 - extra) * 2.0 ** -52
    binade = from_bits(bits(c) & 0x7FF0000000000000)
    per_ulp = near if 2.0 ** -65 <= c <= 2.0 ** 65 else far
    return (per_ulp * 0.5 if c == binade else per_ulp) * binade


def square_candidate(a):
    """(candidate, proven) for pow(a, 2.0), a >= 0, as the exact path computes them."""
    if not 2.0 ** -484 <= a < 2.0 ** 512:
        return None, False
    p = a * a
    r = fma(a, a, -p)
    return p, abs(r) < _band_limit(p, 0.0)


def cube_candidate(a):
    if not 2.0 ** -322 <= a < 2.0 ** 341:
        return None, False
    p2 = a * a
    e2 = fma(a, a, -p2)
    hi = p2 * a
    lo1 = fma(p2, a, -hi)
    lo2 = e2 * a
    t = lo1 + lo2
    res = hi + t
    rr = (hi - res) + t
    return res, abs(rr) < _band_limit(res, 2.0 ** -40)


def distance_to_midpoint(a, order):
    """|a^order - c| / gap, c the candidate: 0.5 is a tie."""
    c = (square_candidate if order == 2 else cube_candidate)(a)[0]
    exact = Fraction(a) ** order
    gap = ulp(c) / 2 if (exact < c and c == from_bits(bits(c) & 0x7FF0000000000000)) else ulp(c)
    return abs(exact - Fraction(c)) / Fraction(gap)


# ---- The tables -----------------------------------------------------------------------------

def same_bits(a, b):
    """Equal bits, of two doubles or of two pairs of them."""
    if isinstance(a, tuple):
        return bits_pair(a) == bits_pair(b)
    return bits(a) == bits(b)


def differing_rows(rng, draw, model, alternative, count):
    rows = []
    while len(rows) < count:
        x, y = draw(rng)
        if not same_bits(model(x, y), alternative(x, y)):
            rows.append((x, y))
    return rows


def _near_one(rng):
    return rng.uniform(0.5, 2.0), rng.uniform(0.5, 2.0)


def _large(rng):
    return math.ldexp(rng.uniform(1.0, 2.0), 700), math.ldexp(rng.uniform(1.0, 2.0), 699)


def _small(rng):
    return math.ldexp(rng.uniform(1.0, 2.0), -700), math.ldexp(rng.uniform(1.0, 2.0), -701)


HYPOT_BOUNDARIES = [
    (2.0 ** 511, 2.0 ** 510), (from_bits(bits(2.0 ** 511) + 1), 2.0 ** 510),  # the scaling down
    (2.0 ** 511, 2.0 ** 457), (from_bits(bits(2.0 ** 511) + 1), 2.0 ** 457 * 1.5),
    (2.0 ** -458, 2.0 ** -459), (2.0 ** -458, from_bits(bits(2.0 ** -459) - 1)),  # the scaling up
    (1.0, 2.0 ** -54), (1.0, from_bits(bits(2.0 ** -54) + 1)), (1.5, 2.0 ** -54),  # the cut-off
    (2.0 ** -405, from_bits(bits(2.0 ** -459) - 1)), (2.0 ** -406, 2.0 ** -460),
    (3.0, 4.0), (1.0, 1.0), (1.0, 0.5773502691896258), (1.0, 0.5773502691896257),  # the branches
    (0.0, 0.0), (1.0, 0.0), (2.0 ** -1022, 2.0 ** -1074),
]

CSQRT_BRANCHES = [
    (4.0, 0.0), (-4.0, -0.0), (2.0, -0.0), (-0.0, 0.0), (0.0, 3.0), (0.0, -2.0 ** -1073),  # zero parts
    (3.0, 4.0), (-3.0, 4.0), (-3.0, -4.0), (1.0, 1e-300), (-1.0, 1e-300),
    (DBL_MAX, 1.0), (-DBL_MAX, 0.5), (DBL_MAX, DBL_MAX), (1e308, -3.0), (2.0 ** -1022, 1e308),  # 2^-2
    (2.0 ** -1060, 2.0 ** -1050), (-2.0 ** -1070, 2.0 ** -1023), (2.0 ** -1074, -2.0 ** -1074),  # 2^54
]


def hypot_table(seed="hypot table"):
    rng = random.Random(seed)
    rows = []
    for alternative in HYPOT_ALTERNATIVES.values():
        for draw in (_near_one, _near_one, _large, _small):
            rows += differing_rows(rng, draw, hypot, alternative, 2)
    return rows + HYPOT_BOUNDARIES


def csqrt_table(seed="csqrt table"):
    rng = random.Random(seed)
    rows = []
    for alternative in CSQRT_ALTERNATIVES.values():
        for draw in (_near_one, _negative_near_one, _large):
            rows += differing_rows(rng, draw, csqrt, alternative, 2)
    return rows + CSQRT_BRANCHES


def bits_pair(z):
    return bits(z[0]), bits(z[1])


def _negative_near_one(rng):
    return -rng.uniform(0.5, 2.0), rng.uniform(-2.0, 2.0)


def pow_table(order, seed="pow table"):
    """Inputs whose candidate is proven and lies just inside the band: 0.48 to 0.4869 of
    the gap from the candidate near 1, 0.45 to 0.4565 far from it, residuals of both signs."""
    rng = random.Random("%s %d" % (seed, order))
    candidate = square_candidate if order == 2 else cube_candidate
    rows = []
    for exponents, low, high in (((-20, 20), 0.48, 0.4869), ((440 // order, 500 // order), 0.45, 0.4565),
                                 ((-960 // order, -900 // order), 0.45, 0.4565)):
        for sign in (1, -1):
            found = 0
            while found < 3:
                a = math.ldexp(rng.uniform(1.0, 2.0), rng.randint(*exponents))
                c, proven = candidate(a)
                if not proven:
                    continue
                distance = distance_to_midpoint(a, order)
                below = Fraction(a) ** order < Fraction(c)
                if low <= distance < high and below == (sign < 0):
                    rows.append(a)
                    found += 1
    return rows


def _cxx(rows):
    if rows and isinstance(rows[0], tuple):
        return "\n".join("    {%s, %s}," % (x.hex(), y.hex()) for x, y in rows)
    return "\n".join("    %s," % x.hex() for x in rows)


if __name__ == "__main__":
    print("squares:\n" + _cxx(pow_table(2)))
    print("cubes:\n" + _cxx(pow_table(3)))
    print("hypot:\n" + _cxx(hypot_table()))
    print("csqrt:\n" + _cxx(csqrt_table()))
