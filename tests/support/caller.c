/* A stand-in for a compiled caller, built by the tests from the installed header:
   acquire and release of view records, and calls of the entries that return a view
   made without the interpreter lock, with the record and the pending error handed back. */
#include "zelkon_ops.h"

static void *address_of(PyObject *arg)
{
    if (arg == Py_None)
        return NULL;
    return PyLong_AsVoidPtr(arg);
}

static PyObject *acquire(PyObject *self, PyObject *arg)
{
    (void)self;
    __Pyx_memviewslice *view = (__Pyx_memviewslice *)address_of(arg);
    if (view == NULL)
        return NULL;
    zelkon_ops_acquire(view);
    Py_RETURN_NONE;
}

/* Releases without the interpreter lock, as a caller's worker thread does. */
static PyObject *release(PyObject *self, PyObject *arg)
{
    (void)self;
    __Pyx_memviewslice *view = (__Pyx_memviewslice *)address_of(arg);
    if (view == NULL)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    zelkon_ops_release(view);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

typedef __Pyx_memviewslice (*view_fn)(__Pyx_memviewslice);
typedef __Pyx_memviewslice (*view_view_fn)(__Pyx_memviewslice, __Pyx_memviewslice);
typedef __Pyx_memviewslice (*view_opt_fn)(__Pyx_memviewslice, void *);

/* call(kind, function, out, a[, b]) with kind "v" (view), "vv" (view, view) or "vo"
   (view, optional record or None). Stores the returned record at `out` and returns the
   pending exception, with its traceback, or None. */
static PyObject *call(PyObject *self, PyObject *args)
{
    (void)self;
    const char *kind;
    PyObject *function, *out, *a, *b = Py_None;
    if (!PyArg_ParseTuple(args, "sOOO|O", &kind, &function, &out, &a, &b))
        return NULL;
    void *fn = address_of(function);
    __Pyx_memviewslice *result = (__Pyx_memviewslice *)address_of(out);
    __Pyx_memviewslice *first = (__Pyx_memviewslice *)address_of(a);
    void *second = address_of(b);
    if (PyErr_Occurred())
        return NULL;
    __Pyx_memviewslice returned;
    Py_BEGIN_ALLOW_THREADS
    if (strcmp(kind, "v") == 0)
        returned = ((view_fn)fn)(*first);
    else if (strcmp(kind, "vv") == 0)
        returned = ((view_view_fn)fn)(*first, *(__Pyx_memviewslice *)second);
    else
        returned = ((view_opt_fn)fn)(*first, second);
    Py_END_ALLOW_THREADS
    *result = returned;

    if (!PyErr_Occurred())
        Py_RETURN_NONE;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != NULL)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

static PyMethodDef methods[] = {
    {"acquire", acquire, METH_O, NULL},
    {"release", release, METH_O, NULL},
    {"call", call, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_zelkon_caller", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__zelkon_caller(void) { return PyModule_Create(&definition); }
