// zelkon_ops_lock.hpp - the interpreter lock and threads in the C++ layer (zelkon_ops.hpp):
// the lock guards, which the kernels themselves use too, and the attachment of a caller's
// worker thread. C++17.
#ifndef ZELKON_OPS_LOCK_HPP
#define ZELKON_OPS_LOCK_HPP

#include "zelkon_ops.h"

namespace zelkon::ops {

// Gives the constructing thread a thread state of its own for the guard's lifetime and
// leaves the lock as it was (zelkon_ops_attach_thread). Make one at the top of each of
// your own worker threads: every take of the lock a kernel or a result's release makes
// there is then a plain take, not a new thread state. Guards nest; destroy each on the
// thread that made it, before the interpreter finalizes.
class attached_thread {
public:
    attached_thread() noexcept { zelkon_ops_attach_thread(&attachment_); }
    ~attached_thread() { zelkon_ops_detach_thread(&attachment_); }
    attached_thread(const attached_thread &) = delete;
    attached_thread &operator=(const attached_thread &) = delete;

private:
    zelkon_ops_attachment attachment_;
};

namespace detail {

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
// this attaches the thread for the call. On every other thread it does nothing.
class thread_state_anchor {
public:
    thread_state_anchor() : anchored_(PyGILState_GetThisThreadState() == nullptr)
    {
        if (anchored_)
            zelkon_ops_attach_thread(&attachment_);
    }
    ~thread_state_anchor()
    {
        if (anchored_)
            zelkon_ops_detach_thread(&attachment_);
    }
    thread_state_anchor(const thread_state_anchor &) = delete;
    thread_state_anchor &operator=(const thread_state_anchor &) = delete;

private:
    bool anchored_;
    zelkon_ops_attachment attachment_{};
};

}  // namespace detail
}  // namespace zelkon::ops

#endif  // ZELKON_OPS_LOCK_HPP
