/* The header as a compiler sees it, built by the tests from the installed header as C11 and,
   copied to a .cpp file, as C++17 (both with -pedantic -Werror): the entry table, binding of
   the whole table, and the input views that callers make. Valid C and C++ alike. */
#include "zelkon_ops.h"

#ifdef __cplusplus
#define PROBE_NAME "_zelkon_header_probe_cpp"
#define PROBE_INIT PyInit__zelkon_header_probe_cpp
#else
#define PROBE_NAME "_zelkon_header_probe_c"
#define PROBE_INIT PyInit__zelkon_header_probe_c
#endif

/* entries(): [(module, entry name, signature string)] of zelkon_ops_entries, in order. */
static PyObject *entries(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    PyObject *list = PyList_New(ZELKON_OPS_ENTRY_COUNT);
    for (int i = 0; list != NULL && i < ZELKON_OPS_ENTRY_COUNT; ++i) {
        const zelkon_ops_entry *e = &zelkon_ops_entries[i];
        PyObject *item = Py_BuildValue("(sss)", e->module, e->name, e->signature);
        if (item == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, item);
    }
    return list;
}

static int put_address(PyObject *bound, const char *name, const void *slot)
{
    void *address;
    memcpy(&address, slot, sizeof address);
    PyObject *value = PyLong_FromVoidPtr(address);
    int status = value != NULL ? PyDict_SetItemString(bound, name, value) : -1;
    Py_XDECREF(value);
    return status;
}

/* bind(): zelkon_ops_import into a zeroed table, read back field by field through the
   entry lists: {entry name: address bound to the field of that entry}. */
static PyObject *bind(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    zelkon_ops_api api;
    memset(&api, 0, sizeof api);
    if (zelkon_ops_import(&api) != 0)
        return NULL;
    PyObject *bound = PyDict_New();
    int status = bound != NULL ? 0 : -1;
#define PROBE_PUT_(field, name, ret, params) \
    if (status == 0)                         \
        status = put_address(bound, name, &api.field);
    ZELKON_OPS_VALUE_MATH_ENTRIES(PROBE_PUT_)
    ZELKON_OPS_ARRAY_MATH_ENTRIES(PROBE_PUT_)
#undef PROBE_PUT_
    if (status != 0)
        Py_CLEAR(bound);
    return bound;
}

/* view_of(address, length, stride): the record of zelkon_ops_view_of, as bytes, after a
   release and an acquire (both do nothing to a record without an owner). */
static PyObject *view_of(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *address;
    Py_ssize_t length, stride;
    if (!PyArg_ParseTuple(args, "Onn", &address, &length, &stride))
        return NULL;
    void *data = PyLong_AsVoidPtr(address);
    if (PyErr_Occurred())
        return NULL;
    zelkon_ops_view view = zelkon_ops_view_of(data, length, stride);
    zelkon_ops_release(&view);
    zelkon_ops_acquire(&view);
    return PyBytes_FromStringAndSize((const char *)&view, sizeof view);
}

static PyMethodDef methods[] = {
    {"entries", entries, METH_NOARGS, NULL},
    {"bind", bind, METH_NOARGS, NULL},
    {"view_of", view_of, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, PROBE_NAME, NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PROBE_INIT(void) { return PyModule_Create(&definition); }
