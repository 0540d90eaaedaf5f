/* A stand-in for a compiled caller, built by the tests from the installed header:
   acquire and release of view records, calls of the entries that return a view made
   without the interpreter lock (the record and the pending error handed back), and calls
   made on a thread the interpreter has never seen. */
#include "zelkon_ops.h"

#include <pthread.h>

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

/* A call of an entry that returns a double, made on a thread the interpreter has never
   seen (no thread state), the way a caller's own worker pool calls the kernels. */
struct foreign_call {
    void *function;
    int with_record;
    __Pyx_memviewslice view;
    void *record;
    double result;
};

static void *run_foreign_call(void *argument)
{
    struct foreign_call *call = (struct foreign_call *)argument;
    if (call->with_record)
        call->result = ((double (*)(__Pyx_memviewslice, void *))call->function)(call->view, call->record);
    else
        call->result = ((double (*)(__Pyx_memviewslice))call->function)(call->view);
    return NULL;
}

/* on_new_thread(function, view[, record]) -> the double the entry returned */
static PyObject *on_new_thread(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *function, *view, *record = NULL;
    if (!PyArg_ParseTuple(args, "OO|O", &function, &view, &record))
        return NULL;
    struct foreign_call call;
    call.function = address_of(function);
    __Pyx_memviewslice *input = (__Pyx_memviewslice *)address_of(view);
    call.with_record = record != NULL;
    call.record = record != NULL ? address_of(record) : NULL;
    if (PyErr_Occurred())
        return NULL;
    call.view = *input;
    pthread_t thread;
    int failed;
    Py_BEGIN_ALLOW_THREADS
    failed = pthread_create(&thread, NULL, run_foreign_call, &call);
    if (!failed)
        pthread_join(thread, NULL);
    Py_END_ALLOW_THREADS
    if (failed)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    return PyFloat_FromDouble(call.result);
}

static PyMethodDef methods[] = {
    {"on_new_thread", on_new_thread, METH_VARARGS, NULL},
    {"acquire", acquire, METH_O, NULL},
    {"release", release, METH_O, NULL},
    {"call", call, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_zelkon_caller", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__zelkon_caller(void) { return PyModule_Create(&definition); }
