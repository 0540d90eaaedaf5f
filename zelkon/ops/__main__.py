"""python -m zelkon.ops: the export tables of the loaded modules, checked against the header.

Prints the package version and the header's interface version, every entry of
zelkon.ops.value_math and zelkon.ops.array_math with its signature string (the capsule's
name), then compares them, entry for entry and in order, with the signature strings that
the installed zelkon_ops.h gives callers, and last which of the math library's functions
the kernels reproduce exactly and the instruction-set level. Exits with 1 when any entry
disagrees or a module cannot be imported.

With an option it prints what a caller's build needs instead (see --help).
"""
import argparse
import ctypes
import importlib
import os
import re
import sys
import sysconfig

import zelkon.ops

HEADER = os.path.join(zelkon.ops.get_include(), "zelkon_ops.h")
PACKAGE_DIR = os.path.dirname(zelkon.ops.get_include())
PKGCONFIG_FILE = os.path.join(PACKAGE_DIR, "pkgconfig", "zelkon-ops.pc")
CMAKE_FILE = os.path.join(PACKAGE_DIR, "cmake", "zelkon_opsConfig.cmake")

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]

# A string literal is kept whole, so comment markers inside one are not comments.
_LEXEMES = re.compile(r'"(?:\\.|[^"\\\n])*"|/\*.*?\*/|//[^\n]*', re.S)
_CALL = re.compile(r"\bX\s*\(")


def _strip_comments(text):
    return _LEXEMES.sub(lambda m: m.group(0) if m.group(0).startswith('"') else " ", text)


def _stringize(argument):
    """#argument: the tokens with every run of white space between them made one blank."""
    return " ".join(argument.split())


def _invocations(body):
    """The argument lists of the X(...) calls in a macro body, split at top-level commas."""
    calls, position = [], 0
    while True:
        match = _CALL.search(body, position)
        if match is None:
            return calls
        depth, start, arguments = 1, match.end(), []
        i = start
        while depth:
            c = body[i]
            if c == '"':
                i = body.index('"', i + 1)  # entry names hold no escaped quotes
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == "," and depth == 1:
                arguments.append(body[start:i])
                start = i + 1
            i += 1
        arguments.append(body[start:i - 1])
        calls.append(arguments)
        position = i


def parse_header(path=HEADER):
    """[(module, entry name, signature string)] as the header's X-macro lists spell them."""
    with open(path) as f:
        text = _strip_comments(f.read().replace("\\\n", ""))
    modules = dict(re.findall(r'^\s*#\s*define\s+(ZELKON_OPS_\w+_MATH)\s+"([^"]*)"', text, re.M))
    entries = []
    for macro, body in re.findall(r"^\s*#\s*define\s+(ZELKON_OPS_\w+_MATH)_ENTRIES\(X\)(.*)$", text, re.M):
        for arguments in _invocations(body):
            if len(arguments) != 4:
                raise ValueError("%s: X(%s) does not have 4 arguments" % (macro, ",".join(arguments)))
            field, name, ret, params = arguments
            entries.append((modules[macro], name.strip().strip('"'), _stringize(ret) + " " + _stringize(params)))
    return entries


def abi_version(path=HEADER):
    """ZELKON_OPS_ABI_VERSION as the header defines it."""
    with open(path) as f:
        match = re.search(r"^\s*#\s*define\s+ZELKON_OPS_ABI_VERSION\s+(\d+)\s*$", _strip_comments(f.read()), re.M)
    if match is None:
        raise ValueError("no ZELKON_OPS_ABI_VERSION")
    return int(match.group(1))


def include_flags():
    """-I options for the header and for the running interpreter's headers, which it includes."""
    paths = sysconfig.get_paths()
    dirs = [zelkon.ops.get_include()]
    for directory in (paths["include"], paths["platinclude"]):
        if directory not in dirs:
            dirs.append(directory)
    return " ".join("-I" + directory for directory in dirs)


def capsule_name(value):
    if type(value).__name__ != "PyCapsule":
        return "(not a capsule: %s)" % type(value).__name__
    name = _get_name(value)
    return "(unnamed capsule)" if name is None else name.decode()


def export_table(module_name):
    """[(entry name, capsule name)] of a module's __pyx_capi__, in its order."""
    capi = getattr(importlib.import_module(module_name), "__pyx_capi__", None)
    if not isinstance(capi, dict):
        raise LookupError("%s has no export table (__pyx_capi__)" % module_name)
    return [(name, capsule_name(value)) for name, value in capi.items()]


def compare(module, expected, found):
    """A line for each difference between the header's and a module's [(entry, signature)]."""
    problems = []
    found_map, expected_map = dict(found), dict(expected)
    for name, signature in expected:
        if name not in found_map:
            problems.append("%s.%s: missing from the module" % (module, name))
        elif found_map[name] != signature:
            problems.append("%s.%s: header has %r, module has %r" % (module, name, signature, found_map[name]))
    for name, _ in found:
        if name not in expected_map:
            problems.append("%s.%s: exported but not in the header" % (module, name))
    if not problems and [n for n, _ in expected] != [n for n, _ in found]:
        problems.append("%s: the entries are in another order than in the header" % module)
    return problems


def _array_math_string(symbol):
    module = importlib.import_module("zelkon.ops.array_math")
    function = getattr(ctypes.CDLL(module.__file__), symbol)
    function.restype = ctypes.c_char_p
    return function().decode()


def cpu_level():
    """The instruction-set level array_math chose for this process (ZELKON_OPS_CPU may lower it)."""
    return _array_math_string("zelkon_ops_cpu_level")


def libm_paths():
    """Which of the math library's functions the kernels reproduce exactly in this process
    ("exact": the self-test at import agreed with the library) and which they call
    ("called"), e.g. "pow exact, hypot exact, csqrt exact"; ZELKON_OPS_LIBM=call calls all."""
    return _array_math_string("zelkon_ops_libm_paths")


def check_tables():
    try:
        header = parse_header()
        interface = abi_version()
    except (OSError, ValueError, KeyError, IndexError) as error:
        print("cannot read the header %s: %s" % (HEADER, error))
        return 1
    print("zelkon-ops %s, header interface version %d (ZELKON_OPS_ABI_VERSION)" % (zelkon.ops.__version__, interface))
    module_names = []
    for module, _, _ in header:
        if module not in module_names:
            module_names.append(module)

    problems = []
    for module in module_names:
        expected = [(name, signature) for m, name, signature in header if m == module]
        try:
            found = export_table(module)
        except Exception as error:  # a module that fails to import is one more disagreement
            problems.append("%s: %s: %s" % (module, type(error).__name__, error))
            continue
        print("%s: %d entries" % (module, len(found)))
        width = max([len(name) for name, _ in found] or [0])
        for name, signature in found:
            print("  %-*s  %s" % (width, name, signature))
        problems += compare(module, expected, found)

    print()
    if problems:
        print("header %s disagrees with the modules:" % HEADER)
        for problem in problems:
            print("  " + problem)
        return 1
    print("header %s agrees with the modules on all %d entries" % (HEADER, len(header)))
    print("math library: %s" % libm_paths())
    print("instruction-set level: %s" % cpu_level())
    return 0


def installed_directory(path, what):
    """The directory of an installed caller configuration; a source tree has none."""
    if not os.path.isfile(path):
        sys.stderr.write("%s: no %s here (it is written when the package is built and installed)\n"
                         % (os.path.dirname(path), what))
        return 1
    print(os.path.dirname(path))
    return 0


def parser():
    arguments = argparse.ArgumentParser(
        prog="python -m zelkon.ops",
        description="Without an option: shows the package version and the header's interface version, "
                    "lists the export tables of zelkon.ops.value_math and zelkon.ops.array_math, checks "
                    "them against the installed header zelkon_ops.h and shows which math-library functions "
                    "the kernels reproduce exactly and the instruction-set level they run at. "
                    "With an option: prints what a compiled caller's build needs.",
    )
    choice = arguments.add_mutually_exclusive_group()
    choice.add_argument("--includes", action="store_true",
                        help="compiler flags for zelkon_ops.h: -I options for its directory and the interpreter's")
    choice.add_argument("--cflags", action="store_true", help="the same as --includes")
    choice.add_argument("--pkgconfigdir", action="store_true",
                        help="directory of the installed zelkon-ops.pc, for PKG_CONFIG_PATH")
    choice.add_argument("--cmakedir", action="store_true",
                        help="directory of the installed CMake package configuration, for zelkon_ops_DIR "
                             "(find_package(zelkon_ops CONFIG) gives the target zelkon_ops::headers)")
    choice.add_argument("--version", action="store_true", help="the package version")
    return arguments


def main(argv=None):
    options = parser().parse_args(argv)
    if options.includes or options.cflags:
        print(include_flags())
        return 0
    if options.pkgconfigdir:
        return installed_directory(PKGCONFIG_FILE, "zelkon-ops.pc")
    if options.cmakedir:
        return installed_directory(CMAKE_FILE, "zelkon_opsConfig.cmake")
    if options.version:
        print(zelkon.ops.__version__)
        return 0
    return check_tables()


if __name__ == "__main__":
    sys.exit(main())
