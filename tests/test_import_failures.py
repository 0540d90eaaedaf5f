"""Failures inside the imports keep their own exception: a look-up that fails is not a
miss, and a failed read of the export table does not start a new one.

A dictionary key whose __eq__ raises, with the hash of the name looked up, makes the
interpreter's look-up itself fail (as running out of memory does), on every interpreter
version. Everything runs in a fresh interpreter.
"""
import textwrap

import pytest

import zelkon.ops.array_math as array_math
from support import fakes, fresh

PRELUDE = """
import _imp, importlib.util, json, sys, traceback, types


class FailingKey(object):
    '''Stands in a dictionary for `name`: same hash, and the comparison fails `times` times.'''

    def __init__(self, name, times=1):
        self.name, self.times = name, times

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.times > 0:
            self.times -= 1
            raise LookupError("look-up of %s failed" % self.name)
        return False


def describe(error):
    return {"error": [type(error).__name__, str(error)],
            "entries": [[f.name, f.filename] for f in traceback.extract_tb(error.__traceback__)
                        if f.name.startswith("init ")]}


def outcome(run):
    try:
        module = run()
    except Exception as error:
        return describe(error)
    return {"entries in table": len(module.__pyx_capi__)}


def exec_fresh(full_name, prepare=None):
    spec = importlib.util.find_spec(full_name)
    module = spec.loader.create_module(spec)
    if prepare is not None:
        prepare(module)
    _imp.exec_dynamic(module)
    return module
"""


def run_json(code, path=None):
    return fresh.run(textwrap.dedent(PRELUDE) + textwrap.dedent(code), path=path).json()


LOOKUP_FAILED = ["LookupError", "look-up of %s failed"]


def init_entry(name):
    return [["init zelkon.ops." + name, "zelkon/ops/%s.cpp" % name]]


@pytest.mark.parametrize("name", ["value_math", "array_math"])
def test_failed_read_of_the_export_table_fails_the_exec_step(name):
    # Reading __pyx_capi__ fails with something other than AttributeError: that is the
    # error of the step, not a sign that there is no table yet.
    result = run_json("""
        class Failing(types.ModuleType):
            @property
            def __pyx_capi__(self):
                raise LookupError("look-up of __pyx_capi__ failed")

            @__pyx_capi__.setter
            def __pyx_capi__(self, value):
                self.__dict__["stored"] = value

        def prepare(module):
            module.__class__ = Failing

        first = outcome(lambda: exec_fresh("zelkon.ops.%s", prepare))
        # Driven directly, the failed module stays registered; the import machinery drops it.
        sys.modules.pop("zelkon.ops.%s")
        print(json.dumps([first, outcome(lambda: __import__("zelkon.ops.%s", fromlist=["_"]))]))
    """ % (name, name, name))
    assert result == [{"error": ["LookupError", "look-up of __pyx_capi__ failed"], "entries": init_entry(name)},
                      {"entries in table": {"value_math": 2, "array_math": 43}[name]}]


@pytest.mark.parametrize("name", ["value_math", "array_math"])
def test_failed_look_up_in_the_module_registry_is_not_an_absent_name(name):
    full_name = "zelkon.ops." + name
    result = run_json("""
        def prepare(module):
            sys.modules.pop(%r, None)
            sys.modules[FailingKey(%r)] = None

        first = outcome(lambda: exec_fresh(%r, prepare))
        print(json.dumps([first, %r in sys.modules]))
    """ % (full_name, full_name, full_name, full_name))
    assert result == [{"error": [LOOKUP_FAILED[0], LOOKUP_FAILED[1] % full_name], "entries": init_entry(name)},
                      False]


BUILTIN_CASES = {
    # case: (what stands in builtins under ValueError's hash, the import's error)
    "look-up fails": ("FailingKey('ValueError')", [LOOKUP_FAILED[0], LOOKUP_FAILED[1] % "ValueError"]),
    "name missing": (None, ["NameError", "name 'ValueError' is not defined"]),
}


@pytest.mark.parametrize("case", sorted(BUILTIN_CASES))
def test_built_in_names_are_looked_up_with_their_errors(case):
    stand_in, error = BUILTIN_CASES[case]
    result = run_json("""
        import builtins
        import zelkon.ops.value_math
        saved = builtins.ValueError
        del builtins.ValueError
        stand_in = %s
        if stand_in is not None:
            builtins.__dict__[stand_in] = None
        try:
            __import__("zelkon.ops.array_math")
            raised = None
        except Exception as error:
            raised = error
        registered = "zelkon.ops.array_math" in sys.modules
        builtins.__dict__.pop(stand_in, None)
        builtins.ValueError = saved
        first = describe(raised) if raised is not None else "imported"
        print(json.dumps([first, registered, outcome(lambda: __import__("zelkon.ops.array_math", fromlist=["_"]))]))
    """ % stand_in)
    assert result == [{"error": error, "entries": init_entry("array_math")}, False, {"entries in table": 43}]


FAKE_VALUE_MATH = """
import ctypes, sys
sys.path.insert(0, %r)
from support import bindings

_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_target = ctypes.c_int(0)
_names = [entry[1].encode() for entry in bindings.VALUE_MATH]


class FailingKey(object):
    def __hash__(self):
        return hash("isclose")

    def __eq__(self, other):
        raise LookupError("look-up of isclose failed")


# isclose is missing, and looking for it fails.
__pyx_capi__ = {FailingKey(): None, "cisclose": _new(ctypes.addressof(_target), _names[1], None)}
"""


def test_failed_look_up_of_an_entry_is_not_a_missing_entry(tmp_path):
    # Binding through the installed header: array_math binds value_math's entries with it.
    ops_dir = tmp_path / "zelkon" / "ops"
    ops_dir.mkdir(parents=True)
    (tmp_path / "zelkon" / "__init__.py").write_text(u"")
    (ops_dir / "__init__.py").write_text(u"")
    (ops_dir / "value_math.py").write_text(u"" + FAKE_VALUE_MATH % fresh.TESTS_DIR)
    fakes.place(array_math.__file__, ops_dir)
    result = run_json("""
        print(json.dumps(outcome(lambda: __import__("zelkon.ops.array_math", fromlist=["_"]))))
    """, path=str(tmp_path))
    assert result == {"error": [LOOKUP_FAILED[0], LOOKUP_FAILED[1] % "isclose"], "entries": init_entry("array_math")}
