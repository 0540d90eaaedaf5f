// The two error conventions of the vector kernels. A kernel that fails raises its
// exception under the lock and then says "report unraisable in context X" or
// "propagate from context X".
#pragma once

#include "lock.hpp"
#include "view.hpp"

#include <Python.h>

// "zelkon.ops.array_math." followed by an entry's name.
#define ZELKON_ARRAY_MATH_CONTEXT(entry) "zelkon.ops.array_math." entry

namespace zelkon {

// Prints the pending exception and reports it as ignored in `context`; the error
// indicator is clear afterwards. Takes the lock itself.
void report_unraisable(const char *context);

// Keeps the pending exception, adds a traceback entry named `context` at the caller's
// line in array_math's source path and returns the empty view record. Takes the lock itself.
view propagate_error(const char *context, int line = __builtin_LINE());

// Built-in exception types that array_math looks up at import; they stand at the
// interpreter's own types until then.
struct builtin_types {
    PyObject *value_error = PyExc_ValueError;
    PyObject *memory_error = PyExc_MemoryError;
    PyObject *index_error = PyExc_IndexError;
    PyObject *runtime_error = PyExc_RuntimeError;
};
extern builtin_types builtins;

}  // namespace zelkon

namespace zelkon {

// A thread the interpreter has never seen gets a thread state from PyGILState_Ensure,
// and loses it (with any pending error) at the matching release. A kernel that sets an
// error under one take of the lock and reports it under a later one keeps such a
// thread state alive in between with this anchor; for every other thread it does nothing.
class thread_state_anchor {
public:
    thread_state_anchor()
    {
        if (PyGILState_GetThisThreadState() == nullptr) {
            state_ = PyGILState_Ensure();
            saved_ = PyEval_SaveThread();
        }
    }
    ~thread_state_anchor()
    {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            PyGILState_Release(state_);
        }
    }
    thread_state_anchor(const thread_state_anchor &) = delete;
    thread_state_anchor &operator=(const thread_state_anchor &) = delete;

private:
    PyGILState_STATE state_{};
    PyThreadState *saved_ = nullptr;
};

}  // namespace zelkon
