#include "errors.hpp"

#include "compat.hpp"
#include "py_ref.hpp"

namespace zelkon {

builtin_types builtins;

void add_traceback(const char *function, const char *file, int line)
{
    _PyTraceback_Add(function, file, line);
}

void report_unraisable(const char *context)
{
    gil_guard gil;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Both reports then show the same exception object.
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    // First print it in full (this also records it as the last exception), then report
    // the same exception as ignored in the kernel's context.
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(1);
    py_ref name = py_ref::steal(PyUnicode_FromString(context));
    if (!name)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(name ? name.get() : Py_None);
}

view propagate_error(const char *context, int line, const char *file)
{
    gil_guard gil;
    add_traceback(context, file, line);
    return empty_view();
}

}  // namespace zelkon
