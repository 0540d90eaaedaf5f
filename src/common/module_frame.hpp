// Creation and initialisation of a module: the create and exec steps both modules share.
#pragma once

#include <Python.h>

// The module entry point is the one symbol of a module that must stay visible.
#define ZELKON_MODULE_INIT(name) extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name(void)

namespace zelkon {

struct module_frame {
    const char *short_name;  // "value_math"
    const char *full_name;   // "zelkon.ops.value_math"
    // Makes the module's constants; runs before the module is taken over. May be null.
    bool (*make_constants)();
    // The module's own steps, after registration and before __test__ is set.
    bool (*populate)(PyObject *module);
};

// Create step: the single-interpreter check, then the existing module or a new one
// named and filled from the import specification.
PyObject *create_module(PyObject *spec);

// Exec step: runs once per process; a failure clears the module object again.
int exec_module(PyObject *module, const module_frame &frame);

// The static module definition of a frame: no docstring, no state, no Python-callable
// functions, and the create and exec steps as its two slots.
template <const module_frame &frame>
class module_definition {
public:
    static PyModuleDef *get() { return &definition; }

private:
    static PyObject *create(PyObject *spec, PyModuleDef *) { return create_module(spec); }
    static int exec(PyObject *module) { return exec_module(module, frame); }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void *>(create)},
        {Py_mod_exec, reinterpret_cast<void *>(exec)},
        {0, nullptr},
    };
    static inline PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
    static inline PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, frame.short_name, nullptr, 0, no_functions, slots, nullptr, nullptr, nullptr,
    };
};

}  // namespace zelkon
