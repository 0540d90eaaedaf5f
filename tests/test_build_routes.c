/* The smallest compiled caller, built by each of the documented build routes (compiler
   flags from python -m zelkon.ops, pkg-config, CMake): it binds the whole table at its
   import and calls one entry. It also says which interpreter's headers it was built with. */
#include <zelkon_ops.h>

static zelkon_ops_api ops;

/* The 1-norm of (3, -4, 0.5), read with a stride of two elements. */
static PyObject *norm1(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    static const double values[] = {3.0, 99.0, -4.0, 99.0, 0.5};
    zelkon_ops_norm_args order = {1, 1.0};
    return PyFloat_FromDouble(ops.norm(zelkon_ops_view_of((void *)values, 3, 2 * sizeof(double)), &order));
}

/* (major, minor) of the Python.h it was compiled with. */
static PyObject *built_with(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    return Py_BuildValue("(ii)", PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

static PyMethodDef methods[] = {
    {"norm1", norm1, METH_NOARGS, NULL},
    {"built_with", built_with, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "zelkon_build_routes_caller", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_zelkon_build_routes_caller(void)
{
    if (zelkon_ops_import(&ops) != 0)
        return NULL;
    return PyModule_Create(&definition);
}
