// Traceback entries that both modules add to a pending exception: the module frame for
// a failed exec step, array_math for an error it propagates.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zelkon {

// Adds a traceback entry to the pending exception; with none pending, to SystemError
// "error return without exception set", raised here. The lock must be held. If the entry
// cannot be made (out of memory), the pending exception stays as it was, without it.
void add_traceback(const char *function, const char *file, int line);

// The file name of a module's traceback entries: its source path, so "zelkon.ops.array_math"
// (or a context name in it, "zelkon.ops.array_math.sign") gives "zelkon/ops/array_math.cpp".
// The module's name is the first `length` characters of `name`.
void module_source_path(const char *name, std::size_t length, char (&path)[128]);

}  // namespace zelkon
