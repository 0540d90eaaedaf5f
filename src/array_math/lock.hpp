// The interpreter-lock guards of the kernels: the same ones the C++ layer for callers
// uses, so there is one of each.
#pragma once

#include "zelkon_ops_lock.hpp"

namespace zelkon {

// Takes the interpreter lock for one scope; takes nest when the lock is already held.
using gil_guard = ops::detail::gil;

// A kernel that sets an error under one take of the lock and reports it under a later
// one keeps, with this, the thread state of a thread the interpreter has never seen
// alive in between (that thread would lose it, and the error, at the first release).
using ops::detail::thread_state_anchor;

}  // namespace zelkon
