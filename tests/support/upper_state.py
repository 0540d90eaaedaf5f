"""Whether a kernel returned with the upper halves of the vector registers in use
(upper_state.c). Every call through bindings.entries() is checked, so that the whole suite,
run once per level, shows that no loop leaves them so.

The check needs the CPU to report the state in use (XGETBV with ECX = 1, on x86-64
machines with AVX since about 2015) and a C compiler; without either, `active` is False
and calls go unchecked.
"""
import ctypes
import hashlib
import os
import platform
import subprocess
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "upper_state.c")


def _load():
    if platform.machine() not in ("x86_64", "AMD64"):
        return None
    with open(SOURCE, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    # Built once for every interpreter of the run that has the same source.
    target = os.path.join(tempfile.gettempdir(), "zelkon-upper-state-%s-%d.so" % (digest, os.getuid()))
    if not os.path.exists(target):
        partial = "%s.%d" % (target, os.getpid())
        try:
            subprocess.check_call(["gcc", "-std=c11", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                                   SOURCE, "-o", partial])
        except (OSError, subprocess.CalledProcessError):
            return None
        os.replace(partial, target)
    library = ctypes.CDLL(target)
    if not library.upper_state_known():
        return None
    return library


_library = _load()
active = _library is not None


def clear():
    _library.clear_upper()


def in_use():
    return bool(_library.upper_in_use())


def dirty():
    _library.dirty_upper()


def checked(name, function):
    """`function`, or where the check is active, the same call that raises AssertionError
    if it returns with the upper halves in use."""
    if not active:
        return function

    def call(*args):
        _library.clear_upper()
        result = function(*args)
        if _library.upper_in_use():
            raise AssertionError("%s returned with the upper halves of the vector registers in use" % name)
        return result

    return call
