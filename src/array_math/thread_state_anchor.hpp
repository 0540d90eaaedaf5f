// The lock guard of a kernel whose error outlives one take of the interpreter lock.
#pragma once

#include <Python.h>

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
