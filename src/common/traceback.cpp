#include "traceback.hpp"

#include "compat.hpp"

#include <cstring>

namespace zelkon {

void add_traceback(const char *function, const char *file, int line)
{
    // A failure can come back with nothing set (CPython 3.13.0 loses the error of a module
    // attribute look-up when an allocation fails inside it); an entry made over nothing
    // is dereferenced as an exception. The interpreter's own convention stands in.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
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

}  // namespace zelkon
