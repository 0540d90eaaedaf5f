// The two error conventions of the vector kernels. A kernel that fails raises its
// exception under the lock and then says "report unraisable in context X" or
// "propagate from context X".
#pragma once

// The kernels raise under the lock guard one of the exception types of the table.
#include "exceptions.hpp"
#include "lock.hpp"
#include "view.hpp"

// "zelkon.ops.array_math." followed by an entry's name.
#define ZELKON_ARRAY_MATH_CONTEXT(entry) "zelkon.ops.array_math." entry

namespace zelkon {

// Prints the pending exception and reports it as ignored in `context`; the error
// indicator is clear afterwards. Takes the lock itself.
void report_unraisable(const char *context);

// Keeps the pending exception (SystemError "error return without exception set" if
// none is), adds a traceback entry named `context` at the caller's line in array_math's
// source path and returns the empty view record. Takes the lock itself.
view propagate_error(const char *context, int line = __builtin_LINE());

}  // namespace zelkon
