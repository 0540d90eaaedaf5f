// A compiled caller built by the tests on the installed zelkon_ops.hpp: every typed call
// beside the C entry it stands for, results owned by C++ code that the tests drive step by
// step, scenarios of early returns and exceptions, the error path on threads with and
// without the lock or a thread state, and buffers of Python objects.
#include "zelkon_ops.hpp"

#include <pthread.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ops = zelkon::ops;

namespace {

// Filled once by the module init, which gives up when import() reports failure, so the functions
// below call through it without checking it again.
ops::api api;

// ---- Outcomes: what a call gave, as bytes, or (exception type, what()) --------------------

template <class T>
PyObject *bytes_of(const T &value)
{
    // Copies the object representation, so two outcomes match only when they agree bit for bit:
    // -0.0 differs from 0.0, and two NaNs with different payloads differ too. T has to be a type
    // whose bytes are its value.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&value), sizeof value);
}

// The "O" format takes a new reference to the type, so the tuple stays valid after the caught
// error is destroyed. Building it needs the interpreter lock.
PyObject *error_outcome(const ops::error &e)
{
    return Py_BuildValue("(Os)", e.type(), e.what());
}

// shape, strides and suboffsets of a returned record, its acquisitions and its elements.
PyObject *vector_bytes(const __Pyx_memviewslice &r, std::size_t itemsize)
{
    // Reads shape, strides and suboffsets as one block starting at shape, which relies on the
    // three arrays lying next to each other with equal sizes. Every dimension of the record goes
    // in, not only the first, so a difference in the unused ones shows up as well.
    std::string out(reinterpret_cast<const char *>(r.shape), 3 * sizeof r.shape);
    // Reads the count through memview, so the record must not be a failed one with a null memview.
    // The count is part of the outcome: a call that returns the right elements but holds a
    // different number of acquisitions does not compare equal.
    int count = *r.memview->acquisition_count_aligned_p;
    out.append(reinterpret_cast<const char *>(&count), sizeof count);
    // Takes the elements as one contiguous run from data, without looking at the stride: three
    // doubles give 3 * 8 = 24 bytes. That fits the vectors the entries return, not an arbitrary
    // strided view.
    out.append(r.data, static_cast<std::size_t>(r.shape[0]) * itemsize);
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Widens to int because the C entries return their truth values as int. Through the generic
// template a bool would give one byte, and the two sides could not match.
PyObject *pack(bool yes) { return bytes_of(int(yes)); }
// Gives the characters of the string. Being a plain function it is preferred to the generic
// template, which would copy the bytes of the std::string object itself, pointer included.
PyObject *pack(const std::string &bytes)
{
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
// The fallback for plain values such as numbers and pairs of indices. The overloads for bool,
// std::string and ops::result win over it where they fit.
template <class T>
PyObject *pack(const T &value)
{
    return bytes_of(value);
}
// More specialised than the template above, so a result is packed by its vector and not by its own
// bytes. It only borrows the record; the result still owns its acquisition while the count is
// read.
template <class T>
PyObject *pack(const ops::result<T> &r)
{
    return vector_bytes(r.record(), sizeof(T));
}

// The value returned by call() is a temporary that lives until pack() has finished, so a returned
// vector is still held while its bytes and its count are copied. After that its destructor gives
// the acquisition back.
template <class Call>
PyObject *cxx_outcome(Call call)
{
    try {
        return pack(call());
    } catch (const ops::error &e) {
        return error_outcome(e);
    }
}

template <class T>
PyObject *c_outcome(T value)
{
    return bytes_of(value);
}
// A record from a C entry: its vector, released here, or the pending error.
PyObject *c_vector_outcome(__Pyx_memviewslice r, std::size_t itemsize)
{
    // A null memview is how a view-returning entry reports failure. It has to be tested before
    // vector_bytes, which dereferences memview.
    if (r.memview == nullptr)
        return error_outcome(ops::error::fetch());
    PyObject *out = vector_bytes(r, itemsize);
    // Releases only after the bytes are copied, since this may be the last acquisition and the
    // elements go with it. The count in the outcome therefore still includes this one, as it does
    // on the C++ side.
    zelkon_ops_release(&r);
    return out;
}

// ---- Every typed call beside its C entry ---------------------------------------------------

struct inputs {
    // The records as view_arg filled them. The C entries get them as they are, while first() and
    // second() wrap the same memory for the C++ calls, so both sides read the same elements. An
    // argument of None leaves a zeroed record: null data and length 0.
    __Pyx_memviewslice a, b;
    std::vector<double> extra;  // the optional arguments given

    template <class T>
    ops::view<const T> first() const
    {
        // Keeps the stride in bytes, so views with gaps reach the C++ layer unchanged. Nothing
        // checks that the memory really holds elements of T; the row that picks T must agree with
        // what the test passed.
        return ops::view<const T>::from_bytes(a.data, static_cast<std::size_t>(a.shape[0]), a.strides[0]);
    }
    template <class T>
    ops::view<const T> second() const
    {
        return ops::view<const T>::from_bytes(b.data, static_cast<std::size_t>(b.shape[0]), b.strides[0]);
    }
    template <class T>
    T at(std::size_t i) const
    {
        T value;
        // Copies instead of dereferencing, so the address need not be aligned for T. The index is
        // made signed before it is multiplied: with a stride of -8, element 2 lies at offset -16.
        std::memcpy(&value, a.data + static_cast<Py_ssize_t>(i) * a.strides[0], sizeof value);
        return value;
    }
    std::size_t given() const { return extra.size(); }
    // An optional-argument record that counts the given arguments, or null for none.
    template <class Record>
    Record *record(Record &r, double first_default, double second_default = 0) const
    {
        // Starts from the defaults and overwrites those that were given. With extra = {0.5} and
        // defaults 1e-5 and 1e-8, the values become 0.5 and 1e-8.
        double values[2] = {first_default, second_default};
        for (std::size_t i = 0; i < given(); ++i)
            values[i] = extra[i];
        std::memset(&r, 0, sizeof r);
        // The count tells the entry how many of the fields were really given, so a field beyond it
        // holds the default only as filler.
        r.__pyx_n = static_cast<int>(given());
        fill(r, values);
        // With nothing given the entry gets a null pointer, the usual form of a call without
        // optional arguments. Otherwise the pointer refers to the caller's r, which must live
        // until the entry returns.
        return given() == 0 ? nullptr : &r;
    }

private:
    // The trailing return type removes this template for records without an atol field, which
    // leaves the plain overloads below to serve the norm and argsort records. A new kind of record
    // needs either an atol and rtol pair or an overload of its own.
    template <class Record>
    static auto fill(Record &r, const double *values) -> decltype(r.atol, void())
    {
        r.rtol = values[0];
        r.atol = values[1];
    }
    static void fill(zelkon_ops_norm_args &r, const double *values) { r.order = values[0]; }
    static void fill(zelkon_ops_cnorm_args &r, const double *values) { r.order = values[0]; }
    // The extra arguments all travel as doubles, so the flag is true for any nonzero value. The
    // argsort row applies the same test on its C++ side.
    static void fill(zelkon_ops_argsort_args &r, const double *values) { r.reverse = values[0] != 0; }
};

using pair_of_outcomes = std::pair<PyObject *, PyObject *>;
using row = std::function<pair_of_outcomes(const inputs &)>;

// With no order given the C++ function is called without the argument, so its own default is what
// gets compared with the C entry's behaviour for a null record. Passing 2.0 here would hide a
// wrong default in the layer.
template <class Call>
PyObject *with_order(const inputs &in, Call call)
{
    if (in.given() == 0)
        return cxx_outcome([&] { return call(); });
    return cxx_outcome([&] { return call(in.extra[0]); });
}

// Calls with exactly as many arguments as were given, leaving the rest to the C++ defaults. With
// one extra value only the first tolerance is passed, while the C record carries a count of 1.
template <class Call>
PyObject *with_tolerances(const inputs &in, Call call)
{
    switch (in.given()) {
    case 0: return cxx_outcome([&] { return call(); });
    case 1: return cxx_outcome([&] { return call(in.extra[0]); });
    default: return cxx_outcome([&] { return call(in.extra[0], in.extra[1]); });
    }
}

const zelkon_ops_api &c() { return api.table(); }

// The C entry of a typed family, by its place in the table, called with the C types.
template <class R, class... Args>
R call_slot(int entry, Args... args)
{
    // Finds the slot by the byte offset listed for the entry and copies the function pointer out
    // of the table. The pointer type comes from R and the deduced Args alone, so the caller must
    // name the entry's exact return type and pass its exact parameter types; the compiler cannot
    // notice a mismatch.
    R (*fn)(Args...);
    std::memcpy(&fn, reinterpret_cast<const char *>(&c()) + zelkon_ops_entries[entry].offset, sizeof fn);
    return fn(args...);
}

// T is the element type of the C++ view and C the return type of the C entry. They differ only for
// complex numbers, where the two types are compared by their bytes.
template <class T, class C>
row sum_row(int entry)
{
    // Captures the entry by value, because the returned function outlives this call inside the
    // static table.
    return [entry](const inputs &in) -> pair_of_outcomes {
        return {cxx_outcome([&] { return api.sum(in.first<T>()); }), c_outcome(call_slot<C>(entry, in.a))};
    };
}
template <class T, class C>
row prod_row(int entry)
{
    return [entry](const inputs &in) -> pair_of_outcomes {
        return {cxx_outcome([&] { return api.prod(in.first<T>()); }), c_outcome(call_slot<C>(entry, in.a))};
    };
}
template <class T>
row equal_row(int entry)
{
    // The C entry returns int and the C++ call a truth value, which pack() widens to int before
    // the bytes are compared.
    return [entry](const inputs &in) -> pair_of_outcomes {
        return {cxx_outcome([&] { return api.equal(in.first<T>(), in.second<T>()); }),
                c_outcome(call_slot<int>(entry, in.a, in.b))};
    };
}

const std::map<std::string, row> &rows()
{
    using cplx = ops::complex;
    // Built at the first call and kept for the life of the process. both() looks rows up by these
    // keys and entry_names() lists them, so a row added here is reachable from the tests with no
    // other change. Each row gives the C++ outcome first and the C outcome second, both as new
    // references.
    static const std::map<std::string, row> table = {
        {"isclose",
         [](const inputs &in) -> pair_of_outcomes {
             // The scalar entries take their two operands from elements 0 and 1 of the first view,
             // so that view needs at least two elements. The second view is not used.
             double x = in.at<double>(0), y = in.at<double>(1);
             zelkon_ops_isclose_args r;
             return {with_tolerances(in, [&](auto... tol) { return api.isclose(x, y, tol...); }),
                     c_outcome(c().isclose(x, y, in.record(r, 1e-5, 1e-8)))};
         }},
        {"cisclose",
         [](const inputs &in) -> pair_of_outcomes {
             // Reads each number as the C struct, which the C entry takes directly, and rebuilds
             // it from its parts as ops::complex for the C++ call.
             auto x = in.at<__pyx_t_double_complex>(0), y = in.at<__pyx_t_double_complex>(1);
             zelkon_ops_cisclose_args r;
             return {with_tolerances(in,
                                     [&](auto... tol) {
                                         return api.cisclose(cplx(x.real, x.imag), cplx(y.real, y.imag), tol...);
                                     }),
                     c_outcome(c().cisclose(x, y, in.record(r, 1e-5, 1e-8)))};
         }},
        {"cequal",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.cequal(in.first<cplx>(), in.second<cplx>()); }),
                     c_outcome(c().cequal(in.a, in.b))};
         }},
        {"allclose",
         [](const inputs &in) -> pair_of_outcomes {
             zelkon_ops_allclose_args r;
             auto xs = in.first<double>(), ys = in.second<double>();
             return {with_tolerances(in, [&](auto... tol) { return api.allclose(xs, ys, tol...); }),
                     c_outcome(c().allclose(in.a, in.b, in.record(r, 1e-5, 1e-8)))};
         }},
        {"callclose",
         [](const inputs &in) -> pair_of_outcomes {
             zelkon_ops_callclose_args r;
             auto xs = in.first<cplx>(), ys = in.second<cplx>();
             return {with_tolerances(in, [&](auto... tol) { return api.callclose(xs, ys, tol...); }),
                     c_outcome(c().callclose(in.a, in.b, in.record(r, 1e-5, 1e-8)))};
         }},
        {"sign",
         [](const inputs &in) -> pair_of_outcomes {
             // The number given to c_vector_outcome is the size of one result element in bytes: 4
             // here, 16 for the complex results and 8 for the others. It has to equal the
             // sizeof(T) that pack() uses on the C++ side, or the byte strings differ in length.
             return {cxx_outcome([&] { return api.sign(in.first<double>()); }), c_vector_outcome(c().sign(in.a), 4)};
         }},
        {"csign",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.csign(in.first<cplx>()); }), c_vector_outcome(c().csign(in.a), 16)};
         }},
        {"fabs",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.fabs(in.first<double>()); }), c_vector_outcome(c().fabs(in.a), 8)};
         }},
        {"cabs",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.cabs(in.first<cplx>()); }), c_vector_outcome(c().cabs(in.a), 8)};
         }},
        {"fabs_width",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.fabs_width(in.first<double>()); }),
                     c_outcome(c().fabs_width(in.a))};
         }},
        {"cabs_width",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.cabs_width(in.first<cplx>()); }),
                     c_outcome(c().cabs_width(in.a))};
         }},
        {"sqrt",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.sqrt(in.first<double>()); }), c_vector_outcome(c().sqrt(in.a), 8)};
         }},
        {"csqrt",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.csqrt(in.first<cplx>()); }), c_vector_outcome(c().csqrt(in.a), 16)};
         }},
        {"norm",
         [](const inputs &in) -> pair_of_outcomes {
             zelkon_ops_norm_args r;
             auto xs = in.first<double>();
             return {with_order(in, [&](auto... order) { return api.norm(xs, order...); }),
                     c_outcome(c().norm(in.a, in.record(r, 2.0)))};
         }},
        {"cnorm",
         [](const inputs &in) -> pair_of_outcomes {
             zelkon_ops_cnorm_args r;
             auto xs = in.first<cplx>();
             return {with_order(in, [&](auto... order) { return api.cnorm(xs, order...); }),
                     c_outcome(c().cnorm(in.a, in.record(r, 2.0)))};
         }},
        {"permute",
         [](const inputs &in) -> pair_of_outcomes {
             // The second view holds the indices and is read as unsigned long, so the test must
             // supply elements of that width.
             return {cxx_outcome([&] { return api.permute(in.first<double>(), in.second<unsigned long>()); }),
                     c_vector_outcome(c().permute(in.a, in.b), 8)};
         }},
        {"cprod",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.cprod(in.first<cplx>()); }), c_outcome(c().cprod(in.a))};
         }},
        {"mean",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.mean(in.first<double>()); }), c_outcome(c().mean(in.a))};
         }},
        {"min",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.min(in.first<double>()); }), c_outcome(c().min(in.a))};
         }},
        {"max",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.max(in.first<double>()); }), c_outcome(c().max(in.a))};
         }},
        {"argmin",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.argmin(in.first<double>()); }), c_outcome(c().argmin(in.a))};
         }},
        {"argmax",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.argmax(in.first<double>()); }), c_outcome(c().argmax(in.a))};
         }},
        {"argminmax",
         [](const inputs &in) -> pair_of_outcomes {
             return {cxx_outcome([&] { return api.argminmax(in.first<double>()); }),
                     c_outcome(c().argminmax(in.a))};
         }},
        {"sort",
         // Each side sorts its own contiguous copy of the input.
         [](const inputs &in) -> pair_of_outcomes {
             // Sorting works in place, so each side needs its own data. The elements are gathered
             // through the stride, and the input itself stays unsorted for the caller.
             std::vector<double> mine, theirs;
             for (std::size_t i = 0; i < static_cast<std::size_t>(in.a.shape[0]); ++i)
                 mine.push_back(in.at<double>(i));
             // Copied before the C++ sort runs; taken later, the C entry would be handed data that
             // is already sorted.
             theirs = mine;
             PyObject *cxx = cxx_outcome([&] {
                 api.sort(mine);
                 // Returns the sorted bytes as a string because sort has no result of its own to
                 // pack. If the call throws, the outcome is the error instead.
                 return std::string(reinterpret_cast<const char *>(mine.data()), 8 * mine.size());
             });
             c().sort(zelkon_ops_view_of(theirs.data(), static_cast<Py_ssize_t>(theirs.size()), 8));
             return {cxx, PyBytes_FromStringAndSize(reinterpret_cast<const char *>(theirs.data()),
                                                    static_cast<Py_ssize_t>(8 * theirs.size()))};
         }},
        {"argsort",
         [](const inputs &in) -> pair_of_outcomes {
             zelkon_ops_argsort_args r;
             auto xs = in.first<double>();
             // Without an extra value the reverse argument is left out, so the layer's default
             // meets the null record of the C call below.
             PyObject *cxx = in.given() == 0 ? cxx_outcome([&] { return api.argsort(xs); })
                                             : cxx_outcome([&] { return api.argsort(xs, in.extra[0] != 0); });
             return {cxx, c_vector_outcome(c().argsort(in.a, in.record(r, 0.0)), 8)};
         }},
        {"__pyx_fuse_0equal", equal_row<int>(ZELKON_OPS_ENTRY_equal_int)},
        {"__pyx_fuse_1equal", equal_row<unsigned int>(ZELKON_OPS_ENTRY_equal_uint)},
        {"__pyx_fuse_2equal", equal_row<long>(ZELKON_OPS_ENTRY_equal_long)},
        {"__pyx_fuse_3equal", equal_row<unsigned long>(ZELKON_OPS_ENTRY_equal_ulong)},
        {"__pyx_fuse_4equal", equal_row<float>(ZELKON_OPS_ENTRY_equal_float)},
        {"__pyx_fuse_5equal", equal_row<double>(ZELKON_OPS_ENTRY_equal_double)},
        {"__pyx_fuse_0sum", sum_row<int, int>(ZELKON_OPS_ENTRY_sum_int)},
        {"__pyx_fuse_1sum", sum_row<unsigned int, unsigned int>(ZELKON_OPS_ENTRY_sum_uint)},
        {"__pyx_fuse_2sum", sum_row<long, long>(ZELKON_OPS_ENTRY_sum_long)},
        {"__pyx_fuse_3sum", sum_row<unsigned long, unsigned long>(ZELKON_OPS_ENTRY_sum_ulong)},
        {"__pyx_fuse_4sum", sum_row<float, float>(ZELKON_OPS_ENTRY_sum_float)},
        {"__pyx_fuse_5sum", sum_row<double, double>(ZELKON_OPS_ENTRY_sum_double)},
        {"__pyx_fuse_6sum", sum_row<cplx, __pyx_t_double_complex>(ZELKON_OPS_ENTRY_sum_complex)},
        {"__pyx_fuse_0prod", prod_row<int, int>(ZELKON_OPS_ENTRY_prod_int)},
        {"__pyx_fuse_1prod", prod_row<unsigned int, unsigned int>(ZELKON_OPS_ENTRY_prod_uint)},
        {"__pyx_fuse_2prod", prod_row<long, long>(ZELKON_OPS_ENTRY_prod_long)},
        {"__pyx_fuse_3prod", prod_row<unsigned long, unsigned long>(ZELKON_OPS_ENTRY_prod_ulong)},
        {"__pyx_fuse_4prod", prod_row<float, float>(ZELKON_OPS_ENTRY_prod_float)},
        {"__pyx_fuse_5prod", prod_row<double, double>(ZELKON_OPS_ENTRY_prod_double)},
        {"__pyx_fuse_6prod", prod_row<cplx, __pyx_t_double_complex>(ZELKON_OPS_ENTRY_prod_complex)},
    };
    return table;
}

bool view_arg(PyObject *arg, __Pyx_memviewslice &out)
{
    // Zeroes the record first, so None yields an empty view with null data, and a failed parse
    // leaves nothing half filled. Otherwise the argument is a tuple of address (or None), length
    // and stride in bytes. No reference to the memory's owner is taken; the test must keep it
    // alive.
    out = __Pyx_memviewslice{};
    if (arg == Py_None)
        return true;
    void *data;
    Py_ssize_t n, stride;
    PyObject *address;
    if (!PyArg_ParseTuple(arg, "Onn", &address, &n, &stride))
        return false;
    data = address == Py_None ? nullptr : PyLong_AsVoidPtr(address);
    // PyLong_AsVoidPtr returns null both for the address 0 and for a failed conversion, so only
    // the pending exception tells them apart.
    if (PyErr_Occurred())
        return false;
    out = zelkon_ops_view_of(data, n, stride);
    return true;
}

// ---- Ownership: results kept by C++ code, driven from the tests -----------------------------

std::map<long, ops::result<double>> kept;
// Incremented before use, so handles start at 1 and are not reused after a drop. Handle 0, the
// default for `other` in act(), thus finds nothing.
long next_handle = 0;

long keep(ops::result<double> r)
{
    // The map takes over the result by move, so keeping it adds no acquisition. Elements of a
    // std::map stay in place when others are inserted, which lets act() hold a pointer from find()
    // while a new result is kept.
    kept.emplace(++next_handle, std::move(r));
    return next_handle;
}

// Returns a pointer into the map, good until that handle is erased, or null with a KeyError
// pending that the caller should pass on. A handle whose result was moved away is still found,
// because only the drop steps remove entries.
ops::result<double> *find(long handle)
{
    auto it = kept.find(handle);
    if (it == kept.end()) {
        PyErr_Format(PyExc_KeyError, "no result %ld", handle);
        return nullptr;
    }
    return &it->second;
}

// A weak reference does not keep the memview object alive, so the tests can see when the last
// acquisition has gone. The result must still hold a record, since an emptied one has no object to
// refer to.
PyObject *weak_owner(const ops::result<double> &r)
{
    return PyWeakref_NewRef(reinterpret_cast<PyObject *>(r.record().memview), nullptr);
}

int count_of(const ops::result<double> &r) { return *r.record().memview->acquisition_count_aligned_p; }

// ---- Python-callable functions -------------------------------------------------------------

PyObject *both(PyObject *, PyObject *args)
{
    const char *name;
    PyObject *a, *b, *extra;
    if (!PyArg_ParseTuple(args, "sOOO", &name, &a, &b, &extra))
        return nullptr;
    inputs in;
    if (!view_arg(a, in.a) || !view_arg(b, in.b))
        return nullptr;
    PyObject *items = PySequence_Tuple(extra);
    if (items == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i)
        in.extra.push_back(PyFloat_AsDouble(PyTuple_GET_ITEM(items, i)));
    // The doubles are already copied, so the tuple can go before the check below. PyFloat_AsDouble
    // signals failure by a pending exception, since -1.0 is also a valid value; looking after the
    // loop lets both paths share this one release.
    Py_DECREF(items);
    if (PyErr_Occurred())
        return nullptr;
    auto found = rows().find(name);
    if (found == rows().end())
        return PyErr_Format(PyExc_KeyError, "%s", name);
    pair_of_outcomes outcomes = found->second(in);
    // "N" hands both references over to the tuple; "O" would add one to each and leak them.
    return Py_BuildValue("(NN)", outcomes.first, outcomes.second);
}

PyObject *entry_names(PyObject *, PyObject *)
{
    PyObject *names = PyList_New(0);
    // The map iterates in key order, so the names come out sorted.
    for (const auto &entry : rows()) {
        PyObject *name = PyUnicode_FromString(entry.first.c_str());
        PyList_Append(names, name);
        // PyList_Append takes its own reference, so the one from the creation is dropped here. The
        // other loops that fill lists follow the same pattern.
        Py_DECREF(name);
    }
    return names;
}

// make(view): a kept fabs result -> handle
PyObject *make(PyObject *, PyObject *arg)
{
    __Pyx_memviewslice xs;
    if (!view_arg(arg, xs))
        return nullptr;
    // The call and the keeping both happen inside the guarded lambda: if fabs throws, nothing
    // enters the map and no handle is used up.
    return ops::catch_errors([&] {
        auto v = ops::view<const double>::from_bytes(xs.data, static_cast<std::size_t>(xs.shape[0]), xs.strides[0]);
        return PyLong_FromLong(keep(api.fabs(v)));
    });
}

// act(what, handle[, other]): share, take (move-construct), assign (move other into handle),
// reset, drop (destroy); returns the new handle or None.
PyObject *act(PyObject *, PyObject *args)
{
    const char *what;
    long handle, other = 0;
    if (!PyArg_ParseTuple(args, "sl|l", &what, &handle, &other))
        return nullptr;
    ops::result<double> *r = find(handle);
    if (r == nullptr)
        return nullptr;
    const std::string step = what;
    // Adds a second handle on the same vector; the first one keeps its hold.
    if (step == "share")
        return PyLong_FromLong(keep(r->share()));
    // The new handle owns the vector afterwards. The old handle stays in the map with a moved-from
    // result, so the tests can look at that state and must still drop it.
    if (step == "take")
        return PyLong_FromLong(keep(std::move(*r)));
    // Whatever the target held before is given up by the assignment. Both handles remain in the
    // map, the source one moved-from.
    if (step == "assign") {
        ops::result<double> *source = find(other);
        if (source == nullptr)
            return nullptr;
        *r = std::move(*source);
    } else if (step == "self-assign") {
        // Moves the result onto itself through a second name for the same object, the case in
        // which a move assignment that releases first would lose the vector.
        ops::result<double> &same = *r;
        *r = std::move(same);
    } else if (step == "reset") {
        r->reset();
    } else if (step == "drop") {
        // Destroys the result together with its map entry, after which r dangles; nothing below
        // uses it.
        kept.erase(handle);
    } else if (step == "drop unlocked") {
        // The map is shared and guarded by the interpreter lock, so the result is moved out and
        // its entry erased while the lock is held. Only the reset runs without it, which puts the
        // release of the acquisition on a thread that does not hold the lock.
        ops::result<double> going = std::move(*r);
        kept.erase(handle);
        Py_BEGIN_ALLOW_THREADS
        going.reset();
        Py_END_ALLOW_THREADS
    } else {
        return PyErr_Format(PyExc_ValueError, "unknown step %s", what);
    }
    Py_RETURN_NONE;
}

// look(handle) -> (address of the record, bool, size, values)
PyObject *look(PyObject *, PyObject *arg)
{
    ops::result<double> *r = find(PyLong_AsLong(arg));
    if (r == nullptr)
        return nullptr;
    PyObject *values = PyList_New(0);
    for (double x : *r) {
        PyObject *item = PyFloat_FromDouble(x);
        PyList_Append(values, item);
        Py_DECREF(item);
    }
    // "N" gives away the new references to the address and the list, while "O" is right for the
    // borrowed True or False.
    return Py_BuildValue("(NOnN)", PyLong_FromVoidPtr(const_cast<__Pyx_memviewslice *>(&r->record())),
                         bool(*r) ? Py_True : Py_False, static_cast<Py_ssize_t>(r->size()), values);
}

// hand_over(handle) -> the 208 bytes of the record, whose acquisition is now the caller's
PyObject *hand_over(PyObject *, PyObject *arg)
{
    ops::result<double> *r = find(PyLong_AsLong(arg));
    if (r == nullptr)
        return nullptr;
    // The acquisition leaves with the bytes: the caller has to release it through a copy of this
    // record, or the vector stays alive. The handle itself remains in the map until it is dropped.
    return bytes_of(r->release_record());
}

// early_return(view, stop): keeps results in a growing std::vector and returns from inside
// the loop at step `stop` -> (acquisitions of the kept ones just before, weak owners)
PyObject *early_return_loop(const ops::view<const double> &xs, int stop, PyObject *watch)
{
    std::vector<ops::result<double>> results;  // moved on every growth
    for (int step = 0;; ++step) {
        ops::result<double> r = api.fabs(xs);
        // Recorded for every step, including the one that returns, so that the result still in the
        // local variable is watched as well as those in the vector.
        PyObject *owner = weak_owner(r);
        PyList_Append(watch, owner);
        Py_DECREF(owner);
        // With stop = 2, steps 0 and 1 are in the vector, so counts has two entries and watch has
        // three. The return then destroys r and the whole vector on the way out.
        if (step == stop) {
            PyObject *counts = PyList_New(0);
            for (const auto &k : results) {
                PyObject *c = PyLong_FromLong(count_of(k));
                PyList_Append(counts, c);
                Py_DECREF(c);
            }
            return counts;
        }
        results.push_back(std::move(r));
    }
}

PyObject *early_return(PyObject *, PyObject *args)
{
    PyObject *view;
    int stop;
    __Pyx_memviewslice xs;
    if (!PyArg_ParseTuple(args, "Oi", &view, &stop) || !view_arg(view, xs))
        return nullptr;
    PyObject *watch = PyList_New(0);
    auto v = ops::view<const double>::from_bytes(xs.data, static_cast<std::size_t>(xs.shape[0]), xs.strides[0]);
    // The counts are read while the results live. When this call returns they have all been
    // destroyed, so the weak references in watch tell whether the growth moves or the early return
    // left an acquisition behind.
    PyObject *counts = early_return_loop(v, stop, watch);
    return Py_BuildValue("(NN)", counts, watch);
}

// throw_while_alive(view, empty view): a result and a shared copy are alive when a
// failing call throws; -> (weak owner, what(), owner alive while caught?) with the error
// caught outside the scope that held them.
PyObject *throw_while_alive(PyObject *, PyObject *args)
{
    PyObject *a, *b;
    __Pyx_memviewslice xs, empty;
    if (!PyArg_ParseTuple(args, "OO", &a, &b) || !view_arg(a, xs) || !view_arg(b, empty))
        return nullptr;
    auto v = ops::view<const double>::from_bytes(xs.data, static_cast<std::size_t>(xs.shape[0]), xs.strides[0]);
    // The length is fixed at 0 whatever the second argument says, which makes the sqrt call below
    // the failing one.
    auto e = ops::view<const double>::from_bytes(empty.data, 0, 8);
    PyObject *owner = nullptr;
    try {
        ops::result<double> first = api.fabs(v);
        ops::result<double> copy = first.share();
        // The weak reference is taken before the failing call and stored outside the try block,
        // because both results are destroyed by the unwinding before the handler starts.
        owner = weak_owner(first);
        ops::result<double> never = api.sqrt(e);
        owner = nullptr;  // not reached
    } catch (const ops::error &error) {
        // Calling a weak reference returns a new reference to the object, or to None once it has
        // died. None here shows that unwinding released both the result and its shared copy.
        PyObject *alive = PyObject_CallObject(owner, nullptr);  // the owner, or None once it is gone
        return Py_BuildValue("(NsN)", owner, error.what(), alive);
    }
    return PyErr_Format(PyExc_AssertionError, "sqrt of an empty vector did not throw");
}

// fail(entry, how): calls a view-returning entry on an empty vector, catches the error and
// restores it, so that it is this call's exception. how: "locked" (the call holds the lock),
// "unlocked" (the lock released around the call, the error caught, copied and destroyed
// without it), "foreign" (the call made on a thread the interpreter has never seen),
// "attached" (on such a thread under an attached_thread guard, which must give it a
// thread state of its own for the guard's life and no longer).
std::optional<ops::error> failure_of(const std::string &entry)
{
    // Gives the empty views a real, non-null address, so the failure comes from the length and not
    // from a null pointer. With length 0 the double is not read as an element.
    double none = 0;
    ops::view<const double> empty(&none, 0);
    ops::view<const ops::complex> cempty(reinterpret_cast<const ops::complex *>(&none), 0);
    try {
        if (entry == "sign") api.sign(empty);
        else if (entry == "csign") api.csign(cempty);
        else if (entry == "fabs") api.fabs(empty);
        else if (entry == "cabs") api.cabs(cempty);
        else if (entry == "sqrt") api.sqrt(empty);
        else if (entry == "csqrt") api.csqrt(cempty);
        else if (entry == "argsort") api.argsort(empty, true);
        else if (entry == "permute") api.permute(empty, ops::view<const unsigned long>());
        else if (entry == "permute short") {
            // Two values but only one index: here neither view is empty, and the mismatch in
            // length is what has to fail.
            double xs[2] = {1, 2};
            unsigned long inds[1] = {0};
            api.permute(ops::view<const double>(xs, 2), ops::view<const unsigned long>(inds, 1));
        }
    } catch (const ops::error &e) {
        // The exception object ends with the handler, so the error leaves as a copy. That makes
        // the copying and the destruction happen on the calling thread, in whatever lock state it
        // has.
        std::optional<ops::error> copy = e;
        return copy;
    }
    // Reached when the entry did not throw, and also for a name that matches none of the branches.
    return std::nullopt;
}

// Lives on the stack of fail() and is shared with the new thread. Nothing locks it: the starter
// fills it before the thread exists and reads caught and states_right only after the join.
struct foreign_failure {
    std::string entry;
    bool attached;
    std::optional<ops::error> caught;
    bool states_right = true;
};

void *run_foreign_failure(void *argument)
{
    auto *call = static_cast<foreign_failure *>(argument);
    std::optional<ops::attached_thread> attachment;
    if (call->attached) {
        attachment.emplace();
        // Under the guard the thread must have a thread state but must not hold the interpreter
        // lock, hence the two opposite checks.
        call->states_right = PyGILState_GetThisThreadState() != nullptr && !PyGILState_Check();
    }
    { std::optional<ops::error> gone = failure_of(call->entry); }  // the last copy goes here
    // The first failure above is destroyed entirely on this thread; this second one is kept and
    // handed to the starter, so it outlives both the guard and the thread.
    call->caught = failure_of(call->entry);
    if (call->attached) {
        PyThreadState *inside = PyGILState_GetThisThreadState();
        { ops::attached_thread nested; }
        // A nested guard must neither replace the outer one's thread state nor remove it when it
        // ends. After the outer guard is reset as well, the thread must have no state at all, as
        // before. Each check is joined to the earlier ones, so one failure is not overwritten.
        call->states_right = call->states_right && PyGILState_GetThisThreadState() == inside;
        attachment.reset();
        call->states_right = call->states_right && PyGILState_GetThisThreadState() == nullptr;
    }
    return nullptr;
}

PyObject *fail(PyObject *, PyObject *args)
{
    const char *entry, *how;
    if (!PyArg_ParseTuple(args, "ss", &entry, &how))
        return nullptr;
    const std::string mode = how;
    std::optional<ops::error> caught;
    if (mode == "locked") {
        caught = failure_of(entry);
    } else if (mode == "unlocked") {
        Py_BEGIN_ALLOW_THREADS
        { std::optional<ops::error> gone = failure_of(entry); }  // the last copy goes without the lock
        caught = failure_of(entry);
        Py_END_ALLOW_THREADS
    } else {
        // Takes every mode other than "locked" and "unlocked"; only "attached" turns the guard on,
        // so any other word runs as "foreign".
        foreign_failure call{entry, mode == "attached", std::nullopt};
        pthread_t thread;
        int failed;
        // The lock must be free during the join: the new thread needs it to raise and handle
        // Python errors, and joining while holding it would leave both waiting for each other.
        Py_BEGIN_ALLOW_THREADS
        failed = pthread_create(&thread, nullptr, run_foreign_failure, &call);
        if (!failed)
            pthread_join(thread, nullptr);
        Py_END_ALLOW_THREADS
        if (failed)
            return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
        if (!call.states_right)
            return PyErr_Format(PyExc_AssertionError, "the guard left the thread states wrong");
        caught = std::move(call.caught);
    }
    if (!caught)
        Py_RETURN_NONE;
    // Catching must have taken the exception out of the interpreter. This is checked before
    // restore(), which makes one pending again.
    if (PyErr_Occurred())
        return PyErr_Format(PyExc_AssertionError, "an error was left pending after the catch");
    // Puts the error back as the pending exception, and the null return makes it the outcome of
    // this Python call. A return of None, above, means that the entry did not throw.
    caught->restore();
    return nullptr;
}

// what(entry) -> (type, what()) of the failure, with nothing left pending
PyObject *what(PyObject *, PyObject *arg)
{
    const char *entry = PyUnicode_AsUTF8(arg);
    if (entry == nullptr)
        return nullptr;
    // Runs with the lock held throughout. Unlike fail() it does not restore the error, so the
    // caller gets the pair as an ordinary value.
    std::optional<ops::error> caught = failure_of(entry);
    if (!caught)
        Py_RETURN_NONE;
    return error_outcome(*caught);
}

// ---- Buffers ----------------------------------------------------------------------------------

template <class T>
PyObject *number(T value)
{
    // Only the branch that fits T is compiled. Complex has to come first because it is neither a
    // floating-point nor a signed type to the traits, and would otherwise fall through to the
    // unsigned conversion.
    if constexpr (std::is_same_v<T, ops::complex>)
        return PyComplex_FromDoubles(value.real(), value.imag());
    else if constexpr (std::is_floating_point_v<T>)
        return PyFloat_FromDouble(value);
    else if constexpr (std::is_signed_v<T>)
        return PyLong_FromLong(value);
    else
        return PyLong_FromUnsignedLong(value);
}

// (sum through the layer, length, stride in bytes) of a buffer of T
template <class T>
PyObject *sum_of_buffer(PyObject *object)
{
    ops::buffer<const T> xs(object);
    // Refers into xs, so it may be used only while the buffer object lives; the tuple below copies
    // the numbers out before xs is destroyed.
    const ops::view<const T> &v = xs.get();
    return Py_BuildValue("(Nnn)", number(api.sum(xs)), static_cast<Py_ssize_t>(v.size()),
                         static_cast<Py_ssize_t>(v.stride_bytes()));
}

// buffer_sum(element type name, object)
PyObject *buffer_sum(PyObject *, PyObject *args)
{
    const char *kind;
    PyObject *object;
    if (!PyArg_ParseTuple(args, "sO", &kind, &object))
        return nullptr;
    const std::string k = kind;
    // Both taking the buffer and summing it can throw, so the whole choice runs inside the guard.
    // The names are matched by exact spelling, and an unknown one returns null with a ValueError
    // already pending.
    return ops::catch_errors([&]() -> PyObject * {
        if (k == "int") return sum_of_buffer<int>(object);
        if (k == "unsigned int") return sum_of_buffer<unsigned int>(object);
        if (k == "long") return sum_of_buffer<long>(object);
        if (k == "unsigned long") return sum_of_buffer<unsigned long>(object);
        if (k == "float") return sum_of_buffer<float>(object);
        if (k == "double") return sum_of_buffer<double>(object);
        if (k == "complex") return sum_of_buffer<ops::complex>(object);
        return PyErr_Format(PyExc_ValueError, "unknown element type %s", kind);
    });
}

// sort_buffer(object): sorts a writable buffer of doubles in place
PyObject *sort_buffer(PyObject *, PyObject *object)
{
    return ops::catch_errors([&]() -> PyObject * {
        // Asks for non-const elements, unlike sum_of_buffer, because the sort writes through the
        // view. The buffer is held until the lambda returns, so the object's memory stays in place
        // during the sort.
        ops::buffer<double> xs(object);
        api.sort(xs);
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"both", both, METH_VARARGS, nullptr},
    {"entry_names", entry_names, METH_NOARGS, nullptr},
    {"make", make, METH_O, nullptr},
    {"act", act, METH_VARARGS, nullptr},
    {"look", look, METH_O, nullptr},
    {"hand_over", hand_over, METH_O, nullptr},
    {"early_return", early_return, METH_VARARGS, nullptr},
    {"throw_while_alive", throw_while_alive, METH_VARARGS, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"what", what, METH_O, nullptr},
    {"buffer_sum", buffer_sum, METH_VARARGS, nullptr},
    {"sort_buffer", sort_buffer, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in globals, here api, kept and next_handle, and
// so does not support separate copies per sub-interpreter.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_zelkon_cxx_probe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__zelkon_cxx_probe(void)
{
    // Binds the table before the module exists, so no function can be called with it unfilled. On
    // failure the null return makes the Python import fail.
    if (api.import() != 0)
        return nullptr;
    return PyModule_Create(&definition);
}
