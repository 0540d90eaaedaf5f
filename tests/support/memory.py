"""The memory of this process, for checks that repeated calls keep memory flat."""
import ctypes
import os


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(field, ctypes.c_size_t) for field in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_mallinfo2 = []  # glibc's, bound once: a binding per call would keep objects of its own


def c_heap_in_use():
    """The bytes of the C heap in use (glibc's mallinfo2)."""
    if not _mallinfo2:
        function = ctypes.CDLL(None).mallinfo2
        function.restype = _MallInfo2
        _mallinfo2.append(function)
    return _mallinfo2[0]().uordblks
