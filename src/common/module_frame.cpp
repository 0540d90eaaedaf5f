#include "module_frame.hpp"

#include "compat.hpp"
#include "py_ref.hpp"
#include "traceback.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace zelkon {
namespace {

// Process-wide, per shared object. Raw pointers on purpose: these live until the
// process ends, and no destructor may run after the interpreter is gone.
PyObject *module_object = nullptr;
PyInterpreterState *first_interpreter = nullptr;

bool copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to, bool keep_none)
{
    py_ref value = py_ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        return true;
    }
    if (!keep_none && value.get() == Py_None)
        return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

// The built "X.Y" matches when the running version starts with it and the next
// character is not a digit (so a 3.1 build does not match 3.13).
bool check_version(const char *full_name)
{
    char built[16];
#ifdef ZELKON_FORCE_BUILT_VERSION
    // Test builds only: pretend to have been built against another version.
    std::snprintf(built, sizeof built, "%s", ZELKON_FORCE_BUILT_VERSION);
#else
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
#endif
    const char *running = Py_GetVersion();
    const std::size_t length = std::strlen(built);
    if (std::strncmp(running, built, length) == 0 && !std::isdigit(static_cast<unsigned char>(running[length])))
        return true;

    char shown[5] = {};
    bool seen_point = false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = running[i];
        if (c == '.' && !seen_point)
            seen_point = true;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        shown[i] = c;
    }
    char message[256];
    std::snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, full_name, shown);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

bool set_builtins(PyObject *module)
{
    PyObject *builtins_module = PyImport_AddModule("builtins");  // borrowed
    return builtins_module != nullptr && PyObject_SetAttrString(module, "__builtins__", builtins_module) == 0;
}

// An entry already in the registry is not replaced.
bool register_module(PyObject *module, const char *full_name)
{
    PyObject *registry = PyImport_GetModuleDict();  // borrowed
    py_ref key = py_ref::steal(PyUnicode_FromString(full_name));
    if (!key)
        return false;
    // A failed look-up is an error, not an absent name.
    if (PyDict_GetItemWithError(registry, key.get()) != nullptr)
        return true;
    return !PyErr_Occurred() && PyDict_SetItem(registry, key.get(), module) == 0;
}

bool set_test_dict(PyObject *module)
{
    py_ref tests = py_ref::steal(PyDict_New());
    return tests && PyObject_SetAttrString(module, "__test__", tests.get()) == 0;
}

}  // namespace

PyObject *create_module(PyObject *spec)
{
    PyInterpreterState *interpreter = current_interpreter();
    if (first_interpreter == nullptr) {
        first_interpreter = interpreter;
    } else if (first_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr) {
        Py_INCREF(module_object);
        return module_object;
    }

    py_ref name = py_ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    py_ref module = py_ref::steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr || !copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

int exec_module(PyObject *module, const module_frame &frame)
{
    if (module_object != nullptr) {
        if (module_object == module)
            return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", frame.short_name);
        return -1;
    }

    // Before the take-over a failure leaves nothing to undo.
    if (!check_version(frame.full_name) || (frame.make_constants != nullptr && !frame.make_constants())) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "init %s", frame.full_name);
        return -1;
    }

    Py_INCREF(module);
    module_object = module;
    if (set_builtins(module) && register_module(module, frame.full_name) && frame.populate(module) &&
        set_test_dict(module))
        return 0;

    // Fixed buffers: nothing here may need memory that a failure has just run out of.
    char function[128], path[128];
    std::snprintf(function, sizeof function, "init %s", frame.full_name);
    module_source_path(frame.full_name, std::strlen(frame.full_name), path);
    add_traceback(function, path, __LINE__);
    Py_CLEAR(module_object);
    return -1;
}

}  // namespace zelkon
