// zelkon_cxx_caller: a compiled caller of zelkon.ops written against zelkon_ops.hpp.
//
// At import it binds every entry of both modules (api::import). Each function takes any
// object that exports a one-dimensional buffer of doubles (array.array('d'), a memoryview,
// a slice of one with a step ...), views it without copying and calls the kernels with
// the interpreter lock released. Results are owned by zelkon::ops::result and released
// by its destructor; a kernel's failure is thrown as zelkon::ops::error and becomes the
// Python exception of the call.
#define PY_SSIZE_T_CLEAN
#include <zelkon_ops.hpp>

namespace ops = zelkon::ops;

namespace {

ops::api kernels;

// Releases the interpreter lock for one scope, and takes it back also when the scope is
// left by an exception.
class without_lock {
public:
    without_lock() : state_(PyEval_SaveThread()) {}
    ~without_lock() { PyEval_RestoreThread(state_); }
    without_lock(const without_lock &) = delete;
    without_lock &operator=(const without_lock &) = delete;

private:
    PyThreadState *state_;
};

PyObject *list_of(const ops::result<double> &values)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    for (std::size_t i = 0; list != nullptr && i < values.size(); ++i) {
        PyObject *item = PyFloat_FromDouble(values[i]);
        if (item == nullptr)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A float argument, or the error of its conversion thrown.
double as_double(PyObject *number)
{
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred())
        throw ops::error::fetch();
    return value;
}

// norm(xs, order=None): the p-norm of xs, of order 2 unless given.
PyObject *norm(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"xs", "order", nullptr};
    PyObject *object, *order = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:norm", const_cast<char **>(keywords), &object, &order))
        return nullptr;
    return ops::catch_errors([&] {
        ops::buffer<const double> xs(object);
        double result;
        if (order == Py_None) {
            without_lock unlocked;
            result = kernels.norm(xs);
        } else {
            const double p = as_double(order);
            without_lock unlocked;
            result = kernels.norm(xs, p);
        }
        return PyFloat_FromDouble(result);
    });
}

// describe(xs): the mean, the extremes and their positions, and the width of xs.
PyObject *describe(PyObject *, PyObject *object)
{
    return ops::catch_errors([&]() -> PyObject * {
        ops::buffer<const double> xs(object);
        // The extremes cannot signal an error: they would report an empty vector and return 0.
        if (xs.size() == 0) {
            PyErr_SetString(PyExc_ValueError, "describe() of an empty vector");
            return nullptr;
        }
        double mean, least, greatest, width;
        std::pair<unsigned long, unsigned long> at;
        {
            without_lock unlocked;
            mean = kernels.mean(xs);
            least = kernels.min(xs);
            greatest = kernels.max(xs);
            at = kernels.argminmax(xs);
            width = kernels.fabs_width(xs);
        }
        return Py_BuildValue("{sdsdsdsksksd}", "mean", mean, "min", least, "max", greatest, "argmin", at.first,
                             "argmax", at.second, "width", width);
    });
}

// sorted(xs, reverse=False): the elements of xs in order, through argsort and permute.
PyObject *sorted(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"xs", "reverse", nullptr};
    PyObject *object;
    int reverse = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:sorted", const_cast<char **>(keywords), &object, &reverse))
        return nullptr;
    return ops::catch_errors([&] {
        ops::buffer<const double> xs(object);
        ops::result<double> in_order;
        {
            without_lock unlocked;
            // Released at the end of this block; an empty xs throws here already.
            const ops::result<unsigned long> positions = kernels.argsort(xs, reverse != 0);
            in_order = kernels.permute(xs, positions);
        }
        return list_of(in_order);
    });
}

// sqrt(xs): the square roots of xs; an empty xs raises the kernel's ValueError.
PyObject *sqrt(PyObject *, PyObject *object)
{
    return ops::catch_errors([&] {
        ops::buffer<const double> xs(object);
        ops::result<double> roots;
        {
            without_lock unlocked;
            roots = kernels.sqrt(xs);
        }
        return list_of(roots);
    });
}

// sort(xs): sorts a writable buffer of doubles in place, at any stride.
PyObject *sort(PyObject *, PyObject *object)
{
    return ops::catch_errors([&] {
        ops::buffer<double> xs(object);
        {
            without_lock unlocked;
            kernels.sort(xs);
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"norm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(norm)), METH_VARARGS | METH_KEYWORDS,
     "norm(xs, order=None): the p-norm of a buffer of doubles, of order 2 by default."},
    {"describe", describe, METH_O, "describe(xs): mean, min, max, argmin, argmax and width of a buffer of doubles."},
    {"sorted", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sorted)), METH_VARARGS | METH_KEYWORDS,
     "sorted(xs, reverse=False): the doubles of a buffer in order, as a list."},
    {"sqrt", sqrt, METH_O, "sqrt(xs): the square roots of a buffer of doubles, as a list."},
    {"sort", sort, METH_O, "sort(xs): sorts a writable buffer of doubles in place, at any stride."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "zelkon_cxx_caller", "An example C++ caller of zelkon.ops.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_zelkon_cxx_caller(void)
{
    // One call binds all 45 entries; a missing or mismatched entry fails this import.
    if (kernels.import() != 0)
        return nullptr;
    return PyModule_Create(&definition);
}
