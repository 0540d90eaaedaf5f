// The few differences between the interpreter versions this source builds against.
#pragma once

#include <Python.h>

// Moved to the internal headers in 3.13; still exported, and the only way to add a
// traceback entry with a chosen line number that works from 3.6 on.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" void _PyTraceback_Add(const char *funcname, const char *filename, int lineno);
#endif

namespace zelkon {

inline PyInterpreterState *current_interpreter()
{
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    // 3.6 to 3.8 have no accessor, but the thread state is a public struct there.
    return PyThreadState_GET()->interp;
#endif
}

}  // namespace zelkon
