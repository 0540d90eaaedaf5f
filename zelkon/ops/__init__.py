"""Numerical kernels for the compiled modules of zelkon.

The modules value_math and array_math have no Python-callable functions: compiled
callers bind their entries from ``__pyx_capi__`` (see the header under get_include()).
``python -m zelkon.ops --help`` shows the compiler flags and the pkg-config and CMake
configurations for building such a caller.
"""
import os

__version__ = "0.1.0"


def get_include():
    """The directory that holds zelkon_ops.h, for a compiled caller's include path."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "include")
