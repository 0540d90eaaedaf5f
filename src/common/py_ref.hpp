// The owning reference used for every temporary interpreter object.
#pragma once

#include <Python.h>

#include <utility>

namespace zelkon {

// Holds at most one counted reference and drops it at the end of the scope, so early returns need
// no clean-up. steal takes over a reference the caller already has, while borrow adds one first;
// both accept null. The interpreter lock must be held wherever a non-null one is destroyed.
class py_ref {
public:
    py_ref() = default;
    static py_ref steal(PyObject *object) { return py_ref(object); }
    static py_ref borrow(PyObject *object)
    {
        Py_XINCREF(object);
        return py_ref(object);
    }

    py_ref(py_ref &&other) noexcept : object_(other.release()) {}
    py_ref &operator=(py_ref &&other) noexcept
    {
        // The temporary empties other before the swap and leaves with the old reference, so
        // self-assignment keeps the object.
        py_ref(std::move(other)).swap(*this);
        return *this;
    }
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    ~py_ref() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference over to the caller.
    PyObject *release() { return std::exchange(object_, nullptr); }
    void swap(py_ref &other) noexcept { std::swap(object_, other.object_); }

private:
    explicit py_ref(PyObject *object) : object_(object) {}
    PyObject *object_ = nullptr;
};

}  // namespace zelkon
