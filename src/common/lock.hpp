// The interpreter-lock guard of both modules.
#pragma once

#include <Python.h>

namespace zelkon {

// Takes the interpreter lock for one scope; takes nest when the lock is already held.
class gil_guard {
public:
    gil_guard() : state_(PyGILState_Ensure()) {}
    ~gil_guard() { PyGILState_Release(state_); }
    gil_guard(const gil_guard &) = delete;
    gil_guard &operator=(const gil_guard &) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace zelkon
