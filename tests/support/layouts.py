"""How the differential checks lay vectors out: lengths around the widths a compiler
vectorises by, and strides in bytes for an element of `size` bytes."""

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
