/*
 * Builds one-dimensional result vectors from two linked interpreter objects: an array that owns
 * the malloc block and exports it as a buffer, and an owner that holds this buffer and carries the
 * acquisition counter. prepare_result_types must succeed before the first allocation.
 * allocate_result then checks the size, makes both objects and returns a record pointing into the
 * block, whose elements are still uninitialised. After they are written, hand_over passes the
 * vector on. Destroying the owner gives up its holds on the array, and the array frees the block
 * when its last reference goes.
 */
#include "result_vector.hpp"

#include "py_ref.hpp"

#include <cstdlib>
#include <cstring>

namespace zelkon {
namespace {

// The array object owns the block; shape, strides and format are its own fields, so
// exporting the buffer allocates nothing.
struct result_array {
    PyObject_HEAD
    char *data;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    Py_ssize_t itemsize;
    const char *format;
};

// The owner's leading fields are shared with every module that holds records.
struct result_owner {
    zelkon_ops_owner head;
    PyObject *weakrefs;
};

// Static types, filled in by prepare_result_types().
PyTypeObject array_type{};
PyTypeObject owner_type{};

int array_getbuffer(PyObject *self, Py_buffer *buffer, int flags)
{
    auto *array = reinterpret_cast<result_array *>(self);
    buffer->buf = array->data;
    buffer->obj = self;
    Py_INCREF(self);
    buffer->len = array->shape[0] * array->itemsize;
    buffer->itemsize = array->itemsize;
    buffer->readonly = 0;
    buffer->ndim = 1;
    buffer->format = (flags & PyBUF_FORMAT) ? const_cast<char *>(array->format) : nullptr;
    buffer->shape = (flags & PyBUF_ND) ? array->shape : nullptr;
    // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared. A request for
    // PyBUF_ND alone would pass a plain non-zero test and get strides it did not ask for.
    buffer->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? array->strides : nullptr;
    buffer->suboffsets = nullptr;
    buffer->internal = nullptr;
    return 0;
}

// There is no release function because PyBuffer_Release itself drops the reference that
// array_getbuffer took.
PyBufferProcs array_buffer = {array_getbuffer, nullptr};

void array_dealloc(PyObject *self)
{
    std::free(reinterpret_cast<result_array *>(self)->data);
    PyObject_Del(self);
}

PyObject *owner_base(PyObject *self, void *)
{
    PyObject *obj = reinterpret_cast<result_owner *>(self)->head.obj;
    Py_INCREF(obj);
    return obj;
}

PyGetSetDef owner_getset[] = {
    {const_cast<char *>("base"), owner_base, nullptr, const_cast<char *>("The array object that holds the data."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void owner_dealloc(PyObject *self)
{
    auto *owner = reinterpret_cast<result_owner *>(self);
    // Weak references are cleared first, while the owner's fields are still intact. The null
    // checks here and below also cover an owner that new_owner abandoned halfway.
    if (owner->weakrefs != nullptr)
        PyObject_ClearWeakRefs(self);
    // The view has its own reference to the array, separate from head.obj, so both must be dropped
    // before the block can be freed.
    if (owner->head.view.obj != nullptr)
        PyBuffer_Release(&owner->head.view);
    Py_XDECREF(owner->head.obj);
    Py_XDECREF(owner->head._size);
    Py_XDECREF(owner->head._array_interface);
    if (owner->head.lock != nullptr)
        PyThread_free_lock(owner->head.lock);
    PyObject_Del(self);
}

PyObject *new_array(Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    auto *array = PyObject_New(result_array, &array_type);
    if (array == nullptr)
        return nullptr;
    // PyObject_New sets up only the object header. With data null before the py_ref takes over, a
    // failed malloc ends in array_dealloc calling free on null, which does nothing.
    array->data = nullptr;
    py_ref owned = py_ref::steal(reinterpret_cast<PyObject *>(array));
    array->data = static_cast<char *>(std::malloc(static_cast<std::size_t>(n * itemsize)));
    if (array->data == nullptr) {
        PyErr_SetString(builtins.memory_error, "unable to allocate array data.");
        return nullptr;
    }
    array->shape[0] = n;
    array->strides[0] = itemsize;
    array->itemsize = itemsize;
    array->format = format;
    return owned.release();
}

// The owner over `array`, holding the buffer it exports, with its counter at 0.
PyObject *new_owner(PyObject *array)
{
    auto *owner = PyObject_New(result_owner, &owner_type);
    if (owner == nullptr)
        return nullptr;
    // Each field that owner_dealloc reads gets a value before the py_ref takes the owner, since a
    // failure of the lock or of the buffer export destroys it from there.
    zelkon_ops_owner &head = owner->head;
    head.__pyx_vtab = nullptr;  // no internal operations; the field keeps the shared layout
    head.obj = nullptr;
    Py_INCREF(Py_None);
    head._size = Py_None;
    Py_INCREF(Py_None);
    head._array_interface = Py_None;
    head.lock = nullptr;
    head.acquisition_count[0] = head.acquisition_count[1] = 0;
    head.acquisition_count_aligned_p = &head.acquisition_count[0];
    std::memset(&head.view, 0, sizeof head.view);
    owner->weakrefs = nullptr;
    py_ref owned = py_ref::steal(reinterpret_cast<PyObject *>(owner));

    head.lock = PyThread_allocate_lock();
    if (head.lock == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_INCREF(array);
    head.obj = array;
    // On success the array has three references: the caller's, head.obj and the view's.
    // allocate_result drops the first on return, and the other two keep the block alive.
    // PyBUF_RECORDS also requests the format, without which buffer_matches would fail.
    if (PyObject_GetBuffer(array, &head.view, PyBUF_RECORDS) < 0)
        return nullptr;
    return owned.release();
}

bool buffer_matches(const Py_buffer &buffer, Py_ssize_t itemsize, const char *format)
{
    return buffer.ndim == 1 && buffer.format != nullptr && std::strcmp(buffer.format, format) == 0 &&
           buffer.itemsize == itemsize && buffer.suboffsets == nullptr;
}

}  // namespace

bool prepare_result_types()
{
    // owner_type is readied last, and only after array_type succeeded, so its flag stands for
    // both.
    if (PyType_HasFeature(&owner_type, Py_TPFLAGS_READY))
        return true;  // an earlier, failed initialisation got this far
    array_type.tp_name = "zelkon.ops.array_math.result_array";
    array_type.tp_basicsize = sizeof(result_array);
    array_type.tp_dealloc = array_dealloc;
    array_type.tp_as_buffer = &array_buffer;
    array_type.tp_flags = Py_TPFLAGS_DEFAULT;
    array_type.tp_doc = "The memory block of a result vector.";

    owner_type.tp_name = "zelkon.ops.array_math.result_owner";
    owner_type.tp_basicsize = sizeof(result_owner);
    owner_type.tp_dealloc = owner_dealloc;
    owner_type.tp_flags = Py_TPFLAGS_DEFAULT;
    owner_type.tp_doc = "The owner of a result vector; view records count their holds on it.";
    owner_type.tp_getset = owner_getset;
    owner_type.tp_weaklistoffset = offsetof(result_owner, weakrefs);

    // The one reference a static type holds on itself.
    Py_INCREF(&array_type);
    Py_INCREF(&owner_type);
    return PyType_Ready(&array_type) == 0 && PyType_Ready(&owner_type) == 0;
}

view allocate_result(Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    if (n < 1) {
        PyErr_Format(builtins.value_error, "Invalid shape in axis %d: %zd.", 0, n);
        return empty_view();
    }
    // n * itemsize must not wrap into a small allocation.
    if (n > PY_SSIZE_T_MAX / itemsize) {
        // With 8-byte items and a 64-bit size type the limit is 2^60 - 1 elements, or 2^63 - 8
        // bytes; one more element would overflow.
        PyErr_SetString(builtins.memory_error, "unable to allocate array data.");
        return empty_view();
    }
    py_ref array = py_ref::steal(new_array(n, itemsize, format));
    if (!array)
        return empty_view();
    py_ref owner = py_ref::steal(new_owner(array.get()));
    if (!owner)
        return empty_view();
    auto *head = reinterpret_cast<zelkon_ops_owner *>(owner.get());
    if (!buffer_matches(head->view, itemsize, format)) {
        PyErr_SetString(builtins.value_error, "Buffer dtype mismatch in result vector.");
        return empty_view();
    }

    // The owner's new reference becomes the record's one reference.
    *head->acquisition_count_aligned_p = 1;
    view result = empty_view();
    // release() moves the reference into the record without dropping it, so head stays valid for
    // the next line.
    result.memview = reinterpret_cast<zelkon_ops_owner *>(owner.release());
    result.data = static_cast<char *>(head->view.buf);
    result.shape[0] = n;
    result.strides[0] = itemsize;
    result.suboffsets[0] = -1;
    return result;
}

view hand_over(view &held)
{
    // Only the record is copied, so both records point at the same block. Acquiring before
    // releasing takes a fresh result's count from 1 to 2 and back to 1; the opposite order would
    // let it reach 0 and give up the vector being returned.
    view copy = held;
    acquire(copy);
    gil_guard gil;
    release(held);
    return copy;
}

}  // namespace zelkon
