"""The system math library's complex functions, the element functions of cabs, csqrt,
cabs_width and cnorm. Python's own math.hypot (3.10 on) and cmath.sqrt round by
algorithms of their own, so they are no bit-exact reference."""
import ctypes
import ctypes.util

from support.bindings import Complex

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.cabs.restype, _libm.cabs.argtypes = ctypes.c_double, [Complex]
_libm.csqrt.restype, _libm.csqrt.argtypes = Complex, [Complex]


def cabs(z):
    return _libm.cabs(Complex(z.real, z.imag))


def csqrt(z):
    return _libm.csqrt(Complex(z.real, z.imag)).value()


_libm.pow.restype, _libm.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]


def pow(x, y):
    """The system library's pow, which the norms call (math.pow raises where C returns
    an infinity or NaN)."""
    return _libm.pow(x, y)
