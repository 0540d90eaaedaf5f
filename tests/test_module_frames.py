"""Module initialisation: the export tables, the namespaces, the create and exec steps,
binding value_math's entries into array_math, the single-interpreter check and the
version check.

Anything that depends on a module being imported for the first time runs in a fresh
interpreter (sys.executable unless said otherwise), and its stderr is checked there.
"""
import builtins
import ctypes
import json
import os
import re
import subprocess
import sys

import pytest

import zelkon.ops.array_math as array_math
import zelkon.ops.value_math as value_math
from support import bindings, fakes, fresh

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(TESTS_DIR)

MODULES = {"value_math": value_math, "array_math": array_math}
TABLES = {"value_math": bindings.VALUE_MATH, "array_math": bindings.ARRAY_MATH}
SIGNATURE = {name: signature for name, signature, _, _ in bindings.VALUE_MATH + bindings.ARRAY_MATH}
ISCLOSE, CISCLOSE = SIGNATURE["isclose"], SIGNATURE["cisclose"]


# An interpreter other than this one runs isolated: it must not see this one's PYTHONPATH.
ISOLATED = ["-I"]


# ---- Export tables and namespaces ------------------------------------------------------

# A handle of our own, so that these prototypes cannot clash with another module's.
python_api = ctypes.PyDLL(None)
capsule_is_valid = python_api.PyCapsule_IsValid
capsule_is_valid.restype = ctypes.c_int
capsule_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_export_table_holds_exactly_the_entries_in_registration_order(name):
    table = MODULES[name].__pyx_capi__
    expected = TABLES[name]
    assert type(table) is dict
    assert list(table) == [entry for entry, _, _, _ in expected]
    for entry, signature, _, _ in expected:
        capsule = table[entry]
        assert type(capsule).__name__ == "PyCapsule", entry
        assert bindings.capsule_name(capsule) == signature, entry
        assert capsule_is_valid(capsule, signature.encode()) == 1, entry


# Names that a Python-level import machinery sets, plus the module's own three.
NAMESPACE = ["__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
             "__pyx_capi__", "__spec__", "__test__"]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_namespace_has_no_docstring_and_nothing_callable(name):
    module = MODULES[name]
    assert module.__doc__ is None
    assert sorted(dir(module)) == NAMESPACE
    assert [key for key, value in vars(module).items() if callable(value)] == []
    assert module.__test__ == {} and type(module.__test__) is dict
    assert module.__builtins__ is builtins
    assert module.__package__ == "zelkon.ops"
    unexported = {"equal", "sum", "prod", "factorial", "binomial_coef"}
    assert not unexported & set(module.__pyx_capi__)
    assert not unexported & set(dir(module))


def test_importing_array_math_first_registers_value_math():
    result = fresh.run("""
        import json, sys
        before = "zelkon.ops.value_math" in sys.modules
        import zelkon.ops.array_math
        value_math = sys.modules.get("zelkon.ops.value_math")
        print(json.dumps([before, value_math is not None and list(value_math.__pyx_capi__)]))
    """).json()
    assert result == [False, ["isclose", "cisclose"]]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_reimport_and_reload_give_back_the_same_module_and_table(name):
    status, out, err = fresh.run("""
        import importlib, sys
        full_name = "zelkon.ops.%s"
        module = importlib.import_module(full_name)
        table, items, tests = module.__pyx_capi__, list(module.__pyx_capi__.items()), module.__test__
        names = sorted(dir(module))

        def unchanged(again):
            assert again is module
            assert sys.modules[full_name] is module
            assert again.__pyx_capi__ is table and list(table.items()) == items
            assert again.__test__ is tests and tests == {}
            assert sorted(dir(again)) == names

        del sys.modules[full_name]
        unchanged(importlib.import_module(full_name))
        unchanged(importlib.reload(module))
        print("ok")
    """ % name)
    assert (status, out, err) == (0, "ok\n", "")


# ---- Create and exec steps, driven directly ----------------------------------------------

# The create step copies loader, origin, parent and (unless None) submodule_search_locations
# of whatever module spec object it gets; a missing attribute is skipped, other errors pass.
CREATE_SCRIPT = """
    import _imp, importlib.util, json, types
    spec = importlib.util.find_spec("zelkon.ops.%s")
    result = {}
    module = spec.loader.create_module(spec)
    result["found spec"] = [module.__name__, module.__loader__ is spec.loader, module.__file__ == spec.origin,
                      module.__package__, hasattr(module, "__path__"), module.__spec__]
    bare = types.SimpleNamespace(name=spec.name, origin=spec.origin, parent=None,
                                 submodule_search_locations=["somewhere"])
    module = _imp.create_dynamic(bare)
    result["bare namespace"] = [module.__name__, module.__loader__, module.__package__, module.__path__]

    class Failing(object):
        name, origin = spec.name, spec.origin

        @property
        def parent(self):
            raise ValueError("no parent today")
    try:
        _imp.create_dynamic(Failing())
    except ValueError as error:
        result["failing parent"] = str(error)
    print(json.dumps(result))
"""


@pytest.mark.parametrize("name", sorted(MODULES))
def test_create_step_fills_the_new_module_from_its_module_spec(name):
    full_name = "zelkon.ops." + name
    assert fresh.run(CREATE_SCRIPT % name).json() == {
        "found spec": [full_name, True, True, "zelkon.ops", False, None],
        "bare namespace": [full_name, None, None, ["somewhere"]],
        "failing parent": "no parent today",
    }


@pytest.mark.parametrize("registered", [False, True], ids=["absent", "present"])
@pytest.mark.parametrize("name", sorted(MODULES))
def test_exec_step_registers_the_module_only_under_an_absent_name(name, registered):
    result = fresh.run("""
        import _imp, importlib.util, json, sys
        full_name = "zelkon.ops.%s"
        spec = importlib.util.find_spec(full_name)
        module = spec.loader.create_module(spec)
        sentinel = object()
        if %r:
            sys.modules[full_name] = sentinel
        _imp.exec_dynamic(module)
        found = sys.modules.get(full_name)
        print(json.dumps(["sentinel" if found is sentinel else found is module, len(module.__pyx_capi__)]))
    """ % (name, registered)).json()
    assert result == ["sentinel" if registered else True, len(TABLES[name])]


exec_def = python_api.PyModule_ExecDef
exec_def.restype = ctypes.c_int
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
get_def = python_api.PyModule_GetDef
get_def.restype = ctypes.c_void_p
get_def.argtypes = [ctypes.py_object]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_exec_step_runs_once_per_process(name):
    module = MODULES[name]
    definition = get_def(module)
    items = list(module.__pyx_capi__.items())
    # On the module it initialised: nothing happens.
    assert exec_def(module, definition) == 0
    assert list(module.__pyx_capi__.items()) == items
    # On any other module object: refused.
    stranger = type(module)("zelkon.ops." + name)
    with pytest.raises(RuntimeError) as raised:
        exec_def(stranger, definition)
    assert str(raised.value) == (
        "Module '%s' has already been imported. Re-initialisation is not supported." % name)
    assert not hasattr(stranger, "__pyx_capi__")


@pytest.mark.parametrize("name", sorted(MODULES))
def test_failed_exec_step_clears_the_module_object(name):
    # An existing __pyx_capi__ that is not a dictionary fails the first export, after
    # the module has been taken over; the next import starts again from scratch.
    result = fresh.run("""
        import _imp, importlib, importlib.util, json, sys, traceback
        full_name = "zelkon.ops.%s"
        spec = importlib.util.find_spec(full_name)
        broken = spec.loader.create_module(spec)
        broken.__pyx_capi__ = 5
        try:
            _imp.exec_dynamic(broken)
            functions = None
        except Exception as error:
            functions = [entry[2] for entry in traceback.extract_tb(error.__traceback__)]
        sys.modules.pop(full_name, None)
        module = importlib.import_module(full_name)
        print(json.dumps([functions, module is broken, list(module.__pyx_capi__), module.__test__]))
    """ % name).json()
    functions, same, table, tests = result
    assert functions is not None and "init zelkon.ops." + name in functions
    assert not same
    assert table == [entry for entry, _, _, _ in TABLES[name]]
    assert tests == {}


# ---- Binding value_math's entries into array_math -----------------------------------------

# A stand-in zelkon.ops.value_math next to a copy of the real array_math: its table is
# whatever the case puts there, made of capsules built here.
FAKE_VALUE_MATH = """
import ctypes

_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_target = ctypes.c_int(0)
_names = []  # a capsule keeps only a pointer to its name
ISCLOSE = %r
CISCLOSE = %r


def capsule(name, address=None):
    if name is not None:
        name = name.encode()
        _names.append(name)
    return _new(address or ctypes.addressof(_target), name, None)


%s
"""

BINDING_FAILURES = {
    # case: (table source, exception type, message; a trailing "..." matches any rest)
    "isclose has another signature": (
        '__pyx_capi__ = {"isclose": capsule("int (double, double)"), "cisclose": capsule(CISCLOSE)}',
        "TypeError",
        "C function zelkon.ops.value_math.isclose has wrong signature (expected %s, got int (double, double))"
        % ISCLOSE),
    "isclose's signature with a trailing blank": (
        '__pyx_capi__ = {"isclose": capsule(ISCLOSE + " "), "cisclose": capsule(CISCLOSE)}',
        "TypeError",
        "C function zelkon.ops.value_math.isclose has wrong signature (expected %s, got %s )"
        % (ISCLOSE, ISCLOSE)),
    "cisclose has isclose's signature": (
        '__pyx_capi__ = {"isclose": capsule(ISCLOSE), "cisclose": capsule(ISCLOSE)}',
        "TypeError",
        "C function zelkon.ops.value_math.cisclose has wrong signature (expected %s, got %s)"
        % (CISCLOSE, ISCLOSE)),
    "no cisclose": (
        '__pyx_capi__ = {"isclose": capsule(ISCLOSE)}',
        "ImportError",
        "zelkon.ops.value_math does not export expected C function cisclose"),
    "isclose is not a capsule": (
        '__pyx_capi__ = {"isclose": 1.0, "cisclose": capsule(CISCLOSE)}',
        "TypeError",
        "C function zelkon.ops.value_math.isclose has wrong signature (expected %s, got ..." % ISCLOSE),
    "isclose is an unnamed capsule": (
        '__pyx_capi__ = {"isclose": capsule(None), "cisclose": capsule(CISCLOSE)}',
        "TypeError",
        "C function zelkon.ops.value_math.isclose has wrong signature (expected %s, got ..." % ISCLOSE),
    "no table at all": (
        "", "AttributeError", "...__pyx_capi__..."),
}

# Imports array_math over the stand-in, then fixes the stand-in's table with capsules
# whose addresses are Python callbacks and imports again: the second exec step must bind
# exactly those addresses, which allclose and callclose then call.
BINDING_SCRIPT = """
    import ctypes, json, sys, traceback
    from support import bindings
    result = {}
    try:
        import zelkon.ops.array_math
    except Exception as error:
        result["error"] = [type(error).__name__, str(error),
                           [entry[2] for entry in traceback.extract_tb(error.__traceback__)]]
    result["registered"] = "zelkon.ops.array_math" in sys.modules

    import zelkon.ops.value_math as fake
    calls = []

    def isclose(a, b, record):
        calls.append(["isclose", a, b, record.contents.n, record.contents.rtol, record.contents.atol])
        return 1

    def cisclose(a, b, record):
        calls.append(["cisclose", a.real, a.imag, b.real, b.imag, record.contents.n])
        return 1

    record = ctypes.POINTER(bindings.Tolerances)
    callbacks = [ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_double, ctypes.c_double, record)(isclose),
                 ctypes.CFUNCTYPE(ctypes.c_int, bindings.Complex, bindings.Complex, record)(cisclose)]
    fake.__pyx_capi__ = {
        "isclose": fake.capsule(fake.ISCLOSE, ctypes.cast(callbacks[0], ctypes.c_void_p).value),
        "cisclose": fake.capsule(fake.CISCLOSE, ctypes.cast(callbacks[1], ctypes.c_void_p).value),
    }
    import zelkon.ops.array_math as array_math
    ops = bindings.entries()
    tolerances = ctypes.pointer(bindings.Tolerances(2, 0.5, 0.25))
    vectors = [bindings.Vector("double", [1.0, 2.0]), bindings.Vector("double", [3.0, 4.0]),
               bindings.Vector("complex", [1 + 2j]), bindings.Vector("complex", [3 + 4j])]
    result["allclose"] = ops.allclose(vectors[0].view, vectors[1].view, tolerances)
    result["callclose"] = ops.callclose(vectors[2].view, vectors[3].view, tolerances)
    result["calls"] = calls
    print(json.dumps(result))
"""


@pytest.fixture
def fake_value_math(tmp_path):
    """Writes the stand-in package; returns (its sys.path entry, writer of the table)."""
    ops_dir = tmp_path / "zelkon" / "ops"
    ops_dir.mkdir(parents=True)
    (tmp_path / "zelkon" / "__init__.py").write_text(u"")
    (ops_dir / "__init__.py").write_text(u"")
    fakes.place(array_math.__file__, ops_dir)

    def write(table_source):
        (ops_dir / "value_math.py").write_text(
            u"" + FAKE_VALUE_MATH % (ISCLOSE, CISCLOSE, table_source))
    return str(tmp_path), write


def assert_message(actual, expected):
    if expected.startswith("..."):
        assert expected.strip(".") in actual
    elif expected.endswith("..."):
        assert actual.startswith(expected[:-3])
    else:
        assert actual == expected


@pytest.mark.parametrize("case", sorted(BINDING_FAILURES))
def test_binding_failure_fails_the_import_of_array_math(case, fake_value_math):
    table_source, error_type, message = BINDING_FAILURES[case]
    path, write = fake_value_math
    write(table_source)
    result = fresh.run(BINDING_SCRIPT, path=path).json()

    kind, text, functions = result["error"]
    assert kind == error_type
    assert_message(text, message)
    assert "init zelkon.ops.array_math" in functions
    assert result["registered"] is False
    # The retry bound the new capsules' addresses and passes them a record of count 2.
    assert result["allclose"] == 1 and result["callclose"] == 1
    assert result["calls"] == [["isclose", 1.0, 3.0, 2, 0.5, 0.25], ["isclose", 2.0, 4.0, 2, 0.5, 0.25],
                               ["cisclose", 1.0, 2.0, 3.0, 4.0, 2]]


# ---- One interpreter per process -------------------------------------------------------

INTERPRETER_CHANGE = ("ImportError: Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")

SUBINTERPRETER_CASES = {
    # case: (main before, code in the subinterpreter, main after, result in the subinterpreter)
    "value_math in a second interpreter": (
        "import zelkon.ops.value_math, zelkon.ops.array_math", "import zelkon.ops.value_math", "", -1),
    "array_math in a second interpreter": (
        "import zelkon.ops.value_math, zelkon.ops.array_math", "import zelkon.ops.array_math", "", -1),
    "main interpreter after a subinterpreter": (
        "", "import zelkon.ops.value_math", "import zelkon.ops.value_math", 0),
}


@pytest.mark.parametrize("case", sorted(SUBINTERPRETER_CASES))
def test_modules_load_into_one_interpreter_per_process(case):
    before, inside, after, expected = SUBINTERPRETER_CASES[case]
    status, out, err = fresh.run("""
        import sys
        try:
            from _testcapi import run_in_subinterp
        except ImportError:
            print("no subinterpreters")
            sys.exit(0)
        %s
        sys.stderr.flush()
        print(run_in_subinterp(%r))
        sys.stdout.flush()
        %s
    """ % (before, inside, after))
    if out == "no subinterpreters\n":
        pytest.skip("this interpreter has no _testcapi.run_in_subinterp")
    assert out.splitlines()[0] == str(expected)
    assert INTERPRETER_CHANGE in err.splitlines()
    # Only a failing import in the main interpreter ends this one with an error.
    assert (status != 0) == bool(after)


# ---- Version check ------------------------------------------------------------------------

def _version_key(version):
    return [int(part) for part in version.split(".")]


def find_python(minor):
    """An interpreter of version `minor` ("3.7"): $PYTHON37, this one, or pyenv's newest."""
    configured = os.environ.get("PYTHON" + minor.replace(".", ""))
    if configured:
        return configured
    if "%d.%d" % sys.version_info[:2] == minor:
        return sys.executable
    try:
        versions = subprocess.check_output(["pyenv", "versions", "--bare"], universal_newlines=True,
                                           stderr=subprocess.DEVNULL).split()
    except (OSError, subprocess.CalledProcessError):
        return None
    versions = [v for v in versions if re.match(r"^%s(\.\d+)?$" % re.escape(minor), v)]
    if not versions:
        return None
    prefix = subprocess.check_output(["pyenv", "prefix", max(versions, key=_version_key)],
                                     universal_newlines=True).strip()
    python = os.path.join(prefix, "bin", "python" + minor)
    return python if os.path.exists(python) else None


def built_module(directory, name, version):
    """The path of the one build of module `name` for CPython `version` ("36") in `directory`."""
    found = [f for f in os.listdir(directory) if f.startswith("%s.cpython-%s" % (name, version)) and f.endswith(".so")]
    assert len(found) == 1, (directory, found)
    return os.path.join(directory, found[0])


@pytest.fixture(scope="session")
def python36_build(tmp_path_factory):
    """(3.6 interpreter, {module: path of its 3.6 build}): the modules under test when
    running on 3.6, else those in $ZELKON_TEST_OPS36 (scripts/test's 3.6 installation),
    else built once per session from this source tree."""
    if sys.version_info[:2] == (3, 6):
        return sys.executable, {name: module.__file__ for name, module in MODULES.items()}
    python36 = find_python("3.6")
    if python36 is None:
        pytest.skip("no CPython 3.6 found (set PYTHON36)")
    installed = os.environ.get("ZELKON_TEST_OPS36")
    if installed:
        return python36, {name: built_module(installed, name, "36") for name in MODULES}
    if fresh.run("import setuptools", python=python36, options=ISOLATED).status != 0:
        pytest.skip("CPython 3.6 has no setuptools")
    if not os.path.exists(os.path.join(REPO_ROOT, "setup.py")):
        pytest.skip("no source tree with setup.py next to the tests")
    out = tmp_path_factory.mktemp("build36")
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    subprocess.check_call([python36, "setup.py", "-q", "build_ext", "--build-lib", str(out),
                           "--build-temp", str(out / "temp")], cwd=REPO_ROOT, env=environment)
    return python36, {name: built_module(str(out / "zelkon" / "ops"), name, "36") for name in MODULES}


def plain_package(root, builds):
    """A zelkon.ops package under `root` holding `builds` ({module: path}) under the plain
    .so suffix, which every interpreter version loads."""
    ops_dir = root / "zelkon" / "ops"
    ops_dir.mkdir(parents=True)
    (root / "zelkon" / "__init__.py").write_text(u"")
    (ops_dir / "__init__.py").write_text(u"")
    for name, path in builds.items():
        fakes.place(path, ops_dir / (name + ".so"))
    return str(root)


@pytest.fixture(scope="session")
def package36(python36_build, tmp_path_factory):
    return plain_package(tmp_path_factory.mktemp("package36"), python36_build[1])


# A running 3.1x shares its first three characters with every other 3.1x: that is where
# comparing only "3.1" would take a build for one of them as made for another.
TWO_DIGIT_PARTNER = {"3.10": "3.11", "3.11": "3.12", "3.12": "3.13", "3.13": "3.12"}
RUNNING = "%d.%d" % sys.version_info[:2]


@pytest.fixture(scope="session", params=["3.6 build under 3.7", "this build under another 3.1x"])
def mismatched(request, tmp_path_factory):
    """(package directory, version built for, interpreter of another version, its version)."""
    if request.param == "3.6 build under 3.7":
        package, built, running = request.getfixturevalue("package36"), "3.6", "3.7"
    else:
        if RUNNING not in TWO_DIGIT_PARTNER:
            pytest.skip("a one-digit minor version shares its first three characters with no other version")
        builds = {name: module.__file__ for name, module in MODULES.items()}
        package = plain_package(tmp_path_factory.mktemp("package" + RUNNING), builds)
        built, running = RUNNING, TWO_DIGIT_PARTNER[RUNNING]
    python = find_python(running)
    if python is None:
        pytest.skip("no CPython %s found (set PYTHON%s)" % (running, running.replace(".", "")))
    return package, built, python, running


def mismatch(name, built, running):
    return ("compiletime version %s of module 'zelkon.ops.%s' does not match runtime version %s"
            % (built, name, running))


# The package is first on sys.path.
VERSION_SCRIPT = """
    import json, sys, traceback, warnings
    full_name = "zelkon.ops.%s"
    result = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(%r)
        try:
            module = __import__(full_name, fromlist=["_"])
        except Exception as error:
            result["error"] = [type(error).__name__, str(error),
                               [entry[2] for entry in traceback.extract_tb(error.__traceback__)]]
            result["registered"] = full_name in sys.modules
            warnings.simplefilter("ignore")
            module = __import__(full_name, fromlist=["_"])
    result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    result["module"] = [module.__file__.startswith(sys.path[0]), len(module.__pyx_capi__)]
    print(json.dumps(result))
"""

# array_math checks its own version before it imports value_math.
EXPECTED_WARNINGS = {
    "value_math": ["value_math"],
    "array_math": ["array_math", "value_math"],
}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_other_interpreter_version_warns_once_per_module(name, mismatched):
    package, built, python, running = mismatched
    result = fresh.run(VERSION_SCRIPT % (name, "always"), path=package, python=python, options=ISOLATED).json()
    assert result == {
        "warnings": [["RuntimeWarning", mismatch(module, built, running)] for module in EXPECTED_WARNINGS[name]],
        "module": [True, len(TABLES[name])],
    }


@pytest.mark.parametrize("name", sorted(MODULES))
def test_version_warning_turned_into_an_error_fails_the_import(name, mismatched):
    package, built, python, running = mismatched
    result = fresh.run(VERSION_SCRIPT % (name, "error"), path=package, python=python, options=ISOLATED).json()
    kind, text, functions = result["error"]
    assert [kind, text] == ["RuntimeWarning", mismatch(name, built, running)]
    # Nothing was taken over yet: no traceback entry of the exec step.
    assert not [f for f in functions if f.startswith("init ")]
    assert result["registered"] is False
    # The failed exec step kept nothing, so a later import initialises the module.
    assert result["module"] == [True, len(TABLES[name])]


@pytest.mark.parametrize("build", ["3.6 build under 3.6", "this build under this interpreter"])
def test_same_version_imports_without_warning(build, request, tmp_path):
    if build == "3.6 build under 3.6":
        python, builds = request.getfixturevalue("python36_build")
    elif RUNNING == "3.6":
        pytest.skip("this interpreter is 3.6: the case above")
    else:
        # On 3.10 to 3.13 the fourth character of the running version is a digit.
        python, builds = sys.executable, {name: module.__file__ for name, module in MODULES.items()}
    package = plain_package(tmp_path, builds)
    status, out, err = fresh.run(VERSION_SCRIPT % ("array_math", "error"), path=package, python=python,
                                 options=ISOLATED + ["-W", "error"])
    assert (status, err) == (0, "")
    assert json.loads(out) == {"warnings": [], "module": [True, 43]}
