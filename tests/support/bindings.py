"""Calls the exported entries the way a compiled caller does: bind each capsule by name,
check its signature string byte for byte, and call the address with the C types.

The signature strings here are written out independently of the C header, so a test
that binds through this table also checks what the modules register.

ctypes passes the 208-byte view record by value and releases the interpreter lock for
the length of every call, so the kernels run here exactly as under a compiled caller
that has released the lock. Each call is also checked to return with the upper halves of
the vector registers clear (upper_state).
"""
import ctypes
import struct

from support import upper_state

c_ssize_t = ctypes.c_ssize_t


class View(ctypes.Structure):
    _fields_ = [
        ("memview", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", c_ssize_t * 8),
        ("strides", c_ssize_t * 8),
        ("suboffsets", c_ssize_t * 8),
    ]


class Complex(ctypes.Structure):
    _fields_ = [("real", ctypes.c_double), ("imag", ctypes.c_double)]

    def value(self):
        return complex(self.real, self.imag)


class Tolerances(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("rtol", ctypes.c_double), ("atol", ctypes.c_double)]


class Order(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("order", ctypes.c_double)]


class Reverse(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("reverse", ctypes.c_int)]


class Pair(ctypes.Structure):
    _fields_ = [("f0", ctypes.c_ulong), ("f1", ctypes.c_ulong)]


assert ctypes.sizeof(View) == 208
assert ctypes.sizeof(Tolerances) == 24 and ctypes.sizeof(Order) == 16 and ctypes.sizeof(Reverse) == 8

VIEW = "__Pyx_memviewslice"
CPLX = "__pyx_t_double_complex"
PAIR = "__pyx_ctuple_unsigned__space_long__and_unsigned__space_long"


def _opt(module, entry):
    return "struct __pyx_opt_args_6zelkon_3ops_10%s_%s *__pyx_optional_args" % (module, entry)


# entry -> (signature string, restype, argtypes)
VALUE_MATH = [
    ("isclose", "int (double, double, %s)" % _opt("value_math", "isclose"),
     ctypes.c_int, [ctypes.c_double, ctypes.c_double, ctypes.POINTER(Tolerances)]),
    ("cisclose", "int (%s, %s, %s)" % (CPLX, CPLX, _opt("value_math", "cisclose")),
     ctypes.c_int, [Complex, Complex, ctypes.POINTER(Tolerances)]),
]

_V2I = ("int (%s, %s)" % (VIEW, VIEW), ctypes.c_int, [View, View])
_V2V = ("%s (%s)" % (VIEW, VIEW), View, [View])
_V2D = ("double (%s)" % VIEW, ctypes.c_double, [View])

# (C spelling, ctypes type) of the typed families, by digit.
FAMILY_TYPES = [
    ("int", ctypes.c_int),
    ("unsigned int", ctypes.c_uint),
    ("long", ctypes.c_long),
    ("unsigned long", ctypes.c_ulong),
    ("float", ctypes.c_float),
    ("double", ctypes.c_double),
    (CPLX, Complex),
]

ARRAY_MATH = [
    ("cequal",) + _V2I,
    ("allclose", "int (%s, %s, %s)" % (VIEW, VIEW, _opt("array_math", "allclose")),
     ctypes.c_int, [View, View, ctypes.POINTER(Tolerances)]),
    ("callclose", "int (%s, %s, %s)" % (VIEW, VIEW, _opt("array_math", "callclose")),
     ctypes.c_int, [View, View, ctypes.POINTER(Tolerances)]),
    ("sign",) + _V2V,
    ("csign",) + _V2V,
    ("fabs",) + _V2V,
    ("cabs",) + _V2V,
    ("fabs_width",) + _V2D,
    ("cabs_width",) + _V2D,
    ("sqrt",) + _V2V,
    ("csqrt",) + _V2V,
    ("norm", "double (%s, %s)" % (VIEW, _opt("array_math", "norm")),
     ctypes.c_double, [View, ctypes.POINTER(Order)]),
    ("cnorm", "double (%s, %s)" % (VIEW, _opt("array_math", "cnorm")),
     ctypes.c_double, [View, ctypes.POINTER(Order)]),
    ("permute", "%s (%s, %s)" % (VIEW, VIEW, VIEW), View, [View, View]),
    ("cprod", "%s (%s)" % (CPLX, VIEW), Complex, [View]),
    ("mean",) + _V2D,
    ("min",) + _V2D,
    ("max",) + _V2D,
    ("argmin", "unsigned long (%s)" % VIEW, ctypes.c_ulong, [View]),
    ("argmax", "unsigned long (%s)" % VIEW, ctypes.c_ulong, [View]),
    ("argminmax", "%s (%s)" % (PAIR, VIEW), Pair, [View]),
    ("sort", "void (%s)" % VIEW, None, [View]),
    ("argsort", "%s (%s, %s)" % (VIEW, VIEW, _opt("array_math", "argsort")),
     View, [View, ctypes.POINTER(Reverse)]),
]
ARRAY_MATH += [("__pyx_fuse_%dequal" % d,) + _V2I for d in range(6)]
ARRAY_MATH += [("__pyx_fuse_%d%s" % (d, base), "%s (%s)" % (spelling, VIEW), ctype, [View])
               for base in ("sum", "prod") for d, (spelling, ctype) in enumerate(FAMILY_TYPES)]

assert len(ARRAY_MATH) == 43

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]


def capsule_name(capsule):
    return _api.PyCapsule_GetName(capsule).decode()


class Entries(object):
    """Every entry of both modules, bound once: ENTRIES.sum5(view), ENTRIES['cequal']."""

    def __init__(self):
        import zelkon.ops.array_math as array_math
        import zelkon.ops.value_math as value_math
        self._functions = {}
        for module, table in ((value_math, VALUE_MATH), (array_math, ARRAY_MATH)):
            for name, signature, restype, argtypes in table:
                capsule = module.__pyx_capi__[name]
                if capsule_name(capsule) != signature:
                    raise TypeError("%s: capsule name %r, expected %r" % (name, capsule_name(capsule), signature))
                address = _api.PyCapsule_GetPointer(capsule, signature.encode())
                self._functions[name] = upper_state.checked(name, ctypes.CFUNCTYPE(restype, *argtypes)(address))

    def __getitem__(self, name):
        return self._functions[name]

    def __getattr__(self, name):
        try:
            return self._functions[name]
        except KeyError:
            raise AttributeError(name)


_entries = None


def entries():
    global _entries
    if _entries is None:
        _entries = Entries()
    return _entries


# ---- Vectors --------------------------------------------------------------------------

# struct formats and sizes of the element types
ELEMENT = {
    "int": ("i", 4), "unsigned int": ("I", 4), "long": ("q", 8), "unsigned long": ("Q", 8),
    "float": ("f", 4), "double": ("d", 8), "complex": ("dd", 16),
}
FAMILY_KINDS = ["int", "unsigned int", "long", "unsigned long", "float", "double", "complex"]


class Vector(object):
    """A view over values packed into a buffer of its own.

    stride is in bytes (any value: zero, negative, not a multiple of the item size);
    pad bytes around and between elements are filled with `fill` so that a kernel that
    reads or writes outside the view's elements is caught by checking them. The lowest
    element lies `shift` bytes (0 to 63) past a 64-byte boundary.
    """

    def __init__(self, kind, values, stride=None, fill=0xA5, shift=None):
        fmt, size = ELEMENT[kind]
        values = list(values)
        n = len(values)
        self.kind, self.size = kind, size
        stride = size if stride is None else stride
        span = abs(stride) * max(n - 1, 0) + size
        self.guard = 64
        self.buffer = ctypes.create_string_buffer(bytes([fill]) * (span + 3 * self.guard))
        base = ctypes.addressof(self.buffer) + self.guard
        if shift is not None:
            base += (shift - base) % 64
        start = base if stride >= 0 else base + abs(stride) * max(n - 1, 0)
        if stride == size and n:  # one block: packed at once
            flat = [part for v in values for part in (complex(v).real, complex(v).imag)] \
                if kind == "complex" else values
            ctypes.memmove(start, struct.pack("=%d%s" % (n * len(fmt), fmt[0]), *flat), n * size)
        elif n:  # packed into an image of the buffer, written at once
            image = bytearray(self.buffer.raw)
            offset = start - ctypes.addressof(self.buffer)
            pack = struct.Struct("=" + fmt).pack_into
            for i, v in enumerate(values):
                if kind == "complex":
                    v = complex(v)
                    pack(image, offset + i * stride, v.real, v.imag)
                else:
                    pack(image, offset + i * stride, v)
            ctypes.memmove(self.buffer, bytes(image), len(image))
        self.view = View()
        self.view.data = start if n else None
        self.view.shape[0] = n
        self.view.strides[0] = stride
        self.view.suboffsets[0] = -1
        self.start, self.stride, self.n = start, stride, n
        # `Vector(...).view` alone must not leave the record pointing into a freed buffer.
        self.view._keep = self.buffer

    def values(self):
        return [read(self.start + i * self.stride, self.kind) for i in range(self.n)]

    def raw(self):
        return self.buffer.raw


def read(address, kind):
    fmt, size = ELEMENT[kind]
    data = ctypes.string_at(address, size)
    if kind == "complex":
        re, im = struct.unpack("=dd", data)
        return complex(re, im)
    return struct.unpack("=" + fmt, data)[0]


def result_values(view, kind):
    """The elements of a returned result vector."""
    size = ELEMENT[kind][1]
    return [read(view.data + i * size, kind) for i in range(view.shape[0])]


# ---- Owners of result vectors ----------------------------------------------------------

def acquisition_count(view):
    counter = ctypes.c_void_p.from_address(view.memview + 64).value
    return ctypes.c_int.from_address(counter).value


def owner_object(view):
    """A new reference to the owner behind a returned record."""
    return ctypes.cast(view.memview, ctypes.py_object).value


def bits(x):
    return struct.pack("=d", x)


def entry_address(module, name):
    capsule = module.__pyx_capi__[name]
    return _api.PyCapsule_GetPointer(capsule, capsule_name(capsule).encode())


def call_view_entry(caller, name, *args):
    """Calls a view-returning entry of array_math through the compiled caller.

    args are View records, or an optional record / None for the last argument of
    argsort. Returns (returned View, pending exception or None).
    """
    import zelkon.ops.array_math as array_math
    kind = {"permute": "vv", "argsort": "vo"}.get(name, "v")
    out = View()
    addresses = [None if a is None else ctypes.addressof(a) for a in args]
    call = upper_state.checked(name, caller.call)
    error = call(kind, entry_address(array_math, name), ctypes.addressof(out), *addresses)
    return out, error
