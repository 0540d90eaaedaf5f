// The exception types array_math raises.
#pragma once

#include <Python.h>

namespace zelkon {

// Built-in exception types that array_math looks up at import; they stand at the
// interpreter's own types until then.
struct builtin_types {
    PyObject *value_error = PyExc_ValueError;
    PyObject *memory_error = PyExc_MemoryError;
    PyObject *index_error = PyExc_IndexError;
    PyObject *runtime_error = PyExc_RuntimeError;
};
extern builtin_types builtins;

}  // namespace zelkon
