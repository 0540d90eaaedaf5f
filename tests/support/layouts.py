"""How the differential checks lay vectors out: lengths around the widths a compiler
vectorises by, and strides in bytes for an element of `size` bytes."""
from .bindings import ELEMENT, Vector

LENGTHS = list(range(41)) + [63, 64, 65, 127, 128, 129]


def strides(size):
    return {
        "contiguous": size,
        "every second": 2 * size,
        "every third": 3 * size,
        "reversed": -size,
        "zero stride": 0,
        "odd stride": size + 1,  # elements not aligned to their size
        "odd reversed": -(2 * size + 3),
    }


NAMES = list(strides(8))

# Lengths around every block the vector loops of each level take: vectors of 16, 32 and
# 64 bytes hold 2 to 16 elements, and a loop works on up to 16 vectors at a time (the
# scan for extremes: two sets of eight), so the blocks are 8 to 128 elements long. Every
# length to 140, then each side of the larger blocks and their multiples, and a long
# vector with a remainder.
VECTOR_LENGTHS = (list(range(141)) + [w + d for w in (192, 256, 384, 512, 1024) for d in (-1, 0, 1)]
                  + [4099])

# Where a unit-stride view starts, in bytes past a 64-byte boundary: aligned, one and
# three elements of 8 bytes on (off the alignment of 16-, 32- and 64-byte vectors), and
# an odd address.
SHIFTS = {"aligned": 0, "8 bytes on": 8, "24 bytes on": 24, "odd address": 3}

# Beside the strides: a unit-stride view at an odd address, off its elements' alignment.
MISALIGNED = "contiguous misaligned"


def vector(kind, values, layout):
    """A Vector of `values` laid out as `layout`: a name of strides(), or MISALIGNED."""
    if layout == MISALIGNED:
        return Vector(kind, values, shift=SHIFTS["odd address"])
    return Vector(kind, values, stride=strides(ELEMENT[kind][1])[layout])


# The strides in bytes at which views of elements of `size` bytes take each path of the
# vector loops: 1 to 4 elements backwards and 2 to 4 forwards are read as whole vectors
# whose lanes are picked by shuffles; every other stride element by element into the
# lanes (zero, 5, 8, 16 and a large odd number of elements, and strides that are not a
# multiple of the size, whose elements lie off their alignment).
def view_strides(size):
    table = {"%+d elements" % k: k * size for k in (1, -1, 2, -2, 3, -3, 4, -4, 5, 8, -8, 16, 101)}
    table.update({"zero": 0, "size + 1 bytes": size + 1, "-(2 size + 3) bytes": -(2 * size + 3),
                  "3 size / 2 bytes": 3 * size // 2})
    return table
