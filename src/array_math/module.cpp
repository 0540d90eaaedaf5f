// zelkon.ops.array_math: the vector kernels and their export table.
#include "capi.hpp"
#include "exceptions.hpp"
#include "kernels.hpp"
#include "libm_exact.hpp"
#include "module_frame.hpp"
#include "py_ref.hpp"
#include "result/result_vector.hpp"
#include "simd/dispatch.hpp"

namespace zelkon {

// Filled in by the exec step below.
builtin_types builtins;

}  // namespace zelkon

namespace zelkon::array_math {
namespace {

// The table in registration order, from the interface's one list.
const export_entry exports[] = {ZELKON_OPS_ARRAY_MATH_ENTRIES(ZELKON_EXPORT_ENTRY)};
static_assert(sizeof exports / sizeof exports[0] == 43);

bool make_constants()
{
    if (empty_sequence_args == nullptr)
        empty_sequence_args = Py_BuildValue("(s)", "Empty sequence.");
    return empty_sequence_args != nullptr;
}

bool look_up_builtin(PyObject *names, const char *name, PyObject *&slot)
{
    py_ref key = py_ref::steal(PyUnicode_FromString(name));
    if (!key)
        return false;
    // Only a miss is a NameError; a look-up that failed keeps its own error.
    PyObject *found = PyDict_GetItemWithError(names, key.get());  // borrowed
    if (found == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
        return false;
    }
    Py_INCREF(found);  // kept for the life of the process
    slot = found;
    return true;
}

// The kernels raise the exception types that the builtins module names when array_math
// is imported, as code that says `raise ValueError(...)` would: a name rebound there
// before the import is the type raised, and a missing name fails the import.
bool look_up_builtins()
{
    PyObject *module = PyImport_AddModule("builtins");  // borrowed
    PyObject *names = module != nullptr ? PyModule_GetDict(module) : nullptr;
    return names != nullptr && look_up_builtin(names, "ValueError", builtins.value_error) &&
           look_up_builtin(names, "MemoryError", builtins.memory_error) &&
           look_up_builtin(names, "IndexError", builtins.index_error) &&
           look_up_builtin(names, "RuntimeError", builtins.runtime_error);
}

// The only addresses taken from another module. Where they are value_math's own entries
// (their capsules carry this package's tag), allclose and callclose apply its rule inline.
bool bind_value_math()
{
    py_ref value_math = py_ref::steal(PyImport_ImportModule(ZELKON_OPS_VALUE_MATH));
    if (!value_math ||
        !bind_entry(value_math.get(), "isclose", zelkon_ops_entries[ZELKON_OPS_ENTRY_isclose].signature,
                    &bound_isclose) ||
        !bind_entry(value_math.get(), "cisclose", zelkon_ops_entries[ZELKON_OPS_ENTRY_cisclose].signature,
                    &bound_cisclose))
        return false;
    isclose_is_own = is_own_entry(value_math.get(), "isclose", reinterpret_cast<void *>(bound_isclose));
    cisclose_is_own = is_own_entry(value_math.get(), "cisclose", reinterpret_cast<void *>(bound_cisclose));
    return true;
}

bool populate(PyObject *module)
{
    return simd::choose_level() && exact::choose_paths() && look_up_builtins() && add_exports(module, exports) &&
           prepare_result_types() && bind_value_math();
}

const module_frame frame = {"array_math", ZELKON_OPS_ARRAY_MATH, make_constants, populate};

}  // namespace
}  // namespace zelkon::array_math

ZELKON_MODULE_INIT(array_math) { return PyModuleDef_Init(zelkon::module_definition<zelkon::array_math::frame>::get()); }
