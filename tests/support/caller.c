/* A stand-in for a compiled caller, built by the tests from the installed header:
   acquire and release of view records, calls of the entries that return a view made
   without the interpreter lock (the record and the pending error handed back), and calls
   made on a thread the interpreter has never seen; records acquired and released on many
   threads at once without the lock; and a count of the interpreter's allocations. */
#include "zelkon_ops.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static void *address_of(PyObject *arg)
{
    if (arg == Py_None)
        return NULL;
    return PyLong_AsVoidPtr(arg);
}

static PyObject *acquire(PyObject *self, PyObject *arg)
{
    (void)self;
    __Pyx_memviewslice *view = (__Pyx_memviewslice *)address_of(arg);
    if (view == NULL)
        return NULL;
    zelkon_ops_acquire(view);
    Py_RETURN_NONE;
}

/* Releases without the interpreter lock, as a caller's worker thread does. */
static PyObject *release(PyObject *self, PyObject *arg)
{
    (void)self;
    __Pyx_memviewslice *view = (__Pyx_memviewslice *)address_of(arg);
    if (view == NULL)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    zelkon_ops_release(view);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

typedef __Pyx_memviewslice (*view_fn)(__Pyx_memviewslice);
typedef __Pyx_memviewslice (*view_view_fn)(__Pyx_memviewslice, __Pyx_memviewslice);
typedef __Pyx_memviewslice (*view_opt_fn)(__Pyx_memviewslice, void *);

static void set_hooks(int in, long point);
static long armed;
static int armed_onward, failing_onward;

typedef double (*double_fn)(__Pyx_memviewslice);
typedef double (*double_opt_fn)(__Pyx_memviewslice, void *);

/* call(kind, function, out, a[, b]) with kind "v" (view), "vv" (view, view) or "vo"
   (view, optional record or None), or "d" and "do" for the same with a double returned.
   Stores the returned record or double at `out` and returns the pending exception, with
   its traceback, or None. */
static PyObject *call(PyObject *self, PyObject *args)
{
    (void)self;
    const char *kind;
    PyObject *function, *out, *a, *b = Py_None;
    if (!PyArg_ParseTuple(args, "sOOO|O", &kind, &function, &out, &a, &b))
        return NULL;
    void *fn = address_of(function);
    __Pyx_memviewslice *result = (__Pyx_memviewslice *)address_of(out);
    __Pyx_memviewslice *first = (__Pyx_memviewslice *)address_of(a);
    void *second = address_of(b);
    if (PyErr_Occurred())
        return NULL;
    __Pyx_memviewslice returned;
    memset(&returned, 0, sizeof returned);
    double returned_double = 0.0;
    const int returns_double = kind[0] == 'd';
    const long point = armed;
    armed = -2;
    failing_onward = armed_onward;
    if (point >= -1)
        set_hooks(1, point);
    Py_BEGIN_ALLOW_THREADS
    if (strcmp(kind, "d") == 0)
        returned_double = ((double_fn)fn)(*first);
    else if (strcmp(kind, "do") == 0)
        returned_double = ((double_opt_fn)fn)(*first, second);
    else if (strcmp(kind, "v") == 0)
        returned = ((view_fn)fn)(*first);
    else if (strcmp(kind, "vv") == 0)
        returned = ((view_view_fn)fn)(*first, *(__Pyx_memviewslice *)second);
    else
        returned = ((view_opt_fn)fn)(*first, second);
    Py_END_ALLOW_THREADS
    if (point >= -1)
        set_hooks(0, -1);
    if (returns_double)
        memcpy(result, &returned_double, sizeof returned_double);
    else
        *result = returned;

    if (!PyErr_Occurred())
        Py_RETURN_NONE;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != NULL)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

/* A call of an entry that returns a double, made on a thread the interpreter has never
   seen (no thread state), the way a caller's own worker pool calls the kernels. */
struct foreign_call {
    void *function;
    int with_record;
    __Pyx_memviewslice view;
    void *record;
    double result;
};

static void *run_foreign_call(void *argument)
{
    struct foreign_call *call = (struct foreign_call *)argument;
    if (call->with_record)
        call->result = ((double (*)(__Pyx_memviewslice, void *))call->function)(call->view, call->record);
    else
        call->result = ((double (*)(__Pyx_memviewslice))call->function)(call->view);
    return NULL;
}

/* on_new_thread(function, view[, record]) -> the double the entry returned */
static PyObject *on_new_thread(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *function, *view, *record = NULL;
    if (!PyArg_ParseTuple(args, "OO|O", &function, &view, &record))
        return NULL;
    struct foreign_call call;
    call.function = address_of(function);
    __Pyx_memviewslice *input = (__Pyx_memviewslice *)address_of(view);
    call.with_record = record != NULL;
    call.record = record != NULL ? address_of(record) : NULL;
    if (PyErr_Occurred())
        return NULL;
    call.view = *input;
    pthread_t thread;
    int failed;
    Py_BEGIN_ALLOW_THREADS
    failed = pthread_create(&thread, NULL, run_foreign_call, &call);
    if (!failed)
        pthread_join(thread, NULL);
    Py_END_ALLOW_THREADS
    if (failed)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    return PyFloat_FromDouble(call.result);
}


/* churn(view address, threads, rounds): each thread acquires and releases its own copy of
   the record `rounds` times, all without the interpreter lock, started together. The
   caller holds one acquisition throughout, so no thread ever takes the count to 0. */
struct churn_state {
    const __Pyx_memviewslice *view;
    long rounds;
    pthread_barrier_t *start;
};

static void *run_churn(void *argument)
{
    struct churn_state *state = (struct churn_state *)argument;
    pthread_barrier_wait(state->start);
    for (long i = 0; i < state->rounds; ++i) {
        __Pyx_memviewslice copy = *state->view;
        zelkon_ops_acquire(&copy);
        zelkon_ops_release(&copy);
    }
    return NULL;
}

static PyObject *churn(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *view;
    int threads;
    long rounds;
    if (!PyArg_ParseTuple(args, "Oil", &view, &threads, &rounds))
        return NULL;
    struct churn_state state;
    state.view = (const __Pyx_memviewslice *)address_of(view);
    state.rounds = rounds;
    if (PyErr_Occurred())
        return NULL;
    if (threads < 1 || threads > 256)
        return PyErr_Format(PyExc_ValueError, "threads out of range: %d", threads);
    pthread_t ids[256];
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, (unsigned)threads);
    state.start = &start;
    int started = 0, failed = 0;
    Py_BEGIN_ALLOW_THREADS
    for (; started < threads; ++started)
        if ((failed = pthread_create(&ids[started], NULL, run_churn, &state)) != 0)
            break;
    for (int t = 0; t < started; ++t)
        pthread_join(ids[t], NULL);
    Py_END_ALLOW_THREADS
    pthread_barrier_destroy(&start);
    if (failed)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    Py_RETURN_NONE;
}

/* Fault injection at the allocator: while the hooks are in, every allocation of the three
   interpreter domains is counted (frees are not), and the one numbered `failing_at` (from 0)
   returns null, as the interpreter's own fault injection counts and fails them.
   counting(True) puts the hooks in, counting(False) takes them out and returns the count;
   arm(point[, onward]) makes the next call() put them in around the kernel alone (point
   -1 only counts; onward true fails every allocation from the point on, as when memory
   has run out for good), and allocations() returns that call's count. */
static PyMemAllocatorEx saved_allocators[3];
static long allocation_count, failing_at = -1;
static long armed = -2; /* no hooks around the next call */
static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

static int allocation_fails(void)
{
    const long n = __atomic_fetch_add(&allocation_count, 1, __ATOMIC_RELAXED);
    return failing_at >= 0 && (failing_onward ? n >= failing_at : n == failing_at);
}

static void *count_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *saved = (PyMemAllocatorEx *)ctx;
    return allocation_fails() ? NULL : saved->malloc(saved->ctx, size);
}

static void *count_calloc(void *ctx, size_t count, size_t size)
{
    PyMemAllocatorEx *saved = (PyMemAllocatorEx *)ctx;
    return allocation_fails() ? NULL : saved->calloc(saved->ctx, count, size);
}

static void *count_realloc(void *ctx, void *block, size_t size)
{
    PyMemAllocatorEx *saved = (PyMemAllocatorEx *)ctx;
    return allocation_fails() ? NULL : saved->realloc(saved->ctx, block, size);
}

static void count_free(void *ctx, void *block)
{
    PyMemAllocatorEx *saved = (PyMemAllocatorEx *)ctx;
    saved->free(saved->ctx, block);
}

static int hooks_in;

static void set_hooks(int in, long point)
{
    if (in && !hooks_in) {
        allocation_count = 0;
        failing_at = point;
        for (int d = 0; d < 3; ++d) {
            PyMem_GetAllocator(domains[d], &saved_allocators[d]);
            PyMemAllocatorEx hook = {&saved_allocators[d], count_malloc, count_calloc, count_realloc, count_free};
            PyMem_SetAllocator(domains[d], &hook);
        }
    } else if (!in && hooks_in) {
        for (int d = 0; d < 3; ++d)
            PyMem_SetAllocator(domains[d], &saved_allocators[d]);
        failing_at = -1;
    }
    hooks_in = in;
}

static PyObject *counting(PyObject *self, PyObject *arg)
{
    (void)self;
    int on = PyObject_IsTrue(arg);
    if (on < 0)
        return NULL;
    set_hooks(on, -1);
    return PyLong_FromLong(__atomic_load_n(&allocation_count, __ATOMIC_RELAXED));
}

static PyObject *arm(PyObject *self, PyObject *args)
{
    (void)self;
    long point;
    int onward = 0;
    if (!PyArg_ParseTuple(args, "l|p", &point, &onward))
        return NULL;
    armed = point;
    armed_onward = onward;
    Py_RETURN_NONE;
}

static PyObject *allocations(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    return PyLong_FromLong(allocation_count);
}

/* report_crashes(): from now on a fatal signal (also SIGABRT sent to a process that hangs)
   writes the native stack to stderr before the process ends, so that a test can tell
   whose code was running. */
static void write_stack(int sig)
{
    void *frames[128];
    int depth = backtrace(frames, 128);
    static const char banner[] = "\n== native stack ==\n";
    if (write(2, banner, sizeof banner - 1) < 0) {
        /* nothing more to do about it */
    }
    backtrace_symbols_fd(frames, depth, 2);
    signal(sig, SIG_DFL);
    raise(sig);
}

static PyObject *report_crashes(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    void *frame;
    backtrace(&frame, 1); /* loads what backtrace needs now, not in the handler */
    static const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
        signal(signals[i], write_stack);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"report_crashes", report_crashes, METH_NOARGS, NULL},
    {"churn", churn, METH_VARARGS, NULL},
    {"counting", counting, METH_O, NULL},
    {"arm", arm, METH_VARARGS, NULL},
    {"allocations", allocations, METH_NOARGS, NULL},
    {"on_new_thread", on_new_thread, METH_VARARGS, NULL},
    {"acquire", acquire, METH_O, NULL},
    {"release", release, METH_O, NULL},
    {"call", call, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_zelkon_caller", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__zelkon_caller(void) { return PyModule_Create(&definition); }
