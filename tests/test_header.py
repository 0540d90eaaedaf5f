"""The installed header against the modules: its signature strings as the compiler spells
them, binding the whole table through it and its failures, and python -m zelkon.ops.

The probe is built from the installed header as C11 and as C++17, warning-free under
-Wall -Wextra -pedantic -Werror, and every check runs against both builds."""
import ctypes
import os
import re
import shutil
import struct

import pytest

import zelkon.ops.__main__ as tool
from support import bindings, fakes, fresh
from support.build import build_extension

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_header.c")
MODULES = ("value_math", "array_math")


@pytest.fixture(scope="module", params=["c11", "c++17"])
def probe(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp("probe")
    if request.param == "c11":
        return build_extension(PROBE, "_zelkon_header_probe_c", directory, ["-pedantic"])
    source = os.path.join(str(directory), "test_header.cpp")
    shutil.copy(PROBE, source)
    return build_extension(source, "_zelkon_header_probe_cpp", directory, ["-pedantic"])


@pytest.fixture(scope="module")
def tables():
    return fakes.real_tables()


# ---- The header's strings and the modules' capsules ----------------------------------

def test_header_strings_are_the_capsule_names_entry_for_entry(probe, tables):
    exported = [("zelkon.ops." + module, entry, name) for module in MODULES for entry, name in tables[module]]
    assert probe.entries() == exported
    assert [len(tables[module]) for module in MODULES] == [2, 43]


def test_tool_reads_the_header_as_the_compiler_does(probe):
    assert tool.parse_header() == probe.entries()


def test_import_binds_every_field_to_its_own_entry(probe):
    import zelkon.ops.array_math as array_math
    import zelkon.ops.value_math as value_math
    expected = {entry: bindings.entry_address(module, entry)
                for module in (value_math, array_math) for entry in module.__pyx_capi__}
    assert probe.bind() == expected


def test_view_of_makes_an_ownerless_input_view(probe):
    block = ctypes.create_string_buffer(64)
    address = ctypes.addressof(block) + 56
    record = probe.view_of(address, 5, -8)
    assert len(record) == 208
    fields = struct.unpack("PP8q8q8q", record)
    zeros = (0,) * 7
    assert fields == (id(None), address, 5) + zeros + (-8,) + zeros + (-1,) + zeros


# ---- Binding failures, in a fresh interpreter over a stand-in package ------------------

def drop(*entries):
    return lambda table: [row for row in table if row[0] not in entries]


def rename(entry, name):
    return lambda table: [(e, name if e == entry else n) for e, n in table]


NORM = "double (__Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_norm *__pyx_optional_args)"
CNORM = "double (__Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_cnorm *__pyx_optional_args)"
ISCLOSE = ("int (double, double, struct __pyx_opt_args_6zelkon_3ops_10value_math_isclose "
           "*__pyx_optional_args)")


def wrong(module, entry, expected, got):
    return "C function zelkon.ops.%s.%s has wrong signature (expected %s, got %s)" % (module, entry, expected, got)


BINDING_FAILURES = {
    "missing scalar entry": (
        "value_math", drop("isclose"),
        "ImportError", "zelkon.ops.value_math does not export expected C function isclose"),
    "missing last entry": (
        "array_math", drop("__pyx_fuse_6prod"),
        "ImportError", "zelkon.ops.array_math does not export expected C function __pyx_fuse_6prod"),
    "first failing entry is reported": (
        "array_math", drop("argsort", "sign"),
        "ImportError", "zelkon.ops.array_math does not export expected C function sign"),
    "shorter signature": (
        "value_math", rename("isclose", "int (double, double)"),
        "TypeError", wrong("value_math", "isclose", ISCLOSE, "int (double, double)")),
    "one blank missing": (
        "array_math", rename("cequal", "int (__Pyx_memviewslice,__Pyx_memviewslice)"),
        "TypeError", wrong("array_math", "cequal", "int (__Pyx_memviewslice, __Pyx_memviewslice)",
                           "int (__Pyx_memviewslice,__Pyx_memviewslice)")),
    "another entry's record": (
        "array_math", rename("cnorm", NORM),
        "TypeError", wrong("array_math", "cnorm", CNORM, NORM)),
    "long name shown to 500 bytes": (
        "array_math", rename("sort", "void (" + "x" * 600 + ")"),
        "TypeError", wrong("array_math", "sort", "void (__Pyx_memviewslice)", "void (" + "x" * 494)),
    "not a capsule": (
        "array_math", rename("sort", None),
        "TypeError", wrong("array_math", "sort", "void (__Pyx_memviewslice)", "(not a capsule)")),
    "no export table": (
        "array_math", lambda table: None,
        "AttributeError", None),
}

BIND_IN_FRESH_INTERPRETER = r'''
import importlib.util
spec = importlib.util.spec_from_file_location(%r, %r)
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
try:
    probe.bind()
except Exception as error:
    print(type(error).__name__)
    print(error)
else:
    print("bound")
'''


def stand_in(directory, tables, module, change, with_tools=False):
    rows = {m: fakes.rows(tables[m], m) for m in MODULES}
    changed = change(tables[module])
    rows[module] = None if changed is None else fakes.rows(changed, module)
    return fakes.write_package(directory, rows, with_tools)


@pytest.mark.parametrize("case", sorted(BINDING_FAILURES))
def test_binding_fails_with_the_exact_error(case, probe, tables, tmp_path):
    module, change, error_type, message = BINDING_FAILURES[case]
    path = stand_in(tmp_path, tables, module, change)
    status, out, err = fresh.run(BIND_IN_FRESH_INTERPRETER % (probe.__name__, probe.__file__), path=path)
    assert status == 0, err
    kind, _, text = out.rstrip("\n").partition("\n")
    assert kind == error_type
    if message is None:
        assert "__pyx_capi__" in text
    else:
        assert text == message


def test_binding_succeeds_over_complete_stand_ins(probe, tables, tmp_path):
    path = stand_in(tmp_path, tables, "array_math", lambda table: table)
    status, out, err = fresh.run(BIND_IN_FRESH_INTERPRETER % (probe.__name__, probe.__file__), path=path)
    assert (status, out) == (0, "bound\n"), err


# ---- python -m zelkon.ops ------------------------------------------------------------

def listing(out):
    """{module: [(entry, signature)]} from the tool's output."""
    tables, current = {}, None
    for line in out.splitlines():
        section = re.match(r"(zelkon\.ops\.\w+): \d+ entries$", line)
        if section:
            current = tables.setdefault(section.group(1), [])
        elif line.startswith("  ") and current is not None:
            entry, signature = line.split(None, 1)
            current.append((entry, signature))
        else:
            current = None
    return tables


def test_tool_lists_both_tables_and_agrees(tables):
    status, out, err = fresh.run(["-m", "zelkon.ops"])
    assert status == 0, out + err
    assert listing(out) == {"zelkon.ops." + m: tables[m] for m in MODULES}
    assert out.splitlines()[-3].endswith("agrees with the modules on all 45 entries")
    assert re.match(r"math library: pow (exact|called), hypot (exact|called), csqrt (exact|called)( \(.+\))?$",
                    out.splitlines()[-2])
    assert re.match(r"instruction-set level: (scalar|baseline|avx2|avx512)$", out.splitlines()[-1])


DISAGREEMENTS = {
    "wrong capsule name": (
        "array_math", rename("norm", "double (__Pyx_memviewslice)"),
        "zelkon.ops.array_math.norm: header has %r, module has 'double (__Pyx_memviewslice)'" % NORM),
    "missing entry": (
        "array_math", drop("sort"),
        "zelkon.ops.array_math.sort: missing from the module"),
    "extra entry": (
        "array_math", lambda table: table + [("sum", "double (__Pyx_memviewslice)")],
        "zelkon.ops.array_math.sum: exported but not in the header"),
    "other order": (
        "value_math", lambda table: table[::-1],
        "zelkon.ops.value_math: the entries are in another order than in the header"),
    "no export table": (
        "value_math", lambda table: None,
        "zelkon.ops.value_math: LookupError: zelkon.ops.value_math has no export table (__pyx_capi__)"),
}


@pytest.mark.parametrize("case", sorted(DISAGREEMENTS))
def test_tool_fails_on_disagreement(case, tables, tmp_path):
    module, change, problem = DISAGREEMENTS[case]
    path = stand_in(tmp_path, tables, module, change, with_tools=True)
    status, out, err = fresh.run(["-m", "zelkon.ops"], path=path)
    assert status == 1, out + err
    report = out.split("disagrees with the modules:\n", 1)[1]
    assert "  " + problem in report.splitlines()
