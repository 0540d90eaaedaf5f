#include "errors.hpp"

#include "compat.hpp"
#include "py_ref.hpp"

#include <cstring>

namespace zelkon {

builtin_types builtins;

void add_traceback(const char *function, const char *file, int line)
{
    // One reference to the pending exception for the interpreter and one kept here.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    _PyTraceback_Add(function, file, line);
    PyObject *now_type, *now_value, *now_traceback;
    PyErr_Fetch(&now_type, &now_value, &now_traceback);
    if (now_type == type && now_value == value) {
        // The same exception, now with the entry.
        PyErr_Restore(now_type, now_value, now_traceback);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    // Making the entry failed and raised in its place: the caller's exception is the one
    // that counts.
    Py_XDECREF(now_type);
    Py_XDECREF(now_value);
    Py_XDECREF(now_traceback);
    PyErr_Restore(type, value, traceback);
}

void module_source_path(const char *name, std::size_t length, char (&path)[128])
{
    static const char extension[] = ".cpp";
    if (length > sizeof path - sizeof extension)
        length = sizeof path - sizeof extension;
    for (std::size_t i = 0; i < length; ++i)
        path[i] = name[i] == '.' ? '/' : name[i];
    std::memcpy(path + length, extension, sizeof extension);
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
