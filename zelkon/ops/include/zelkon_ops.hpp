// zelkon_ops.hpp - a header-only C++17 layer over zelkon_ops.h for compiled callers.
//
//   static zelkon::ops::api ops;                 // at module init, under the lock:
//   if (ops.import() != 0) return nullptr;       // ImportError / TypeError set, as in C
//
//   zelkon::ops::buffer<const double> xs(object);       // any 1-D buffer of doubles
//   double l3 = ops.norm(xs, 3.0);
//   zelkon::ops::result<unsigned long> inds = ops.argsort(xs, /*reverse=*/true);
//   zelkon::ops::result<double> sorted = ops.permute(xs, inds);
//
// Ownership: a result<T> holds the one acquisition its kernel handed over and releases it
// in its destructor; share() makes a counted copy. Views and buffers are borrowed by the
// kernels for one call, exactly as in C.
//
// Errors: a kernel that propagates its failure makes the typed call throw
// zelkon::ops::error, which holds the pending exception; error::restore() makes it this
// thread's pending error again, for the caller's own `return NULL`. Kernels that report
// instead (min of an empty vector, ...) return their fallback values and throw nothing.
//
// Threads: the typed calls may be made with or without the interpreter lock, from any
// thread, like the C entries; the layer takes the lock itself where it touches objects.
// Constructing a buffer<T> needs the lock (it asks an object for its buffer). Your own
// worker threads make an attached_thread first, so that those takes stay cheap.
#ifndef ZELKON_OPS_HPP
#define ZELKON_OPS_HPP

#include "zelkon_ops.h"
#include "zelkon_ops_lock.hpp"

#include <complex>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace zelkon::ops {

// The C interface's double complex is two doubles, real part first: std::complex<double>
// is guaranteed to have that layout.
using complex = std::complex<double>;
static_assert(sizeof(complex) == sizeof(__pyx_t_double_complex) &&
                  alignof(complex) == alignof(__pyx_t_double_complex),
              "std::complex<double> must be laid out like __pyx_t_double_complex");

namespace detail {

inline __pyx_t_double_complex to_c(complex z) { return {z.real(), z.imag()}; }
inline complex from_c(__pyx_t_double_complex z) { return {z.real, z.imag}; }
template <class T>
T from_c(T value)
{
    return value;
}

inline __Pyx_memviewslice empty_record()
{
    return __Pyx_memviewslice{};
}

}  // namespace detail

// ---- Threads -----------------------------------------------------------------------

// ---- Errors ------------------------------------------------------------------------

// A Python exception taken out of the error indicator: its type, value and traceback as
// owned references, and a message made when it was taken. Copies share the references;
// the last copy drops them under the interpreter lock, so an error may be caught,
// copied and destroyed on any thread, with or without the lock.
class error : public std::exception {
public:
    // Takes this thread's pending exception (SystemError if none is pending).
    static error fetch()
    {
        auto taken = std::make_shared<state>();  // allocated first: a failure leaves the error pending
        detail::gil lock;
        PyErr_Fetch(&taken->type, &taken->value, &taken->traceback);
        if (taken->type == nullptr) {
            PyErr_SetString(PyExc_SystemError, "zelkon.ops: no exception was pending");
            PyErr_Fetch(&taken->type, &taken->value, &taken->traceback);
        }
        PyErr_NormalizeException(&taken->type, &taken->value, &taken->traceback);
        taken->message = describe(taken->type, taken->value);
        return error(std::move(taken));
    }

    // "ValueError: Invalid shape in axis 0: 0.", as the interpreter prints the exception.
    const char *what() const noexcept override { return taken_->message.c_str(); }

    // Makes the exception this thread's pending error again, with its traceback, so that
    // returning NULL from a Python-callable function raises it. May be called repeatedly.
    void restore() const
    {
        detail::gil lock;
        Py_XINCREF(taken_->type);
        Py_XINCREF(taken_->value);
        Py_XINCREF(taken_->traceback);
        PyErr_Restore(taken_->type, taken_->value, taken_->traceback);
    }

    // Borrowed; valid while this error lives. Use them under the interpreter lock.
    PyObject *type() const noexcept { return taken_->type; }
    PyObject *value() const noexcept { return taken_->value; }
    PyObject *traceback() const noexcept { return taken_->traceback; }

private:
    struct state {
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        std::string message;

        state() = default;
        state(const state &) = delete;
        state &operator=(const state &) = delete;
        ~state()
        {
            if (type == nullptr && value == nullptr && traceback == nullptr)
                return;
            detail::gil lock;
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
    };

    explicit error(std::shared_ptr<const state> taken) noexcept : taken_(std::move(taken)) {}

    // Under the lock, with the error indicator clear (the exception has been taken out).
    static std::string describe(PyObject *type, PyObject *value)
    {
        std::string message = PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "?";
        PyObject *text = value != nullptr ? PyObject_Str(value) : nullptr;
        const char *utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
        if (utf8 == nullptr)
            PyErr_Clear();  // an exception that cannot say what it is still has its type
        else if (*utf8 != '\0')
            message.append(": ").append(utf8);
        Py_XDECREF(text);
        return message;
    }

    std::shared_ptr<const state> taken_;
};

namespace detail {

// Raises `type` with a message made by PyErr_Format and throws it as an error. Both
// under one take of the lock: a thread the interpreter has never seen keeps its error
// only that long.
template <class... Args>
[[noreturn]] void raise(PyObject *type, const char *format, Args... args)
{
    gil lock;
    PyErr_Format(type, format, args...);
    throw error::fetch();
}

}  // namespace detail

// Runs the body of a Python-callable function and turns what it throws into the pending
// Python error: an error is restored, bad_alloc becomes MemoryError and any other
// exception RuntimeError. Returns the body's result, or NULL when it threw.
template <class Body>
PyObject *catch_errors(Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        detail::gil lock;
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        detail::gil lock;
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        detail::gil lock;
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// ---- Element types -----------------------------------------------------------------

namespace detail {

// One traits struct per element type: its name, the kind of buffer format that holds it
// ('i' signed, 'u' unsigned, 'f' real, 'c' complex), and its entries in the typed families.
template <class T>
struct element {
    static constexpr bool known = false;
};

#define ZELKON_OPS_ELEMENT_(type, spelled, letter, suffix)                  \
    template <>                                                             \
    struct element<type> {                                                  \
        static constexpr bool known = true;                                 \
        static constexpr const char *name = spelled;                        \
        static constexpr char kind = letter;                                \
        static constexpr auto sum = &zelkon_ops_api::sum_##suffix;          \
        static constexpr auto prod = &zelkon_ops_api::prod_##suffix;        \
        static constexpr auto equal = &zelkon_ops_api::equal_##suffix;      \
    };
ZELKON_OPS_ELEMENT_(int, "int", 'i', int)
ZELKON_OPS_ELEMENT_(unsigned int, "unsigned int", 'u', uint)
ZELKON_OPS_ELEMENT_(long, "long", 'i', long)
ZELKON_OPS_ELEMENT_(unsigned long, "unsigned long", 'u', ulong)
ZELKON_OPS_ELEMENT_(float, "float", 'f', float)
ZELKON_OPS_ELEMENT_(double, "double", 'f', double)
#undef ZELKON_OPS_ELEMENT_

// Equality of complex vectors is its own entry, cequal, outside the family.
template <>
struct element<complex> {
    static constexpr bool known = true;
    static constexpr const char *name = "double complex";
    static constexpr char kind = 'c';
    static constexpr auto sum = &zelkon_ops_api::sum_complex;
    static constexpr auto prod = &zelkon_ops_api::prod_complex;
};

// The kind of element a buffer format names, by the letters of the interpreter's buffer
// protocol with native or little-endian byte order (0 for anything else). The item size
// is the buffer's own, so "l" is 8 bytes natively and 4 bytes with "<" or "=".
inline char format_kind(const char *format)
{
    if (format == nullptr)
        return 'u';  // no format means unsigned bytes
    if (*format == '@' || *format == '=' || (*format == '<' && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ||
        ((*format == '>' || *format == '!') && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__))
        ++format;
    char kind = 0;
    switch (*format) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind = 'i'; break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind = 'u'; break;
    case 'e': case 'f': case 'd': kind = 'f'; break;
    case 'Z':
        ++format;
        kind = (*format == 'e' || *format == 'f' || *format == 'd') ? 'c' : 0;
        break;
    default: return 0;
    }
    return format[1] == '\0' ? kind : 0;
}

}  // namespace detail

template <class T>
class view;
template <class T>
class buffer;

namespace detail {

template <class T>
struct is_strided : std::false_type {};
template <class T>
struct is_strided<view<T>> : std::true_type {};
template <class T>
struct is_strided<buffer<T>> : std::true_type {};

template <class C, class T, class = void>
struct is_contiguous_of : std::false_type {};
// Anything with data() and size() whose data() points at T, except the strided views.
template <class C, class T>
struct is_contiguous_of<C, T,
                        std::void_t<decltype(std::declval<C &>().data()), decltype(std::declval<C &>().size())>>
    : std::bool_constant<!is_strided<std::remove_cv_t<std::remove_reference_t<C>>>::value &&
                         std::is_convertible_v<decltype(std::declval<C &>().data()), T *>> {};

}  // namespace detail

// ---- Views -------------------------------------------------------------------------

// A one-dimensional input view of elements of T (const T for vectors a kernel only reads).
// It has no owner: whoever made it keeps the memory alive and unchanged during each call.
template <class T>
class view {
    using value_type_ = std::remove_const_t<T>;
    static_assert(detail::element<value_type_>::known,
                  "elements are int, unsigned int, long, unsigned long, float, double or zelkon::ops::complex");

public:
    using element_type = T;
    using value_type = value_type_;
    using address = std::conditional_t<std::is_const_v<T>, const void *, void *>;

    view() noexcept : view(static_cast<T *>(nullptr), 0) {}

    // `length` elements from `data` on, `stride` elements apart (zero and negative too).
    view(T *data, std::size_t length, std::ptrdiff_t stride = 1) noexcept
        : view(from_bytes(data, length, stride * static_cast<std::ptrdiff_t>(sizeof(T))))
    {
    }

    // `length` elements from `data` on, `stride_bytes` bytes apart; the stride need not be
    // a multiple of the element size.
    static view from_bytes(address data, std::size_t length, std::ptrdiff_t stride_bytes) noexcept
    {
        return view(zelkon_ops_view_of(const_cast<void *>(data), static_cast<Py_ssize_t>(length), stride_bytes));
    }

    // A contiguous container: std::vector, std::array, a result<T> ...
    template <class C, std::enable_if_t<detail::is_contiguous_of<C, T>::value, int> = 0>
    view(C &&container) noexcept : view(container.data(), container.size())
    {
    }

    // A view that may write converts to one that only reads.
    template <class U, std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>, int> = 0>
    view(const view<U> &other) noexcept : record_(other.record())
    {
    }

    address data() const noexcept { return record_.data; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(record_.shape[0]); }
    std::ptrdiff_t stride_bytes() const noexcept { return record_.strides[0]; }
    const __Pyx_memviewslice &record() const noexcept { return record_; }

private:
    explicit view(const __Pyx_memviewslice &record) noexcept : record_(record) {}
    __Pyx_memviewslice record_;
};

// The buffer of a Python object, held for the holder's lifetime and checked to be one
// direct dimension of elements of T (writable unless T is const). Construct it with the
// interpreter lock held; it throws error (TypeError, BufferError, ValueError) if the
// object has no such buffer. The destructor takes the lock itself to release the buffer.
// Not copyable or movable: the interpreter's buffer record may point into itself.
template <class T>
class buffer {
    using value_type_ = std::remove_const_t<T>;
    using traits_ = detail::element<value_type_>;
    static_assert(traits_::known,
                  "elements are int, unsigned int, long, unsigned long, float, double or zelkon::ops::complex");

public:
    explicit buffer(PyObject *exporter)
    {
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (std::is_const_v<T> ? 0 : PyBUF_WRITABLE);
        if (PyObject_GetBuffer(exporter, &buffer_, flags) != 0)
            throw error::fetch();
        const char *format = buffer_.format != nullptr ? buffer_.format : "B";
        if (buffer_.ndim != 1)
            refuse("expected a one-dimensional buffer of %s, got %d dimensions", traits_::name, buffer_.ndim);
        if (buffer_.suboffsets != nullptr && buffer_.suboffsets[0] >= 0)
            refuse("expected a direct buffer of %s, got one with suboffsets", traits_::name);
        if (detail::format_kind(format) != traits_::kind ||
            buffer_.itemsize != static_cast<Py_ssize_t>(sizeof(value_type_)))
            refuse("expected a buffer of %s, got format '%s' with item size %zd", traits_::name, format,
                   buffer_.itemsize);
        // Some exporters leave out the strides (or the shape) of a contiguous buffer.
        const Py_ssize_t length = buffer_.shape != nullptr ? buffer_.shape[0] : buffer_.len / buffer_.itemsize;
        const Py_ssize_t stride = buffer_.strides != nullptr ? buffer_.strides[0] : buffer_.itemsize;
        view_ = view<T>::from_bytes(buffer_.buf, static_cast<std::size_t>(length), stride);
    }

    ~buffer()
    {
        detail::gil lock;
        PyBuffer_Release(&buffer_);
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;

    const view<T> &get() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    const Py_buffer &raw() const noexcept { return buffer_; }

    template <class U, std::enable_if_t<std::is_same_v<U, T> || std::is_same_v<U, const T>, int> = 0>
    operator view<U>() const noexcept
    {
        return view_;
    }

private:
    template <class... Args>
    [[noreturn]] void refuse(const char *message, Args... args)
    {
        {
            detail::gil lock;
            PyErr_Format(PyExc_ValueError, message, args...);
            PyBuffer_Release(&buffer_);
        }
        throw error::fetch();
    }

    Py_buffer buffer_{};
    view<T> view_;
};

// ---- Result vectors ----------------------------------------------------------------

// Owns one acquisition of a result vector: a contiguous block of T. Move-only; the
// destructor releases the acquisition (without needing the lock), share() acquires a copy.
// An empty result (moved from, or released) has no vector, size 0 and null data.
template <class T>
class result {
public:
    using value_type = T;
    using iterator = T *;
    using const_iterator = const T *;

    result() noexcept : record_(detail::empty_record()) {}

    // Takes over the one acquisition that `record` holds, e.g. a record that a C entry
    // returned. The record must be a contiguous vector of T (or the empty record).
    static result adopt(const __Pyx_memviewslice &record) noexcept { return result(record); }

    result(result &&other) noexcept : record_(other.release_record()) {}
    result &operator=(result &&other) noexcept
    {
        if (this != &other) {
            reset();
            record_ = other.release_record();
        }
        return *this;
    }
    result(const result &) = delete;
    result &operator=(const result &) = delete;
    ~result() { reset(); }

    // A second owner of the same vector, holding an acquisition of its own.
    result share() const noexcept
    {
        __Pyx_memviewslice copy = record_;
        zelkon_ops_acquire(&copy);
        return result(copy);
    }

    // Releases the acquisition now; the last release frees the vector.
    void reset() noexcept
    {
        zelkon_ops_release(&record_);
        record_ = detail::empty_record();
    }

    // Hands the acquisition over, e.g. to C code that will call zelkon_ops_release.
    __Pyx_memviewslice release_record() noexcept { return std::exchange(record_, detail::empty_record()); }

    const __Pyx_memviewslice &record() const noexcept { return record_; }
    explicit operator bool() const noexcept { return record_.memview != nullptr; }

    T *data() const noexcept { return reinterpret_cast<T *>(record_.data); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(record_.shape[0]); }
    bool empty() const noexcept { return size() == 0; }
    T &operator[](std::size_t i) const noexcept { return data()[i]; }
    T *begin() const noexcept { return data(); }
    T *end() const noexcept { return data() + size(); }

private:
    explicit result(const __Pyx_memviewslice &record) noexcept : record_(record) {}
    __Pyx_memviewslice record_;
};

// ---- The entries ---------------------------------------------------------------------

namespace detail {

template <class X, class = void>
struct element_of {};
template <class T>
struct element_of<view<T>> {
    using type = std::remove_const_t<T>;
};
template <class T>
struct element_of<buffer<T>> {
    using type = std::remove_const_t<T>;
};
template <class X>
struct element_of<X, std::enable_if_t<!is_strided<X>::value, std::void_t<decltype(std::declval<X &>().data())>>> {
    using type = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<X &>().data())>>;
};

}  // namespace detail

// The element type of anything a typed call takes as a vector.
template <class X>
using element_of_t = typename detail::element_of<std::remove_cv_t<std::remove_reference_t<X>>>::type;

// All 45 entries, bound once by import() and called through typed member functions that
// bear the entries' names; equal, sum and prod choose their entry by the element type.
// Optional arguments are given or left out, as in C: a call without them passes no record,
// and one with k of them passes a record that counts k.
class api {
public:
    // Imports both modules and binds every entry. Returns 0, or -1 with the error of the
    // first entry that failed set (the table then stays as it was). Call it where the
    // caller's own module is initialised, under the interpreter lock, before any call.
    int import() noexcept
    {
        zelkon_ops_api bound{};
        if (zelkon_ops_import(&bound) != 0)
            return -1;
        table_ = bound;
        return 0;
    }

    bool imported() const noexcept { return table_.prod_complex != nullptr; }
    // The bound C table itself.
    const zelkon_ops_api &table() const noexcept { return table_; }

    // value_math
    bool isclose(double a, double b) const { return table_.isclose(a, b, nullptr) != 0; }
    bool isclose(double a, double b, double rtol) const
    {
        zelkon_ops_isclose_args given = {1, rtol, 1e-8};
        return table_.isclose(a, b, &given) != 0;
    }
    bool isclose(double a, double b, double rtol, double atol) const
    {
        zelkon_ops_isclose_args given = {2, rtol, atol};
        return table_.isclose(a, b, &given) != 0;
    }
    bool cisclose(complex a, complex b) const
    {
        return table_.cisclose(detail::to_c(a), detail::to_c(b), nullptr) != 0;
    }
    bool cisclose(complex a, complex b, double rtol) const
    {
        zelkon_ops_cisclose_args given = {1, rtol, 1e-8};
        return table_.cisclose(detail::to_c(a), detail::to_c(b), &given) != 0;
    }
    bool cisclose(complex a, complex b, double rtol, double atol) const
    {
        zelkon_ops_cisclose_args given = {2, rtol, atol};
        return table_.cisclose(detail::to_c(a), detail::to_c(b), &given) != 0;
    }

    // Equality and closeness
    template <class X, class Y, class T = element_of_t<X>>
    bool equal(const X &a, const Y &b) const
    {
        static_assert(!std::is_same_v<T, complex>, "equality of complex vectors is cequal");
        const view<const T> first = a, second = b;
        return (table_.*detail::element<T>::equal)(first.record(), second.record()) != 0;
    }
    bool cequal(view<const complex> a, view<const complex> b) const
    {
        return table_.cequal(a.record(), b.record()) != 0;
    }
    bool allclose(view<const double> a, view<const double> b) const
    {
        return table_.allclose(a.record(), b.record(), nullptr) != 0;
    }
    bool allclose(view<const double> a, view<const double> b, double rtol) const
    {
        zelkon_ops_allclose_args given = {1, rtol, 1e-8};
        return table_.allclose(a.record(), b.record(), &given) != 0;
    }
    bool allclose(view<const double> a, view<const double> b, double rtol, double atol) const
    {
        zelkon_ops_allclose_args given = {2, rtol, atol};
        return table_.allclose(a.record(), b.record(), &given) != 0;
    }
    bool callclose(view<const complex> a, view<const complex> b) const
    {
        return table_.callclose(a.record(), b.record(), nullptr) != 0;
    }
    bool callclose(view<const complex> a, view<const complex> b, double rtol) const
    {
        zelkon_ops_callclose_args given = {1, rtol, 1e-8};
        return table_.callclose(a.record(), b.record(), &given) != 0;
    }
    bool callclose(view<const complex> a, view<const complex> b, double rtol, double atol) const
    {
        zelkon_ops_callclose_args given = {2, rtol, atol};
        return table_.callclose(a.record(), b.record(), &given) != 0;
    }

    // Sums, products and mean
    template <class X, class T = element_of_t<X>>
    T sum(const X &xs) const
    {
        const view<const T> v = xs;
        return detail::from_c((table_.*detail::element<T>::sum)(v.record()));
    }
    template <class X, class T = element_of_t<X>>
    T prod(const X &xs) const
    {
        const view<const T> v = xs;
        return detail::from_c((table_.*detail::element<T>::prod)(v.record()));
    }
    complex cprod(view<const complex> xs) const { return detail::from_c(table_.cprod(xs.record())); }
    double mean(view<const double> xs) const { return table_.mean(xs.record()); }

    // Extremes and widths; an empty vector is reported and gives 0
    double min(view<const double> xs) const { return table_.min(xs.record()); }
    double max(view<const double> xs) const { return table_.max(xs.record()); }
    unsigned long argmin(view<const double> xs) const { return table_.argmin(xs.record()); }
    unsigned long argmax(view<const double> xs) const { return table_.argmax(xs.record()); }
    // (position of the smallest, position of the largest)
    std::pair<unsigned long, unsigned long> argminmax(view<const double> xs) const
    {
        const zelkon_ops_index_pair at = table_.argminmax(xs.record());
        return {at.f0, at.f1};
    }
    double fabs_width(view<const double> xs) const { return table_.fabs_width(xs.record()); }
    double cabs_width(view<const complex> xs) const { return table_.cabs_width(xs.record()); }

    // Norms, of order 2 unless given
    double norm(view<const double> xs) const { return table_.norm(xs.record(), nullptr); }
    double norm(view<const double> xs, double order) const
    {
        zelkon_ops_norm_args given = {1, order};
        return table_.norm(xs.record(), &given);
    }
    double cnorm(view<const complex> xs) const { return table_.cnorm(xs.record(), nullptr); }
    double cnorm(view<const complex> xs, double order) const
    {
        zelkon_ops_cnorm_args given = {1, order};
        return table_.cnorm(xs.record(), &given);
    }

    // Element-wise maps: new vectors; an empty input throws error (ValueError)
    result<int> sign(view<const double> xs) const { return vector_call<int>(table_.sign, xs.record()); }
    result<complex> csign(view<const complex> xs) const { return vector_call<complex>(table_.csign, xs.record()); }
    result<double> fabs(view<const double> xs) const { return vector_call<double>(table_.fabs, xs.record()); }
    result<double> cabs(view<const complex> xs) const { return vector_call<double>(table_.cabs, xs.record()); }
    result<double> sqrt(view<const double> xs) const { return vector_call<double>(table_.sqrt, xs.record()); }
    result<complex> csqrt(view<const complex> xs) const { return vector_call<complex>(table_.csqrt, xs.record()); }

    // Ordering. sort sorts a view of any stride in place.
    void sort(view<double> xs) const { table_.sort(xs.record()); }
    result<unsigned long> argsort(view<const double> xs) const
    {
        return vector_call<unsigned long>(table_.argsort, xs.record(), nullptr);
    }
    result<unsigned long> argsort(view<const double> xs, bool reverse) const
    {
        zelkon_ops_argsort_args given = {1, reverse ? 1 : 0};
        return vector_call<unsigned long>(table_.argsort, xs.record(), &given);
    }
    // Element i of the result is xs[inds[i]]. The entry checks every index: inds shorter
    // than xs, or an index not below the length of xs, throws error holding the entry's
    // IndexError, as a C caller sees it.
    result<double> permute(view<const double> xs, view<const unsigned long> inds) const
    {
        return vector_call<double>(table_.permute, xs.record(), inds.record());
    }

private:
    // A null memview is a propagated failure: its exception is still pending.
    template <class T, class Entry, class... Args>
    static result<T> vector_call(Entry entry, const Args &... args)
    {
        detail::thread_state_anchor anchor;
        const __Pyx_memviewslice returned = entry(args...);
        if (returned.memview == nullptr)
            throw error::fetch();
        return result<T>::adopt(returned);
    }

    zelkon_ops_api table_{};
};

}  // namespace zelkon::ops

#endif  // ZELKON_OPS_HPP
