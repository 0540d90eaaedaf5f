#include "result_vector.hpp"

#include "blocks.hpp"
#include "py_ref.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZELKON_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define ZELKON_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define ZELKON_POISON(address, bytes) ((void)(address), (void)(bytes))
#define ZELKON_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace zelkon {
namespace {

// ---- Blocks ------------------------------------------------------------------------------

// A block of at most this many bytes lives in its array object, which comes from a free
// list: a result of a few elements then costs no allocation of its own.
constexpr std::size_t array_block_bytes = 64;

// The uninitialised block of a result vector, from the system allocator: a block of a
// few elements lives in the array object itself, large blocks are aligned to 2 MiB and
// advised for transparent huge pages. Needs no lock, so it can be got before the lock is
// taken. Empty when n < 1, when n * itemsize does not fit the size type, or when memory
// runs out; result_over then raises.
class result_block {
public:
    result_block() = default;
    static result_block allocate(Py_ssize_t n, Py_ssize_t itemsize)
    {
        // n * itemsize must not wrap into a small allocation.
        if (n < 1 || n > PY_SSIZE_T_MAX / itemsize)
            return result_block();
        const auto bytes = static_cast<std::size_t>(n * itemsize);
        if (bytes <= array_block_bytes)
            return result_block(nullptr, bytes);
        char *data = allocate_block(bytes);
        return data != nullptr ? result_block(data, bytes) : result_block();
    }
    result_block(result_block &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
    {
    }
    result_block &operator=(result_block &&other) noexcept
    {
        result_block(std::move(other)).swap(*this);
        return *this;
    }
    ~result_block() { std::free(data_); }

    explicit operator bool() const { return bytes_ != 0; }
    // A usable block without memory of its own goes into the array object.
    bool in_array() const { return data_ == nullptr; }
    std::size_t bytes() const { return bytes_; }
    char *release()
    {
        bytes_ = 0;
        return std::exchange(data_, nullptr);
    }
    void swap(result_block &other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
    }

private:
    result_block(char *data, std::size_t bytes) : data_(data), bytes_(bytes) {}
    char *data_ = nullptr;
    std::size_t bytes_ = 0;
};

// ---- Objects and their free lists -------------------------------------------------------

// The array object owns the block; shape, strides and format are its own fields, so
// exporting the buffer allocates nothing.
struct result_array {
    PyObject_HEAD
    char *data;  // small_block, or a block as the allocator returned it (what free() takes)
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    Py_ssize_t itemsize;
    const char *format;
    alignas(16) char small_block[array_block_bytes];
};

// The owner's leading fields are shared with every module that holds records.
struct result_owner {
    zelkon_ops_owner head;
    PyObject *weakrefs;
};

// Dead objects kept for the next allocation, so that a result of a few elements costs no
// trip through the allocators. Pushed by the deallocators and popped by allocate_result,
// so only ever touched under the interpreter lock. The memory is plain malloc memory and
// the lists are trivially destructible: nothing here depends on the interpreter's
// allocator, and nothing runs when the interpreter or the process ends.
template <class T>
struct free_list {
#ifdef Py_GIL_DISABLED
    // Without the interpreter lock nothing would keep two threads apart here.
    static constexpr int capacity = 0;
#else
    static constexpr int capacity = 64;
#endif
    T *items[capacity > 0 ? capacity : 1];
    int count;

    T *take()
    {
        if (count > 0)
            return items[--count];
        return static_cast<T *>(std::malloc(sizeof(T)));
    }
    void give_back(T *item)
    {
        if (count < capacity)
            items[count++] = item;
        else
            std::free(item);
    }
};

free_list<result_array> free_arrays;
free_list<result_owner> free_owners;

// Static types, filled in by prepare_result_types().
PyTypeObject array_type{};
PyTypeObject owner_type{};

// One lock handle for the field of every owner: holders change the counter atomically
// and never take it. Made once at exec and kept for the life of the process.
PyThread_type_lock shared_owner_lock = nullptr;

// Exports n elements at `data` as one writable, contiguous dimension.
int export_block(PyObject *exporter, Py_buffer *buffer, int flags, char *data, Py_ssize_t *shape,
                 Py_ssize_t *strides, Py_ssize_t itemsize, const char *format)
{
    buffer->buf = data;
    buffer->obj = exporter;
    Py_INCREF(exporter);
    buffer->len = shape[0] * itemsize;
    buffer->itemsize = itemsize;
    buffer->readonly = 0;
    buffer->ndim = 1;
    buffer->format = (flags & PyBUF_FORMAT) ? const_cast<char *>(format) : nullptr;
    buffer->shape = (flags & PyBUF_ND) ? shape : nullptr;
    buffer->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? strides : nullptr;
    buffer->suboffsets = nullptr;
    buffer->internal = nullptr;
    return 0;
}

int array_get_buffer(PyObject *self, Py_buffer *buffer, int flags)
{
    auto *array = reinterpret_cast<result_array *>(self);
    return export_block(self, buffer, flags, array->data, array->shape, array->strides, array->itemsize,
                        array->format);
}

PyBufferProcs array_buffer = {array_get_buffer, nullptr};

void array_dealloc(PyObject *self)
{
    auto *array = reinterpret_cast<result_array *>(self);
    if (array->data != array->small_block)
        std::free(array->data);
    ZELKON_UNPOISON(array->small_block, array_block_bytes);
    free_arrays.give_back(array);
}

// The owner exports the block it holds, as its array does, but keeps itself alive.
int owner_get_buffer(PyObject *self, Py_buffer *buffer, int flags)
{
    Py_buffer &held = reinterpret_cast<zelkon_ops_owner *>(self)->view;
    return export_block(self, buffer, flags, static_cast<char *>(held.buf), held.shape, held.strides,
                        held.itemsize, held.format);
}

// Nothing to give back: an export allocates nothing, and the interpreter drops its
// reference to the owner.
void owner_release_buffer(PyObject *, Py_buffer *) {}

constexpr owner_operations owner_table = {owner_get_buffer, owner_release_buffer};

PyBufferProcs owner_buffer = {owner_table.get_buffer, owner_table.release_buffer};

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
    if (owner->weakrefs != nullptr)
        PyObject_ClearWeakRefs(self);
    if (owner->head.view.obj != nullptr)
        PyBuffer_Release(&owner->head.view);
    Py_XDECREF(owner->head.obj);
    Py_XDECREF(owner->head._size);
    Py_XDECREF(owner->head._array_interface);
    // The lock handle is shared and stays.
    free_owners.give_back(owner);
}

// The array over `block` (taken over), or null with MemoryError set.
PyObject *new_array(result_block &block, Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    result_array *array = free_arrays.take();
    if (array == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Every field is set again: the memory may be a dead array's.
    PyObject_Init(reinterpret_cast<PyObject *>(array), &array_type);
    if (block.in_array()) {
        // The bytes past the elements stay out of reach, as past a block of their own.
        ZELKON_POISON(array->small_block + block.bytes(), array_block_bytes - block.bytes());
        array->data = array->small_block;
    } else {
        array->data = block.release();
    }
    array->shape[0] = n;
    array->strides[0] = itemsize;
    array->itemsize = itemsize;
    array->format = format;
    return reinterpret_cast<PyObject *>(array);
}

// The owner over `array` (a reference taken over), holding the buffer it exports, with
// its counter at 0; or null with the error set.
PyObject *new_owner(py_ref array)
{
    result_owner *owner = free_owners.take();
    if (owner == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Every field is set again: the memory may be a dead owner's.
    PyObject_Init(reinterpret_cast<PyObject *>(owner), &owner_type);
    zelkon_ops_owner &head = owner->head;
    head.__pyx_vtab = const_cast<owner_operations *>(&owner_table);
    head.obj = array.release();
    Py_INCREF(Py_None);
    head._size = Py_None;
    Py_INCREF(Py_None);
    head._array_interface = Py_None;
    head.lock = shared_owner_lock;
    head.acquisition_count[0] = head.acquisition_count[1] = 0;
    head.acquisition_count_aligned_p = &head.acquisition_count[0];
    std::memset(&head.view, 0, sizeof head.view);
    owner->weakrefs = nullptr;
    py_ref owned = py_ref::steal(reinterpret_cast<PyObject *>(owner));

    // The array's own export, which cannot fail.
    array_get_buffer(head.obj, &head.view, PyBUF_RECORDS);
    return owned.release();
}

bool buffer_matches(const Py_buffer &buffer, Py_ssize_t itemsize, const char *format)
{
    // Our own export hands back the very format string it was given.
    const bool same_format =
        buffer.format == format || (buffer.format != nullptr && std::strcmp(buffer.format, format) == 0);
    return buffer.ndim == 1 && same_format && buffer.itemsize == itemsize && buffer.suboffsets == nullptr;
}

// allocate_result over a block got by result_block::allocate(n, itemsize), empty or not.
view result_over(result_block block, Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    view result{};  // every return is this record, so that it is built in the caller's place
    if (n < 1) {
        PyErr_Format(builtins.value_error, "Invalid shape in axis %d: %zd.", 0, n);
        return result;
    }
    // Too large for the size type, or no memory.
    if (!block) {
        PyErr_SetString(builtins.memory_error, "unable to allocate array data.");
        return result;
    }
    py_ref array = py_ref::steal(new_array(block, n, itemsize, format));
    if (!array)
        return result;
    py_ref owner = py_ref::steal(new_owner(std::move(array)));
    if (!owner)
        return result;
    auto *head = reinterpret_cast<zelkon_ops_owner *>(owner.get());
    if (!buffer_matches(head->view, itemsize, format)) {
        PyErr_SetString(builtins.value_error, "Buffer dtype mismatch in result vector.");
        return result;
    }

    // The owner's new reference becomes the record's one reference.
    *head->acquisition_count_aligned_p = 1;
    result.memview = reinterpret_cast<zelkon_ops_owner *>(owner.release());
    result.data = static_cast<char *>(head->view.buf);
    result.shape[0] = n;
    result.strides[0] = itemsize;
    result.suboffsets[0] = -1;
    return result;
}

}  // namespace

bool prepare_result_types()
{
    if (PyType_HasFeature(&owner_type, Py_TPFLAGS_READY))
        return true;  // an earlier, failed initialisation got this far
    if (shared_owner_lock == nullptr) {
        shared_owner_lock = PyThread_allocate_lock();
        if (shared_owner_lock == nullptr) {
            PyErr_NoMemory();
            return false;
        }
    }
    array_type.tp_name = "zelkon.ops.array_math.result_array";
    array_type.tp_basicsize = sizeof(result_array);
    array_type.tp_dealloc = array_dealloc;
    array_type.tp_as_buffer = &array_buffer;
    array_type.tp_flags = Py_TPFLAGS_DEFAULT;
    array_type.tp_doc = "The memory block of a result vector.";

    owner_type.tp_name = "zelkon.ops.array_math.result_owner";
    owner_type.tp_basicsize = sizeof(result_owner);
    owner_type.tp_dealloc = owner_dealloc;
    owner_type.tp_as_buffer = &owner_buffer;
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
    return result_over(result_block::allocate(n, itemsize), n, itemsize, format);
}

view allocate_result_or_propagate(Py_ssize_t n, Py_ssize_t itemsize, const char *format, const char *context,
                                  int line)
{
    // The system allocator needs no lock (and a large block costs system calls).
    result_block block = result_block::allocate(n, itemsize);
    // One take of the lock from the failure to its traceback entry, so the error cannot
    // be lost with a thread state in between.
    gil_guard gil;
    view result = result_over(std::move(block), n, itemsize, format);
    if (result.memview == nullptr)
        result = propagate_error(context, line);
    return result;
}

}  // namespace zelkon
