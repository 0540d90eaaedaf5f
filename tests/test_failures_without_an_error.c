/* A preloaded stand-in for the interpreter's PyErr_Format that reports failure without
   setting an error, as the interpreter itself sometimes does (CPython 3.13.0 loses the
   error of a module attribute look-up when an allocation fails in its shadowing check).

   Armed with a prefix, it returns null and sets nothing for every format that starts with
   the prefix; every other call goes on to the interpreter's PyErr_FormatV.

     forgetful_arm(prefix)   forget formats starting with `prefix` from now on, counting
                             from 0; null: forget none (the count stays)
     forgetful_count()       errors forgotten since the last arm

   Built by the tests with: gcc -shared -fPIC -O2 test_failures_without_an_error.c -o libforgetful.so -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

typedef struct _object PyObject;
typedef PyObject *(*format_v_fn)(PyObject *, const char *, va_list);

static char prefix[256];
static long forgotten;

void forgetful_arm(const char *armed)
{
    prefix[0] = '\0';
    if (armed == NULL)
        return;
    __atomic_store_n(&forgotten, 0, __ATOMIC_SEQ_CST);
    strncpy(prefix, armed, sizeof prefix - 1);
    prefix[sizeof prefix - 1] = '\0';
}

long forgetful_count(void) { return __atomic_load_n(&forgotten, __ATOMIC_SEQ_CST); }

PyObject *PyErr_Format(PyObject *type, const char *format, ...)
{
    if (prefix[0] != '\0' && strncmp(format, prefix, strlen(prefix)) == 0) {
        __atomic_add_fetch(&forgotten, 1, __ATOMIC_SEQ_CST);
        return NULL;
    }
    static format_v_fn real;
    if (real == NULL)
        real = (format_v_fn)dlsym(RTLD_NEXT, "PyErr_FormatV");
    va_list arguments;
    va_start(arguments, format);
    PyObject *result = real(type, format, arguments);
    va_end(arguments);
    return result;
}
