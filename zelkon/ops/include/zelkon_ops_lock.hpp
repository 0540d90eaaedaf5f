// zelkon_ops_lock.hpp - the interpreter-lock guards of the C++ layer (zelkon_ops.hpp),
// which the kernels themselves use too. C++17.
#ifndef ZELKON_OPS_LOCK_HPP
#define ZELKON_OPS_LOCK_HPP

#include <Python.h>

namespace zelkon::ops::detail {

// Takes the interpreter lock for one scope; takes nest when the lock is already held.
class gil {
public:
    gil() : state_(PyGILState_Ensure()) {}
    ~gil() { PyGILState_Release(state_); }
    gil(const gil &) = delete;
    gil &operator=(const gil &) = delete;

private:
    PyGILState_STATE state_;
};

// A thread the interpreter has never seen gets a thread state for each take of the lock
// and loses it, with any pending error, when that take ends. A kernel raises under its own
// take, so on such a thread the error would be gone before the typed call could fetch it:
// this keeps one thread state alive for the call. On every other thread it does nothing.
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

}  // namespace zelkon::ops::detail

#endif  // ZELKON_OPS_LOCK_HPP
