#include "errors.hpp"

#include "lock.hpp"
#include "py_ref.hpp"
#include "traceback.hpp"

#include <cstring>

namespace zelkon {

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

view propagate_error(const char *context, int line)
{
    // The context name is the module's name, a point and the entry's name.
    const char *entry = std::strrchr(context, '.');
    char path[128];
    module_source_path(context, entry != nullptr ? static_cast<std::size_t>(entry - context) : 0, path);
    gil_guard gil;
    add_traceback(context, path, line);
    return empty_view();
}

}  // namespace zelkon
