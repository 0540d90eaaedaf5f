"""A stand-in zelkon.ops package whose export tables are built in Python, for the import-time
behaviour of compiled callers in a fresh interpreter (binding failures, disagreements)."""
import os
import shutil

import zelkon.ops

from . import bindings

# The module source: each table row is (entry, capsule name, address); a name of None
# stores the address itself instead of a capsule. TABLE None leaves __pyx_capi__ out.
_MODULE = '''import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_names = []  # the capsules' names must outlive them
TABLE = %r
if TABLE is not None:
    __pyx_capi__ = {}
    for _entry, _name, _address in TABLE:
        if _name is None:
            __pyx_capi__[_entry] = _address
        else:
            _names.append(_name.encode())
            __pyx_capi__[_entry] = _new(_address, _names[-1], None)
'''


def place(module_file, target):
    """Puts a built module into a stand-in package (`target`: a directory or a file name): a
    hard link where the file system allows one, else a copy. A module is some 14 MB with its
    debug information, and every suite makes a dozen such packages; none is written to."""
    target = str(target)
    if os.path.isdir(target):
        target = os.path.join(target, os.path.basename(module_file))
    try:
        os.link(module_file, target)
    except OSError:
        shutil.copy(module_file, target)


def real_tables():
    """{"value_math": [(entry, capsule name)], "array_math": [...]} of the real modules."""
    import zelkon.ops.array_math as array_math
    import zelkon.ops.value_math as value_math
    return {module.__name__.rsplit(".", 1)[1]: [(entry, bindings.capsule_name(capsule))
                                                for entry, capsule in module.__pyx_capi__.items()]
            for module in (value_math, array_math)}


def fake_address(module, index):
    return (0x10000 if module == "value_math" else 0x20000) + 16 * index


def rows(table, module):
    """Table rows with distinct fake addresses, from [(entry, capsule name)]."""
    return [(entry, name, fake_address(module, i)) for i, (entry, name) in enumerate(table)]


def write_package(directory, tables, with_tools=False):
    """zelkon/ops under `directory`, with value_math and array_math made from `tables`
    ({module: rows or None}); with_tools also copies the real __init__, __main__ and header."""
    package = os.path.join(str(directory), "zelkon", "ops")
    os.makedirs(package)
    open(os.path.join(str(directory), "zelkon", "__init__.py"), "w").close()
    real = os.path.dirname(os.path.abspath(zelkon.ops.__file__))
    if with_tools:
        shutil.copy(os.path.join(real, "__init__.py"), package)
        shutil.copy(os.path.join(real, "__main__.py"), package)
        shutil.copytree(zelkon.ops.get_include(), os.path.join(package, "include"))
    else:
        open(os.path.join(package, "__init__.py"), "w").close()
    for module, table in tables.items():
        with open(os.path.join(package, module + ".py"), "w") as f:
            f.write(_MODULE % (table,))
    return str(directory)
