"""Memory that faults when touched, for showing which bytes a kernel reads.

A `Guarded` region is one readable page between two pages mapped without access. Views
and records are placed flush against a guard, so that a read of one byte too many ends
the process with SIGSEGV. Use it only in a fresh subprocess (`run`).
"""
import ctypes
import mmap
import struct

from . import bindings, fresh

PAGE = mmap.PAGESIZE

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.mprotect.restype = ctypes.c_int
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.munmap.restype = ctypes.c_int
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


class Guarded(object):
    """Readable bytes [low, high), `pages` pages of them; the page below low and the page
    from high are not."""

    def __init__(self, pages=1):
        base = _libc.mmap(None, (pages + 2) * PAGE, mmap.PROT_READ | mmap.PROT_WRITE,
                          mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        if base is None or base == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap")
        for page in (base, base + (pages + 1) * PAGE):
            if _libc.mprotect(page, PAGE, 0) != 0:
                raise OSError(ctypes.get_errno(), "mprotect")
        self.low, self.high = base + PAGE, base + (pages + 1) * PAGE
        self._mapping = (base, (pages + 2) * PAGE)

    def __del__(self):
        _libc.munmap(*self._mapping)

    def view(self, kind, address, values, stride, n=None):
        """A view of n elements from `address` by `stride`; only the first len(values)
        elements are written (the others may lie in a guard page)."""
        size = bindings.ELEMENT[kind][1]
        for i, v in enumerate(values):
            if kind == "complex":
                data = struct.pack("=dd", complex(v).real, complex(v).imag)
            else:
                data = struct.pack("=" + bindings.ELEMENT[kind][0], v)
            ctypes.memmove(address + i * stride, data, size)
        return raw_view(address, len(values) if n is None else n, stride)

    def record(self, address, fields):
        """A tolerance record at `address` holding only the leading `fields` (count, rtol,
        atol): the rest may lie in a guard page."""
        layout = (("=i", 0), ("=d", 8), ("=d", 16))
        for value, (fmt, offset) in zip(fields, layout):
            ctypes.memmove(address + offset, struct.pack(fmt, value), struct.calcsize(fmt))
        return ctypes.cast(address, ctypes.POINTER(bindings.Tolerances))


def raw_view(address, n, stride):
    view = bindings.View()
    view.data = address
    view.shape[0] = n
    view.strides[0] = stride
    view.suboffsets[0] = -1
    return view


# What a body run by `run` sees.
_PRELUDE = """\
from support import bindings, guard
from support.reference import INF, NAN
ops = bindings.entries()
g = guard.Guarded()
"""


def run(body):
    """Runs `body` after the prelude above in a fresh interpreter; returns the Finished
    run. The body sees `ops`, `g` (a Guarded region), `guard`, `bindings`, INF and NAN."""
    return fresh.run(_PRELUDE + body)
