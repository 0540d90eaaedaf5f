/*
 * zelkon_ops.h - the C interface of zelkon.ops.value_math and zelkon.ops.array_math.
 *
 * Usable from C11 and C++17. This header is the one source of the interface: the
 * modules register their capsules with the signature strings spelled here, and a
 * caller that binds through zelkon_ops_import() checks against the same strings.
 *
 * Ownership: input views are borrowed for one call. A returned view holds one
 * acquisition of its owner; release it exactly once (zelkon_ops_release), and
 * acquire every further copy you keep (zelkon_ops_acquire).
 */
#ifndef ZELKON_OPS_H
#define ZELKON_OPS_H

#include <Python.h>
#include <pythread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
#define ZELKON_OPS_STATIC_ASSERT(cond, what) static_assert(cond, what)
extern "C" {
#else
#define ZELKON_OPS_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#define ZELKON_OPS_ABI_VERSION 1

/* ---- Records that cross the entries -------------------------------------------- */

/* Leading fields of the owner object behind a view. Holders reach the acquisition
   counter through acquisition_count_aligned_p; the fields after `view` are private. */
typedef struct zelkon_ops_owner {
    PyObject_HEAD
    void *__pyx_vtab;
    PyObject *obj;
    PyObject *_size;
    PyObject *_array_interface;
    PyThread_type_lock lock;
    int acquisition_count[2];
    int *acquisition_count_aligned_p;
    Py_buffer view;
} zelkon_ops_owner;

ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, __pyx_vtab) == 16, "owner: __pyx_vtab");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, obj) == 24, "owner: obj");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, _size) == 32, "owner: _size");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, _array_interface) == 40, "owner: _array_interface");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, lock) == 48, "owner: lock");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, acquisition_count) == 56, "owner: acquisition_count");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, acquisition_count_aligned_p) == 64,
                         "owner: acquisition_count_aligned_p");
ZELKON_OPS_STATIC_ASSERT(offsetof(zelkon_ops_owner, view) == 72, "owner: view");

/* The table behind __pyx_vtab of the owners that zelkon.ops.array_math makes. The first
   two fields are the owner type's buffer slots. release_last is called by
   zelkon_ops_release when the counter of such an owner has reached 0: it gives the records'
   reference back, without the interpreter lock where nobody else can reach the owner, and
   under it otherwise. Owners made elsewhere may point at any table: see
   zelkon_ops_own_operations_ for how a release tells the package's own. */
typedef struct zelkon_ops_owner_operations {
    getbufferproc get_buffer;
    releasebufferproc release_buffer;
    void (*release_last)(zelkon_ops_owner *owner);
} zelkon_ops_owner_operations;

/* The package's owners count in acquisition_count[0] and keep in acquisition_count[1] a
   stamp: nonzero, and mixed from the owner's own address with this key. Other makers of
   owners leave that word zero (fresh objects are zeroed) or count in it, so a stamp that
   matches names an owner of this package with the table above; earlier releases of the
   package leave the word zero too. */
#define ZELKON_OPS_OWNER_STAMP_KEY 0x5a6b3c1du

static inline int zelkon_ops_owner_stamp(const zelkon_ops_owner *owner)
{
    return (int)((ZELKON_OPS_OWNER_STAMP_KEY ^ (unsigned)((size_t)owner >> 4)) | 1u);
}

/* The view record: one-dimensional use reads data, shape[0] and strides[0]. memview is
   null in the empty (failure) record and may be Py_None, which stands for no owner. */
typedef struct __Pyx_memviewslice {
    zelkon_ops_owner *memview;
    char *data;
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
} __Pyx_memviewslice;

ZELKON_OPS_STATIC_ASSERT(sizeof(__Pyx_memviewslice) == 208, "view record size");
ZELKON_OPS_STATIC_ASSERT(offsetof(__Pyx_memviewslice, memview) == 0, "view: memview");
ZELKON_OPS_STATIC_ASSERT(offsetof(__Pyx_memviewslice, data) == 8, "view: data");
ZELKON_OPS_STATIC_ASSERT(offsetof(__Pyx_memviewslice, shape) == 16, "view: shape");
ZELKON_OPS_STATIC_ASSERT(offsetof(__Pyx_memviewslice, strides) == 80, "view: strides");
ZELKON_OPS_STATIC_ASSERT(offsetof(__Pyx_memviewslice, suboffsets) == 144, "view: suboffsets");

/* double complex: passed and returned like C's double _Complex on System V AMD64. */
typedef struct __pyx_t_double_complex {
    double real;
    double imag;
} __pyx_t_double_complex;

ZELKON_OPS_STATIC_ASSERT(sizeof(__pyx_t_double_complex) == 16, "complex size");
ZELKON_OPS_STATIC_ASSERT(offsetof(__pyx_t_double_complex, imag) == 8, "complex: imag");

/* The result of argminmax: f0 is the index of the smallest element, f1 of the largest. */
typedef struct __pyx_ctuple_unsigned__space_long__and_unsigned__space_long {
    unsigned long f0;
    unsigned long f1;
} __pyx_ctuple_unsigned__space_long__and_unsigned__space_long;

ZELKON_OPS_STATIC_ASSERT(sizeof(__pyx_ctuple_unsigned__space_long__and_unsigned__space_long) == 16,
                         "pair size");
ZELKON_OPS_STATIC_ASSERT(offsetof(__pyx_ctuple_unsigned__space_long__and_unsigned__space_long, f1) == 8,
                         "pair: f1");

/* Optional-argument records: __pyx_n says how many of the following fields are given;
   a null pointer or a count of 0 or less gives every default. */
#define ZELKON_OPS_TOLERANCE_RECORD(tag)                                                   \
    typedef struct tag {                                                                   \
        int __pyx_n;                                                                       \
        double rtol; /* default 1e-5 */                                                    \
        double atol; /* default 1e-8 */                                                    \
    } tag;                                                                                 \
    ZELKON_OPS_STATIC_ASSERT(sizeof(tag) == 24 && offsetof(tag, rtol) == 8 &&              \
                                 offsetof(tag, atol) == 16, #tag " layout");
ZELKON_OPS_TOLERANCE_RECORD(__pyx_opt_args_6zelkon_3ops_10value_math_isclose)
ZELKON_OPS_TOLERANCE_RECORD(__pyx_opt_args_6zelkon_3ops_10value_math_cisclose)
ZELKON_OPS_TOLERANCE_RECORD(__pyx_opt_args_6zelkon_3ops_10array_math_allclose)
ZELKON_OPS_TOLERANCE_RECORD(__pyx_opt_args_6zelkon_3ops_10array_math_callclose)
#undef ZELKON_OPS_TOLERANCE_RECORD

#define ZELKON_OPS_ORDER_RECORD(tag)                                                       \
    typedef struct tag {                                                                   \
        int __pyx_n;                                                                       \
        double order; /* default 2.0 */                                                    \
    } tag;                                                                                 \
    ZELKON_OPS_STATIC_ASSERT(sizeof(tag) == 16 && offsetof(tag, order) == 8, #tag " layout");
ZELKON_OPS_ORDER_RECORD(__pyx_opt_args_6zelkon_3ops_10array_math_norm)
ZELKON_OPS_ORDER_RECORD(__pyx_opt_args_6zelkon_3ops_10array_math_cnorm)
#undef ZELKON_OPS_ORDER_RECORD

typedef struct __pyx_opt_args_6zelkon_3ops_10array_math_argsort {
    int __pyx_n;
    int reverse; /* default 0: ascending */
} __pyx_opt_args_6zelkon_3ops_10array_math_argsort;

ZELKON_OPS_STATIC_ASSERT(sizeof(__pyx_opt_args_6zelkon_3ops_10array_math_argsort) == 8 &&
                             offsetof(__pyx_opt_args_6zelkon_3ops_10array_math_argsort, reverse) == 4,
                         "argsort record layout");

/* Shorter names for callers' own code. The signature strings keep the names above. */
typedef __Pyx_memviewslice zelkon_ops_view;
typedef __pyx_t_double_complex zelkon_ops_complex;
typedef __pyx_ctuple_unsigned__space_long__and_unsigned__space_long zelkon_ops_index_pair;
typedef __pyx_opt_args_6zelkon_3ops_10value_math_isclose zelkon_ops_isclose_args;
typedef __pyx_opt_args_6zelkon_3ops_10value_math_cisclose zelkon_ops_cisclose_args;
typedef __pyx_opt_args_6zelkon_3ops_10array_math_allclose zelkon_ops_allclose_args;
typedef __pyx_opt_args_6zelkon_3ops_10array_math_callclose zelkon_ops_callclose_args;
typedef __pyx_opt_args_6zelkon_3ops_10array_math_norm zelkon_ops_norm_args;
typedef __pyx_opt_args_6zelkon_3ops_10array_math_cnorm zelkon_ops_cnorm_args;
typedef __pyx_opt_args_6zelkon_3ops_10array_math_argsort zelkon_ops_argsort_args;

/* ---- The export tables ---------------------------------------------------------- */

/* The callers' contract, for every entry listed below; docs/callers.md explains it.
   - Inputs: a view is borrowed for the one call; keep its memory alive, and unwritten by
     anyone else, until the call returns. Any stride works (zero, negative, or not a
     multiple of the item size), for every entry; no byte outside the view's span is
     read (a vector may read the bytes between elements, and discards them). The entry
     fixes the element type.
   - sort is the one entry that writes its input: it sorts the view in place, in the
     view's own order and at any stride, the numbers ascending and then the NaNs.
   - permute checks every index before it reads through it: inds needs at least as many
     entries as xs, each below the length of xs; otherwise it raises IndexError.
   - Results: sign, csign, fabs, cabs, sqrt, csqrt, argsort and permute return a new
     contiguous vector holding one acquisition, which the caller owns: release it once
     (zelkon_ops_release), and acquire every further copy kept (zelkon_ops_acquire).
   - Errors: those entries fail by returning the empty record (null memview) with the
     exception pending and a traceback entry named "zelkon.ops.array_math.<entry>"; an
     empty input is ValueError "Invalid shape in axis 0: 0.". min, max, argmin, argmax,
     argminmax and fabs_width of an empty vector, and cabs_width and the norms of order
     +-inf when their temporary vector fails, cannot return an error: they print it as an
     unraisable report and return 0. Nothing else fails; no element value is an error.
   - Threads: any thread may call any entry at any time, with or without the interpreter
     lock. An entry takes the lock itself only to raise or report an error and to make
     result objects when its thread has no ready ones left; its loops never hold it, and a
     result's last release takes it only when Python code also held the result. A
     caller's own worker thread attaches once (zelkon_ops_attach_thread) so that those
     takes do not each make a thread state.
   - Values: results are bit for bit those of the sequential loops in index order, with
     the system math library's sqrt, pow, cabs and csqrt where the kernels use them.

   X(field, entry name, return type, parameter list), in registration order. The
   signature string is the spelling of the C type itself, so the two cannot drift. */
#define ZELKON_OPS_SIGNATURE(ret, params) #ret " " #params

#define ZELKON_OPS_VALUE_MATH_ENTRIES(X)                                                                    \
    X(isclose, "isclose", int,                                                                              \
      (double, double, struct __pyx_opt_args_6zelkon_3ops_10value_math_isclose *__pyx_optional_args))      \
    X(cisclose, "cisclose", int,                                                                            \
      (__pyx_t_double_complex, __pyx_t_double_complex, struct __pyx_opt_args_6zelkon_3ops_10value_math_cisclose *__pyx_optional_args))

#define ZELKON_OPS_ARRAY_MATH_ENTRIES(X)                                                                    \
    X(cequal, "cequal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                                      \
    X(allclose, "allclose", int,                                                                            \
      (__Pyx_memviewslice, __Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_allclose *__pyx_optional_args)) \
    X(callclose, "callclose", int,                                                                          \
      (__Pyx_memviewslice, __Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_callclose *__pyx_optional_args)) \
    X(sign, "sign", __Pyx_memviewslice, (__Pyx_memviewslice))                                               \
    X(csign, "csign", __Pyx_memviewslice, (__Pyx_memviewslice))                                             \
    X(fabs, "fabs", __Pyx_memviewslice, (__Pyx_memviewslice))                                               \
    X(cabs, "cabs", __Pyx_memviewslice, (__Pyx_memviewslice))                                               \
    X(fabs_width, "fabs_width", double, (__Pyx_memviewslice))                                               \
    X(cabs_width, "cabs_width", double, (__Pyx_memviewslice))                                               \
    X(sqrt, "sqrt", __Pyx_memviewslice, (__Pyx_memviewslice))                                               \
    X(csqrt, "csqrt", __Pyx_memviewslice, (__Pyx_memviewslice))                                             \
    X(norm, "norm", double,                                                                                 \
      (__Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_norm *__pyx_optional_args))     \
    X(cnorm, "cnorm", double,                                                                               \
      (__Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_cnorm *__pyx_optional_args))    \
    X(permute, "permute", __Pyx_memviewslice, (__Pyx_memviewslice, __Pyx_memviewslice))                     \
    X(cprod, "cprod", __pyx_t_double_complex, (__Pyx_memviewslice))                                         \
    X(mean, "mean", double, (__Pyx_memviewslice))                                                           \
    X(min, "min", double, (__Pyx_memviewslice))                                                             \
    X(max, "max", double, (__Pyx_memviewslice))                                                             \
    X(argmin, "argmin", unsigned long, (__Pyx_memviewslice))                                                \
    X(argmax, "argmax", unsigned long, (__Pyx_memviewslice))                                                \
    X(argminmax, "argminmax", __pyx_ctuple_unsigned__space_long__and_unsigned__space_long, (__Pyx_memviewslice)) \
    X(sort, "sort", void, (__Pyx_memviewslice))                                                             \
    X(argsort, "argsort", __Pyx_memviewslice,                                                               \
      (__Pyx_memviewslice, struct __pyx_opt_args_6zelkon_3ops_10array_math_argsort *__pyx_optional_args))  \
    X(equal_int, "__pyx_fuse_0equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                        \
    X(equal_uint, "__pyx_fuse_1equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                       \
    X(equal_long, "__pyx_fuse_2equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                       \
    X(equal_ulong, "__pyx_fuse_3equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                      \
    X(equal_float, "__pyx_fuse_4equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                      \
    X(equal_double, "__pyx_fuse_5equal", int, (__Pyx_memviewslice, __Pyx_memviewslice))                     \
    X(sum_int, "__pyx_fuse_0sum", int, (__Pyx_memviewslice))                                                \
    X(sum_uint, "__pyx_fuse_1sum", unsigned int, (__Pyx_memviewslice))                                      \
    X(sum_long, "__pyx_fuse_2sum", long, (__Pyx_memviewslice))                                              \
    X(sum_ulong, "__pyx_fuse_3sum", unsigned long, (__Pyx_memviewslice))                                    \
    X(sum_float, "__pyx_fuse_4sum", float, (__Pyx_memviewslice))                                            \
    X(sum_double, "__pyx_fuse_5sum", double, (__Pyx_memviewslice))                                          \
    X(sum_complex, "__pyx_fuse_6sum", __pyx_t_double_complex, (__Pyx_memviewslice))                         \
    X(prod_int, "__pyx_fuse_0prod", int, (__Pyx_memviewslice))                                              \
    X(prod_uint, "__pyx_fuse_1prod", unsigned int, (__Pyx_memviewslice))                                    \
    X(prod_long, "__pyx_fuse_2prod", long, (__Pyx_memviewslice))                                            \
    X(prod_ulong, "__pyx_fuse_3prod", unsigned long, (__Pyx_memviewslice))                                  \
    X(prod_float, "__pyx_fuse_4prod", float, (__Pyx_memviewslice))                                          \
    X(prod_double, "__pyx_fuse_5prod", double, (__Pyx_memviewslice))                                        \
    X(prod_complex, "__pyx_fuse_6prod", __pyx_t_double_complex, (__Pyx_memviewslice))

/* zelkon_ops_<field>_fn: the function-pointer type of each entry. */
#define ZELKON_OPS_FN_TYPEDEF_(field, name, ret, params) typedef ret(*zelkon_ops_##field##_fn) params;
ZELKON_OPS_VALUE_MATH_ENTRIES(ZELKON_OPS_FN_TYPEDEF_)
ZELKON_OPS_ARRAY_MATH_ENTRIES(ZELKON_OPS_FN_TYPEDEF_)
#undef ZELKON_OPS_FN_TYPEDEF_

/* The typed table that zelkon_ops_import() fills: api.norm(view, &order_record). */
#define ZELKON_OPS_API_FIELD_(field, name, ret, params) zelkon_ops_##field##_fn field;
typedef struct zelkon_ops_api {
    ZELKON_OPS_VALUE_MATH_ENTRIES(ZELKON_OPS_API_FIELD_)
    ZELKON_OPS_ARRAY_MATH_ENTRIES(ZELKON_OPS_API_FIELD_)
} zelkon_ops_api;
#undef ZELKON_OPS_API_FIELD_

/* ZELKON_OPS_ENTRY_<field>: an entry's position in zelkon_ops_entries. */
#define ZELKON_OPS_ENTRY_INDEX_(field, name, ret, params) ZELKON_OPS_ENTRY_##field,
enum zelkon_ops_entry_index {
    ZELKON_OPS_VALUE_MATH_ENTRIES(ZELKON_OPS_ENTRY_INDEX_)
    ZELKON_OPS_ARRAY_MATH_ENTRIES(ZELKON_OPS_ENTRY_INDEX_)
    ZELKON_OPS_ENTRY_COUNT
};
#undef ZELKON_OPS_ENTRY_INDEX_

typedef struct zelkon_ops_entry {
    const char *module;    /* full module name */
    const char *name;      /* key in the module's __pyx_capi__ */
    const char *signature; /* the capsule's name, compared byte for byte */
    size_t offset;         /* where zelkon_ops_import() stores the address */
} zelkon_ops_entry;

#define ZELKON_OPS_VALUE_MATH "zelkon.ops.value_math"
#define ZELKON_OPS_ARRAY_MATH "zelkon.ops.array_math"

#define ZELKON_OPS_VALUE_ENTRY_(field, name, ret, params) \
    {ZELKON_OPS_VALUE_MATH, name, ZELKON_OPS_SIGNATURE(ret, params), offsetof(zelkon_ops_api, field)},
#define ZELKON_OPS_ARRAY_ENTRY_(field, name, ret, params) \
    {ZELKON_OPS_ARRAY_MATH, name, ZELKON_OPS_SIGNATURE(ret, params), offsetof(zelkon_ops_api, field)},
static const zelkon_ops_entry zelkon_ops_entries[ZELKON_OPS_ENTRY_COUNT] = {
    ZELKON_OPS_VALUE_MATH_ENTRIES(ZELKON_OPS_VALUE_ENTRY_)
    ZELKON_OPS_ARRAY_MATH_ENTRIES(ZELKON_OPS_ARRAY_ENTRY_)
};
#undef ZELKON_OPS_VALUE_ENTRY_
#undef ZELKON_OPS_ARRAY_ENTRY_

ZELKON_OPS_STATIC_ASSERT(ZELKON_OPS_ENTRY_COUNT == 45, "2 value_math entries and 43 array_math entries");

/* ---- Binding -------------------------------------------------------------------- */

/* Binds one entry of an imported module: looks `name` up in its __pyx_capi__, checks that
   the capsule's name is `signature` byte for byte and stores the address in *place.
   Returns 0, or -1 with ImportError (missing entry), TypeError (wrong signature), the
   AttributeError of a missing __pyx_capi__, or whatever error the look-up itself raised
   (MemoryError above all) set. */
static inline int zelkon_ops_bind_entry(PyObject *module, const char *name, const char *signature,
                                        void *place)
{
    int status = -1;
    PyObject *capi = PyObject_GetAttrString(module, "__pyx_capi__");
    if (capi == NULL)
        return -1;
    /* A miss raises nothing; a look-up that failed (out of memory above all) keeps its own
       error and must not be reported as a missing entry. */
    PyObject *capsule = NULL;
    PyObject *key = PyUnicode_FromString(name);
    int looked_up = 0;
    if (key != NULL) {
        capsule = PyDict_Check(capi) ? PyDict_GetItemWithError(capi, key) : NULL;
        looked_up = capsule != NULL || !PyErr_Occurred();
        Py_XINCREF(capsule);
        Py_DECREF(key);
    }
    const char *module_name = "?";
    if (looked_up && (capsule == NULL || !PyCapsule_IsValid(capsule, signature))) {
        module_name = PyModule_GetName(module);
        if (module_name == NULL) {
            PyErr_Clear();
            module_name = "?";
        }
    }
    if (!looked_up) {
        /* the look-up's error stands */
    } else if (capsule == NULL) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name,
                     name);
    } else if (!PyCapsule_IsValid(capsule, signature)) {
        const char *got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : "(not a capsule)";
        PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module_name, name, signature, got != NULL ? got : "(unnamed capsule)");
    } else {
        void *address = PyCapsule_GetPointer(capsule, signature);
        if (address != NULL) {
            memcpy(place, &address, sizeof address);
            status = 0;
        }
    }
    Py_XDECREF(capsule);
    Py_DECREF(capi);
    return status;
}

/* Imports both modules and binds all 45 entries into *api. Returns 0, or -1 with the
   error of the first entry that failed set. */
static inline int zelkon_ops_import(zelkon_ops_api *api)
{
    PyObject *modules[2];
    modules[0] = PyImport_ImportModule(ZELKON_OPS_VALUE_MATH);
    if (modules[0] == NULL)
        return -1;
    modules[1] = PyImport_ImportModule(ZELKON_OPS_ARRAY_MATH);
    int status = modules[1] == NULL ? -1 : 0;
    for (int i = 0; status == 0 && i < ZELKON_OPS_ENTRY_COUNT; ++i) {
        const zelkon_ops_entry *e = &zelkon_ops_entries[i];
        PyObject *module = strcmp(e->module, ZELKON_OPS_VALUE_MATH) == 0 ? modules[0] : modules[1];
        status = zelkon_ops_bind_entry(module, e->name, e->signature, (char *)api + e->offset);
    }
    Py_DECREF(modules[0]);
    Py_XDECREF(modules[1]);
    return status;
}

/* ---- Views over the caller's memory --------------------------------------------- */

/* A one-dimensional input view of `length` elements at `data`, `stride` bytes apart. It has
   no owner (memview is Py_None): the caller keeps the memory alive and unchanged for the
   call, and releasing the record does nothing. */
static inline __Pyx_memviewslice zelkon_ops_view_of(void *data, Py_ssize_t length, Py_ssize_t stride)
{
    __Pyx_memviewslice view;
    memset(&view, 0, sizeof view);
    view.memview = (zelkon_ops_owner *)Py_None;
    view.data = (char *)data;
    view.shape[0] = length;
    view.strides[0] = stride;
    view.suboffsets[0] = -1;
    return view;
}

/* ---- Ownership of returned views ------------------------------------------------ */

static inline int zelkon_ops_is_counted(const __Pyx_memviewslice *view)
{
    return view->memview != NULL && (PyObject *)view->memview != Py_None;
}

static inline void zelkon_ops_broken_count_(int found, int line)
{
    char message[64];
    snprintf(message, sizeof message, "Acquisition count is %d (line %d)", found, line);
    Py_FatalError(message);
}

/* Records one more kept copy of *view. Needs no lock unless the count was 0. */
static inline void zelkon_ops_acquire(__Pyx_memviewslice *view)
{
    if (!zelkon_ops_is_counted(view))
        return;
    int old = __atomic_fetch_add(view->memview->acquisition_count_aligned_p, 1, __ATOMIC_ACQ_REL);
    if (old < 0)
        zelkon_ops_broken_count_(old, __LINE__);
    if (old == 0) {
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_INCREF((PyObject *)view->memview);
        PyGILState_Release(gil);
    }
}

/* The operations table of an owner that zelkon.ops.array_math made, or null for any other
   owner. Reads only the owner's shared leading fields until the stamp has matched. */
static inline const zelkon_ops_owner_operations *zelkon_ops_own_operations_(const zelkon_ops_owner *owner)
{
    if (owner->acquisition_count_aligned_p != &owner->acquisition_count[0] ||
        owner->acquisition_count[1] != zelkon_ops_owner_stamp(owner))
        return NULL;
    return (const zelkon_ops_owner_operations *)owner->__pyx_vtab;
}

/* Drops one kept copy of *view and clears the record; the last release frees the vector.
   Records without an owner (null or Py_None memview) are left as they are.
   Safe without the interpreter lock. When the last copy goes, the package's own owner is
   handed back by its table, mostly without the lock; any other owner loses the records'
   reference under the lock. */
static inline void zelkon_ops_release(__Pyx_memviewslice *view)
{
    if (!zelkon_ops_is_counted(view))
        return;
    int old = __atomic_fetch_sub(view->memview->acquisition_count_aligned_p, 1, __ATOMIC_ACQ_REL);
    if (old <= 0)
        zelkon_ops_broken_count_(old, __LINE__);
    if (old == 1) {
        const zelkon_ops_owner_operations *own = zelkon_ops_own_operations_(view->memview);
        if (own != NULL) {
            own->release_last(view->memview);
        } else {
            PyGILState_STATE gil = PyGILState_Ensure();
            Py_DECREF((PyObject *)view->memview);
            PyGILState_Release(gil);
        }
    }
    view->memview = NULL;
    view->data = NULL;
}

/* ---- Worker threads ------------------------------------------------------------- */

/* What zelkon_ops_attach_thread() found, for zelkon_ops_detach_thread() to undo. */
typedef struct zelkon_ops_attachment {
    PyGILState_STATE gil;
    PyThreadState *released; /* the thread state given back the lock, or null */
} zelkon_ops_attachment;

/* Gives the calling thread a thread state of its own until the matching detach, and
   leaves the lock as it was: a thread without the lock is without it again on return,
   and a thread that holds it keeps it. A thread the interpreter has never seen (one of
   your own pool) otherwise gets a new thread state for every take of the lock that a
   kernel, zelkon_ops_acquire or zelkon_ops_release makes, and loses it again at once,
   with any error pending in it; attached, each take is a plain take of the lock.
   Attachments nest, also on threads that had a thread state before (Python's own
   threads), which keep it; detach them in reverse order on the same thread, and before
   the interpreter finalizes. Neither call needs the lock. */
static inline void zelkon_ops_attach_thread(zelkon_ops_attachment *attachment)
{
    attachment->gil = PyGILState_Ensure();
    /* LOCKED: the thread held the lock already, and keeps it. */
    attachment->released = attachment->gil == PyGILState_UNLOCKED ? PyEval_SaveThread() : NULL;
}

static inline void zelkon_ops_detach_thread(zelkon_ops_attachment *attachment)
{
    if (attachment->released != NULL)
        PyEval_RestoreThread(attachment->released);
    PyGILState_Release(attachment->gil);
}

#ifdef __cplusplus
}
#endif

#endif /* ZELKON_OPS_H */
