/* zelkon_example_caller: a compiled caller of zelkon.ops.
 *
 * At import it binds every entry of both modules into one table (zelkon_ops_import).
 * Each function below copies a Python sequence of floats or complex numbers into a
 * contiguous block, views it, and calls kernels through the table without holding the
 * interpreter lock. Every vector a kernel returns is released exactly once.
 */
#define PY_SSIZE_T_CLEAN
#include <zelkon_ops.h>

static zelkon_ops_api ops;

/* ---- Python sequences as contiguous blocks --------------------------------------- */

/* The numbers of a sequence, as doubles or, when is_complex is set, as complex numbers. */
typedef struct {
    void *data;
    Py_ssize_t length;
    int is_complex;
} numbers;

static int holds_complex(PyObject *items)
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i)
        if (PyComplex_Check(PyTuple_GET_ITEM(items, i)))
            return 1;
    return 0;
}

/* Fills *out from `sequence`; as_complex < 0 decides by the sequence's own items.
   Returns 0, or -1 with an error set. Free out->data with PyMem_Free. */
static int numbers_from(PyObject *sequence, int as_complex, numbers *out)
{
    PyObject *items = PySequence_Tuple(sequence); /* a snapshot: items cannot change it */
    if (items == NULL)
        return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    out->length = n;
    out->is_complex = as_complex < 0 ? holds_complex(items) : as_complex;
    out->data = PyMem_Malloc(n > 0 ? (size_t)n * (out->is_complex ? 16 : 8) : 1);
    if (out->data == NULL) {
        Py_DECREF(items);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items, i);
        if (out->is_complex) {
            Py_complex z = PyComplex_AsCComplex(item);
            zelkon_ops_complex value = {z.real, z.imag};
            ((zelkon_ops_complex *)out->data)[i] = value;
        } else {
            ((double *)out->data)[i] = PyFloat_AsDouble(item);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(items);
            PyMem_Free(out->data);
            return -1;
        }
    }
    Py_DECREF(items);
    return 0;
}

static zelkon_ops_view view_of(const numbers *xs)
{
    return zelkon_ops_view_of(xs->data, xs->length, xs->is_complex ? 16 : 8);
}

/* The doubles of a returned vector as a list. */
static PyObject *list_of_doubles(const zelkon_ops_view *view)
{
    PyObject *list = PyList_New(view->shape[0]);
    for (Py_ssize_t i = 0; list != NULL && i < view->shape[0]; ++i) {
        double value;
        memcpy(&value, view->data + i * view->strides[0], sizeof value);
        PyObject *item = PyFloat_FromDouble(value);
        if (item == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, item);
    }
    return list;
}

/* ---- The functions ---------------------------------------------------------------- */

/* close(a, b, rtol=None, atol=None): allclose, or callclose if either holds a complex. */
static PyObject *example_close(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {"a", "b", "rtol", "atol", NULL};
    PyObject *a, *b, *rtol = Py_None, *atol = Py_None;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:close", keywords, &a, &b, &rtol, &atol))
        return NULL;

    /* __pyx_n counts the given fields from the first: atol alone comes with rtol's default. */
    zelkon_ops_allclose_args tolerances = {0, 1e-5, 1e-8};
    if (rtol != Py_None) {
        tolerances.__pyx_n = 1;
        tolerances.rtol = PyFloat_AsDouble(rtol);
    }
    if (atol != Py_None) {
        tolerances.__pyx_n = 2;
        tolerances.atol = PyFloat_AsDouble(atol);
    }
    if (PyErr_Occurred())
        return NULL;

    PyObject *a_items = PySequence_Tuple(a);
    PyObject *b_items = a_items != NULL ? PySequence_Tuple(b) : NULL;
    int as_complex = b_items != NULL && (holds_complex(a_items) || holds_complex(b_items));
    numbers xs, ys;
    int failed = b_items == NULL || numbers_from(a_items, as_complex, &xs) != 0;
    if (!failed && numbers_from(b_items, as_complex, &ys) != 0) {
        PyMem_Free(xs.data);
        failed = 1;
    }
    Py_XDECREF(a_items);
    Py_XDECREF(b_items);
    if (failed)
        return NULL;

    int result;
    Py_BEGIN_ALLOW_THREADS
    if (as_complex) {
        zelkon_ops_callclose_args c = {tolerances.__pyx_n, tolerances.rtol, tolerances.atol};
        result = ops.callclose(view_of(&xs), view_of(&ys), &c);
    } else {
        result = ops.allclose(view_of(&xs), view_of(&ys), &tolerances);
    }
    Py_END_ALLOW_THREADS
    PyMem_Free(xs.data);
    PyMem_Free(ys.data);
    return PyBool_FromLong(result);
}

/* norm(xs, order=None): norm, or cnorm of a sequence that holds a complex. */
static PyObject *example_norm(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {"xs", "order", NULL};
    PyObject *sequence, *order = Py_None;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:norm", keywords, &sequence, &order))
        return NULL;
    /* No order, no record: a null record gives the default order, 2. */
    zelkon_ops_norm_args given = {1, 0.0};
    zelkon_ops_cnorm_args cgiven = {1, 0.0};
    if (order != Py_None) {
        given.order = cgiven.order = PyFloat_AsDouble(order);
        if (PyErr_Occurred())
            return NULL;
    }

    numbers xs;
    if (numbers_from(sequence, -1, &xs) != 0)
        return NULL;
    double result;
    Py_BEGIN_ALLOW_THREADS
    if (xs.is_complex)
        result = ops.cnorm(view_of(&xs), order == Py_None ? NULL : &cgiven);
    else
        result = ops.norm(view_of(&xs), order == Py_None ? NULL : &given);
    Py_END_ALLOW_THREADS
    PyMem_Free(xs.data);
    return PyFloat_FromDouble(result);
}

/* describe(xs): the mean, the extremes and their positions, and the width of floats. */
static PyObject *example_describe(PyObject *self, PyObject *sequence)
{
    (void)self;
    numbers xs;
    if (numbers_from(sequence, 0, &xs) != 0)
        return NULL;
    /* The extremes cannot signal an error: check for the empty vector before calling. */
    if (xs.length == 0) {
        PyMem_Free(xs.data);
        PyErr_SetString(PyExc_ValueError, "describe() of an empty sequence");
        return NULL;
    }
    double mean, least, greatest, width;
    zelkon_ops_index_pair at;
    Py_BEGIN_ALLOW_THREADS
    zelkon_ops_view view = view_of(&xs);
    mean = ops.mean(view);
    least = ops.min(view);
    greatest = ops.max(view);
    at = ops.argminmax(view);
    width = ops.fabs_width(view);
    Py_END_ALLOW_THREADS
    PyMem_Free(xs.data);
    return Py_BuildValue("{sdsdsdsksksd}", "mean", mean, "min", least, "max", greatest, "argmin", at.f0,
                         "argmax", at.f1, "width", width);
}

/* sorted_by_argsort(xs, reverse=False): a list of the floats of xs in order. */
static PyObject *example_sorted_by_argsort(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {"xs", "reverse", NULL};
    PyObject *sequence;
    int reverse = 0;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:sorted_by_argsort", keywords, &sequence, &reverse))
        return NULL;
    numbers xs;
    if (numbers_from(sequence, 0, &xs) != 0)
        return NULL;

    zelkon_ops_argsort_args order = {1, reverse};
    zelkon_ops_view inds, sorted;
    Py_BEGIN_ALLOW_THREADS
    inds = ops.argsort(view_of(&xs), &order);
    /* A null memview is a failure, with the kernel's error pending. */
    sorted = inds.memview != NULL ? ops.permute(view_of(&xs), inds) : inds;
    zelkon_ops_release(&inds); /* nothing to do for a failed (null) record */
    Py_END_ALLOW_THREADS
    PyMem_Free(xs.data);

    if (sorted.memview == NULL)
        return NULL; /* the pending error is this call's exception */
    PyObject *list = list_of_doubles(&sorted);
    zelkon_ops_release(&sorted);
    return list;
}

/* For the tests. watch_sorted(xs) runs the sequence of sorted_by_argsort holding the lock and
   returns (sorted list, (acquisitions of inds, of sorted) before release, (weak references to
   both owners)). Both references are dead once the records are released. */
static int acquisitions(const zelkon_ops_view *view)
{
    return __atomic_load_n(view->memview->acquisition_count_aligned_p, __ATOMIC_ACQUIRE);
}

static PyObject *example_watch_sorted(PyObject *self, PyObject *sequence)
{
    (void)self;
    numbers xs;
    if (numbers_from(sequence, 0, &xs) != 0)
        return NULL;
    PyObject *result = NULL;
    zelkon_ops_view inds = ops.argsort(view_of(&xs), NULL);
    zelkon_ops_view sorted = inds.memview != NULL ? ops.permute(view_of(&xs), inds) : inds;
    if (sorted.memview != NULL) {
        PyObject *list = list_of_doubles(&sorted);
        if (list != NULL)
            result = Py_BuildValue("(N(ii)(NN))", list, acquisitions(&inds), acquisitions(&sorted),
                                   PyWeakref_NewRef((PyObject *)inds.memview, NULL),
                                   PyWeakref_NewRef((PyObject *)sorted.memview, NULL));
    }
    zelkon_ops_release(&inds);
    zelkon_ops_release(&sorted);
    PyMem_Free(xs.data);
    return result;
}

static PyMethodDef methods[] = {
    {"close", (PyCFunction)(void (*)(void))example_close, METH_VARARGS | METH_KEYWORDS,
     "close(a, b, rtol=None, atol=None): whether a and b agree within tolerance."},
    {"norm", (PyCFunction)(void (*)(void))example_norm, METH_VARARGS | METH_KEYWORDS,
     "norm(xs, order=None): the p-norm of xs, of order 2 by default."},
    {"describe", example_describe, METH_O, "describe(xs): mean, min, max, argmin, argmax and width of xs."},
    {"sorted_by_argsort", (PyCFunction)(void (*)(void))example_sorted_by_argsort, METH_VARARGS | METH_KEYWORDS,
     "sorted_by_argsort(xs, reverse=False): the floats of xs in order, through argsort and permute."},
    {"watch_sorted", example_watch_sorted, METH_O,
     "watch_sorted(xs): (sorted list, acquisition counts before release, weak references to the owners)."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "zelkon_example_caller", "An example caller of zelkon.ops.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_zelkon_example_caller(void)
{
    /* One call binds all 45 entries; a missing or mismatched entry fails this import. */
    if (zelkon_ops_import(&ops) != 0)
        return NULL;
    return PyModule_Create(&definition);
}
