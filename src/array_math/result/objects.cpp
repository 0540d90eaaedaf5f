// The objects of result vectors and every interpreter call their lifetimes make: the
// types, ready owners made under the lock, the last release, and the allocation of a
// result, which takes a ready owner from the supplies without the lock.
#include "result/result_vector.hpp"

#include "lock.hpp"
#include "py_ref.hpp"
#include "result/block.hpp"
#include "result/objects.hpp"
#include "result/supply.hpp"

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

// Ready owners pass between threads through the supplies only where the interpreter lock
// keeps their making and destroying apart; a build without it makes every result under
// a take of the lock and destroys it under another, as objects always were.
#ifndef Py_GIL_DISABLED
#define ZELKON_READY_OWNERS 1
// The last release decides without the lock that nobody else holds the owner only where
// every store is a release (see held_by_records_alone); elsewhere it takes the lock.
#if defined(__x86_64__) || defined(__i386__)
#define ZELKON_RELEASE_WITHOUT_LOCK 1
#endif
#endif

namespace zelkon {
namespace {

// ---- Objects and their free lists -------------------------------------------------------

// Dead objects kept for the next ready owner, so that remaking one costs no trip through
// the allocators. Pushed by the deallocators and popped when ready owners are made, so
// only ever touched under the interpreter lock. The memory is plain malloc memory and
// the lists are trivially destructible: nothing here depends on the interpreter's
// allocator, and nothing runs when the interpreter or the process ends.
template <class T>
struct free_list {
#ifdef ZELKON_READY_OWNERS
    static constexpr int capacity = 64;
#else
    // Without the interpreter lock nothing would keep two threads apart here.
    static constexpr int capacity = 0;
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

void owner_release_last(zelkon_ops_owner *head);

constexpr zelkon_ops_owner_operations owner_table = {owner_get_buffer, owner_release_buffer, owner_release_last};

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

// ---- Ready owners --------------------------------------------------------------------

// A ready owner: alive, its counter at 0, holding a blank array object, with one
// reference (the supply's, and then the records'). Null with MemoryError set and nothing
// left when memory runs out. The lock must be held.
result_owner *new_ready_owner()
{
    result_array *array = free_arrays.take();
    if (array == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Every field is set again: the memory may be a dead array's.
    PyObject_Init(reinterpret_cast<PyObject *>(array), &array_type);
    array->data = array->small_block;
    array->shape[0] = array->strides[0] = array->itemsize = 0;
    array->format = nullptr;
    py_ref held_array = py_ref::steal(reinterpret_cast<PyObject *>(array));

    result_owner *owner = free_owners.take();
    if (owner == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject_Init(reinterpret_cast<PyObject *>(owner), &owner_type);
    zelkon_ops_owner &head = owner->head;
    head.__pyx_vtab = const_cast<zelkon_ops_owner_operations *>(&owner_table);
    head.obj = held_array.release();
    Py_INCREF(Py_None);
    head._size = Py_None;
    Py_INCREF(Py_None);
    head._array_interface = Py_None;
    head.lock = shared_owner_lock;
    head.acquisition_count[0] = 0;
    // The word beside the counter tells a caller's release that this owner is ours.
    head.acquisition_count[1] = zelkon_ops_owner_stamp(&head);
    head.acquisition_count_aligned_p = &head.acquisition_count[0];
    std::memset(&head.view, 0, sizeof head.view);
    owner->weakrefs = nullptr;
    owner->next_ready = nullptr;
    // The array's own export, which cannot fail; hand_out sets what it describes.
    array_get_buffer(head.obj, &head.view, PyBUF_RECORDS);
    return owner;
}

// Fills a ready owner with `block` for n elements and makes `result` its record, holding
// the one acquisition. Needs no lock: nobody else can reach a ready owner.
void hand_out(view &result, result_owner *owner, result_block &block, Py_ssize_t n, Py_ssize_t itemsize,
              const char *format)
{
    auto *array = reinterpret_cast<result_array *>(owner->head.obj);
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
    // The owner's buffer is the array's export, with the same fields.
    Py_buffer &held = owner->head.view;
    held.buf = array->data;
    held.len = n * itemsize;
    held.itemsize = itemsize;
    held.format = const_cast<char *>(format);

    *owner->head.acquisition_count_aligned_p = 1;
    result.memview = &owner->head;
    result.data = array->data;
    result.shape[0] = n;
    result.strides[0] = itemsize;
    result.suboffsets[0] = -1;
}

// Ready owners that exited threads left beyond the shared supply's bound. The lock must
// be held.
void destroy_surplus()
{
    for (result_owner *owner = supply::take_surplus(); owner != nullptr;) {
        result_owner *next = owner->next_ready;
        Py_DECREF(reinterpret_cast<PyObject *>(owner));
        owner = next;
    }
}

// Refills this thread's supply with dead objects made ready, in one batch under the take
// of the lock that made a result; it takes no memory from the system, which only a
// result that needs it does. The lock must be held.
void refill_from_dead()
{
    for (int room = supply::room(); room > 0 && free_owners.count > 0 && free_arrays.count > 0; --room) {
        result_owner *owner = new_ready_owner();  // from the free lists: cannot fail
        if (owner == nullptr || !supply::give(owner)) {
            Py_XDECREF(reinterpret_cast<PyObject *>(owner));
            return;
        }
    }
}

// allocate_result under the lock, over a block got by result_block::allocate(n,
// itemsize), empty or not: a new ready owner's record, or the empty record with the error
// set and nothing left.
void result_over(view &result, result_block block, Py_ssize_t n, Py_ssize_t itemsize, const char *format)
{
    if (n < 1) {
        PyErr_Format(builtins.value_error, "Invalid shape in axis %d: %zd.", 0, n);
        return;
    }
    // Too large for the size type, or no memory.
    if (!block) {
        PyErr_SetString(builtins.memory_error, "unable to allocate array data.");
        return;
    }
    destroy_surplus();
    result_owner *owner = new_ready_owner();
    if (owner == nullptr)
        return;
#ifdef ZELKON_READY_OWNERS
    refill_from_dead();
#endif
    hand_out(result, owner, block, n, itemsize, format);
}

// ---- The last release ----------------------------------------------------------------

#ifdef ZELKON_RELEASE_WITHOUT_LOCK
// Gives a ready owner's block back to the system; the owner and its array stay.
void free_block(result_owner *owner)
{
    auto *array = reinterpret_cast<result_array *>(owner->head.obj);
    if (array->data != array->small_block)
        std::free(array->data);
    ZELKON_UNPOISON(array->small_block, array_block_bytes);
    array->data = array->small_block;
}

// Whether the records' reference, which the releasing thread holds now that the counter
// has reached 0, is the only way to the owner and its array. Then nobody else can reach
// an object whose only reference the releasing thread holds, and it may go back to a
// supply without the lock:
// - a reference count of 1 leaves no Python object, container or buffer consumer (an
//   export of the owner holds a reference to it) with the owner;
// - no weak reference is left that could make a new reference;
// - the array has only the owner's two references (its field and its export), so no
//   consumer of the array's own buffer holds the block.
// Nobody can make a new reference without holding one, so the conditions stay true once
// they hold. The loads must not see them too early. Holders of records ordered what they
// did before the counter's last decrement, which is acquire-release. Every other
// reference was dropped under the lock, by a plain store, after what its holder did with
// the owner, the array and the block (weak references made, the block read). On x86
// every store is a release, so these acquire loads, seeing such a drop, see everything
// before it too; they read the count first and the rest after. A stale value only sends
// a release the long way, under the lock.
bool held_by_records_alone(const result_owner *owner)
{
    const auto *array = reinterpret_cast<const result_array *>(owner->head.obj);
    return __atomic_load_n(&owner->head.ob_base.ob_refcnt, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&owner->weakrefs, __ATOMIC_ACQUIRE) == nullptr &&
           __atomic_load_n(&array->ob_base.ob_refcnt, __ATOMIC_ACQUIRE) == 2 && owner->head._size == Py_None &&
           owner->head._array_interface == Py_None;
}
#endif

// The counter of one of our owners has reached 0: the owner and its array go back to a
// supply, the block to the system. Otherwise the records' reference is dropped under the
// lock, as a holder's release does for any owner.
void owner_release_last(zelkon_ops_owner *head)
{
    auto *owner = reinterpret_cast<result_owner *>(head);
#ifdef ZELKON_RELEASE_WITHOUT_LOCK
    if (held_by_records_alone(owner)) {
        free_block(owner);
        if (supply::give(owner))
            return;
    }
#endif
    gil_guard gil;
    Py_DECREF(reinterpret_cast<PyObject *>(owner));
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

view allocate_result_or_propagate(Py_ssize_t n, Py_ssize_t itemsize, const char *format, const char *context,
                                  int line)
{
    view result{};  // every return is this record, so that it is built in the caller's place
    // The system allocator needs no lock (and a large block costs system calls).
    result_block block = result_block::allocate(n, itemsize);
#ifdef ZELKON_READY_OWNERS
    if (block) {
        if (result_owner *owner = supply::take()) {
            hand_out(result, owner, block, n, itemsize, format);
            return result;
        }
    }
#endif
    temporary_anchor::engage();
    // One take of the lock from the failure to its traceback entry, so the error cannot
    // be lost with a thread state in between.
    gil_guard gil;
    result_over(result, std::move(block), n, itemsize, format);
    if (result.memview == nullptr)
        result = propagate_error(context, line);
    return result;
}

}  // namespace zelkon
