/* A stand-in for a compiled caller's own worker threads, built by the tests from the
   installed header: kernels called on threads attached with zelkon_ops_attach_thread or
   not, what each step of nested attachments leaves behind, the errors such a thread
   gets, and many threads taking results at once.

   Thread states are counted by the interpreter's allocations: every new thread state
   comes from its raw allocator, while a kernel call and its release, once the result
   objects' free lists are warm, allocate nothing through the interpreter. */
#include "zelkon_ops.h"

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

typedef __Pyx_memviewslice (*view_fn)(__Pyx_memviewslice);
typedef double (*double_fn)(__Pyx_memviewslice);

static void *address_of(PyObject *arg) { return arg == Py_None ? NULL : PyLong_AsVoidPtr(arg); }

/* ---- Counting the interpreter's allocations ------------------------------------------ */

static PyMemAllocatorEx saved[3];
static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
static long allocations;

static void *count_malloc(void *ctx, size_t size)
{
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    return ((PyMemAllocatorEx *)ctx)->malloc(((PyMemAllocatorEx *)ctx)->ctx, size);
}

static void *count_calloc(void *ctx, size_t count, size_t size)
{
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    return ((PyMemAllocatorEx *)ctx)->calloc(((PyMemAllocatorEx *)ctx)->ctx, count, size);
}

static void *count_realloc(void *ctx, void *block, size_t size)
{
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    return ((PyMemAllocatorEx *)ctx)->realloc(((PyMemAllocatorEx *)ctx)->ctx, block, size);
}

static void count_free(void *ctx, void *block) { ((PyMemAllocatorEx *)ctx)->free(((PyMemAllocatorEx *)ctx)->ctx, block); }

/* With the lock held, and no other thread running. */
static void counting(int on)
{
    for (int d = 0; d < 3; ++d) {
        if (on) {
            PyMem_GetAllocator(domains[d], &saved[d]);
            PyMemAllocatorEx hook = {&saved[d], count_malloc, count_calloc, count_realloc, count_free};
            PyMem_SetAllocator(domains[d], &hook);
        } else {
            PyMem_SetAllocator(domains[d], &saved[d]);
        }
    }
}

static long counted(void) { return __atomic_load_n(&allocations, __ATOMIC_RELAXED); }

/* ---- Steps of attachment --------------------------------------------------------------- */

/* calls of fabs made at one step, and what they saw */
typedef struct {
    const char *label;
    PyThreadState *state;
    int holds_lock;
    long allocations; /* while `calls` calls of fabs and releases of their results ran */
    int wrong;        /* results that were not |x| with one acquisition */
} step;

typedef struct {
    view_fn kernel;
    int calls;
    int own_state; /* the thread makes a thread state of its own first, and ends it last */
    step steps[5];
} sequence;

static double inputs[4] = {-1.5, 2.0, -0.0, -8.25};

/* 1 if a call of fabs gave anything but |x| with one acquisition */
static int call_fabs(view_fn kernel)
{
    __Pyx_memviewslice r = kernel(zelkon_ops_view_of(inputs, 4, sizeof(double)));
    if (r.memview == NULL)
        return 1;
    int wrong = r.shape[0] != 4 || *r.memview->acquisition_count_aligned_p != 1;
    for (int i = 0; i < 4 && !wrong; ++i)
        wrong = ((double *)r.data)[i] != fabs(inputs[i]);
    zelkon_ops_release(&r);
    return wrong;
}

static void observe(sequence *s, int at, const char *label)
{
    step *o = &s->steps[at];
    o->label = label;
    o->state = PyGILState_GetThisThreadState();
    o->holds_lock = PyGILState_Check();
    const long before = counted();
    for (int i = 0; i < s->calls; ++i)
        o->wrong += call_fabs(s->kernel);
    o->allocations = counted() - before;
}

static void run_sequence(sequence *s)
{
    zelkon_ops_attachment outer, inner;
    observe(s, 0, "before");
    zelkon_ops_attach_thread(&outer);
    observe(s, 1, "attached");
    zelkon_ops_attach_thread(&inner);
    observe(s, 2, "nested");
    zelkon_ops_detach_thread(&inner);
    observe(s, 3, "inner detached");
    zelkon_ops_detach_thread(&outer);
    observe(s, 4, "detached");
}

static void *sequence_thread(void *argument)
{
    sequence *s = argument;
    PyGILState_STATE gil = PyGILState_UNLOCKED;
    PyThreadState *own = NULL;
    if (s->own_state) {
        gil = PyGILState_Ensure();
        own = PyEval_SaveThread();
    }
    run_sequence(s);
    if (s->own_state) {
        PyEval_RestoreThread(own);
        PyGILState_Release(gil);
    }
    return NULL;
}

/* steps(fabs, where, calls) -> [(label, thread state, holds the lock, allocations,
   wrong results)] for each step of run_sequence. The thread state is a number: 0 for
   none, 1 for the calling thread's own, and 2, 3, ... for others in order of appearance.
   where: "new thread" (one the interpreter has never seen), "new thread with a state"
   (one that made its own first), "this thread" (the lock released), "this thread,
   locked" (the lock held throughout). */
static PyObject *steps(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *function;
    const char *where;
    sequence s;
    memset(&s, 0, sizeof s);
    if (!PyArg_ParseTuple(args, "Osi", &function, &where, &s.calls))
        return NULL;
    s.kernel = (view_fn)address_of(function);
    if (PyErr_Occurred())
        return NULL;
    PyThreadState *mine = PyThreadState_Get();
    const int new_thread = strncmp(where, "new thread", 10) == 0;
    s.own_state = strcmp(where, "new thread with a state") == 0;
    for (int i = 0; i < 50; ++i)
        call_fabs(s.kernel); /* warms the free lists */
    int failed = 0;
    counting(1);
    if (strcmp(where, "this thread, locked") == 0) {
        run_sequence(&s);
    } else {
        Py_BEGIN_ALLOW_THREADS
        if (new_thread) {
            pthread_t thread;
            failed = pthread_create(&thread, NULL, sequence_thread, &s);
            if (!failed)
                pthread_join(thread, NULL);
        } else {
            run_sequence(&s);
        }
        Py_END_ALLOW_THREADS
    }
    counting(0);
    if (failed)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    PyThreadState *seen[6] = {mine};
    int known = 1;
    PyObject *list = PyList_New(0);
    for (int i = 0; list != NULL && i < 5; ++i) {
        const step *o = &s.steps[i];
        int number = 0;
        if (o->state != NULL) {
            while (number < known && seen[number] != o->state)
                ++number;
            if (number == known)
                seen[known++] = o->state;
            ++number;
        }
        PyObject *row = Py_BuildValue("(siOli)", o->label, number, o->holds_lock ? Py_True : Py_False,
                                      o->allocations, o->wrong);
        if (row == NULL || PyList_Append(list, row) != 0)
            Py_CLEAR(list);
        Py_XDECREF(row);
    }
    return list;
}

/* ---- Errors on an attached thread ------------------------------------------------------- */

typedef struct {
    view_fn kernel;   /* called on an empty vector: it fails */
    double_fn report; /* called on an empty vector: it reports and returns 0 */
    __Pyx_memviewslice returned;
    PyObject *error;  /* what was pending after the failed call, with its traceback */
    double fallback;
    int pending;      /* an error was pending after the report */
} failing;

static void fail_attached(failing *f)
{
    double none = 0.0;
    zelkon_ops_attachment attachment;
    zelkon_ops_attach_thread(&attachment);
    f->returned = f->kernel(zelkon_ops_view_of(&none, 0, sizeof(double)));
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != NULL)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    f->error = value;
    PyGILState_Release(gil);
    f->fallback = f->report(zelkon_ops_view_of(&none, 0, sizeof(double)));
    gil = PyGILState_Ensure();
    f->pending = PyErr_Occurred() != NULL;
    PyGILState_Release(gil);
    zelkon_ops_detach_thread(&attachment);
}

static void *failing_thread(void *argument)
{
    fail_attached(argument);
    return NULL;
}

/* fail(kernel, report, where) -> (returned record is empty, pending error or None,
   report's value, error pending after the report): on a thread attached for both calls,
   where is "new thread", "this thread" (the lock released) or "this thread, locked". */
static PyObject *fail(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *kernel, *report;
    const char *where;
    if (!PyArg_ParseTuple(args, "OOs", &kernel, &report, &where))
        return NULL;
    failing f;
    memset(&f, 0, sizeof f);
    f.kernel = (view_fn)address_of(kernel);
    f.report = (double_fn)address_of(report);
    if (PyErr_Occurred())
        return NULL;
    int failed = 0;
    if (strcmp(where, "this thread, locked") == 0) {
        fail_attached(&f);
    } else {
        Py_BEGIN_ALLOW_THREADS
        if (strcmp(where, "new thread") == 0) {
            pthread_t thread;
            failed = pthread_create(&thread, NULL, failing_thread, &f);
            if (!failed)
                pthread_join(thread, NULL);
        } else {
            fail_attached(&f);
        }
        Py_END_ALLOW_THREADS
    }
    if (failed)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    __Pyx_memviewslice empty;
    memset(&empty, 0, sizeof empty);
    const int was_empty = memcmp(&f.returned, &empty, sizeof empty) == 0;
    return Py_BuildValue("(ONdO)", was_empty ? Py_True : Py_False, f.error != NULL ? f.error : Py_BuildValue(""),
                         f.fallback, f.pending ? Py_True : Py_False);
}

/* ---- Many threads taking results at once ------------------------------------------------ */

#define MOST_HELD 16

typedef struct taker {
    view_fn kernel;
    int attached, rounds, held;
    Py_ssize_t n;
    double *xs;
    pthread_barrier_t *start;
    long wrong;
    /* with hand-over: every thread's results of the round, released by the next thread */
    struct taker *all;
    int threads, index;
    __Pyx_memviewslice left[MOST_HELD];
    int left_count;
} taker;

/* What is wrong with a result of fabs over xs that the taker holds among `others`. */
static int check_result(const taker *t, const __Pyx_memviewslice *r, const __Pyx_memviewslice *others, int count)
{
    if (r->memview == NULL || r->shape[0] != t->n || r->strides[0] != 8 || r->suboffsets[0] != -1)
        return 1;
    if (*r->memview->acquisition_count_aligned_p != 1 || Py_REFCNT((PyObject *)r->memview) != 1)
        return 1;
    for (int k = 0; k < count; ++k)
        if (others[k].memview == r->memview || others[k].data == r->data)
            return 1;
    for (Py_ssize_t i = 0; i < t->n; ++i)
        if (((const double *)r->data)[i] != fabs(t->xs[i]))
            return 1;
    return 0;
}

static void *take_results(void *argument)
{
    taker *t = argument;
    zelkon_ops_attachment attachment = {PyGILState_UNLOCKED, NULL};
    if (t->attached)
        zelkon_ops_attach_thread(&attachment);
    pthread_barrier_wait(t->start);
    __Pyx_memviewslice held[MOST_HELD];
    const __Pyx_memviewslice input = zelkon_ops_view_of(t->xs, t->n, sizeof(double));
    for (int round = 0; round < t->rounds; ++round) {
        const int count = 1 + (round + t->index) % t->held;
        for (int k = 0; k < count; ++k)
            held[k] = t->kernel(input);
        /* every one checked once all are made: none may share another's owner or block */
        for (int k = 0; k < count; ++k)
            t->wrong += check_result(t, &held[k], held, k);
        if (t->all == NULL) {
            for (int k = 0; k < count; ++k)
                zelkon_ops_release(&held[round % 2 ? count - 1 - k : k]);
            continue;
        }
        /* Hand-over: all threads' results are alive at once and checked against each
           other; then each thread releases the next one's, made on another thread. */
        memcpy(t->left, held, (size_t)count * sizeof held[0]);
        t->left_count = count;
        pthread_barrier_wait(t->start);
        for (int other = 0; other < t->threads; ++other)
            if (other != t->index)
                for (int k = 0; k < count; ++k)
                    t->wrong += check_result(t, &held[k], t->all[other].left, t->all[other].left_count);
        pthread_barrier_wait(t->start);
        taker *next = &t->all[(t->index + 1) % t->threads];
        for (int k = 0; k < next->left_count; ++k)
            zelkon_ops_release(&next->left[round % 2 ? next->left_count - 1 - k : k]);
        pthread_barrier_wait(t->start);
    }
    if (t->attached)
        zelkon_ops_detach_thread(&attachment);
    return NULL;
}

/* take(fabs, threads, rounds, held, hand_over=False) -> results that were wrong: every
   thread, attached or not in turn, takes up to `held` results of fabs over its own vector
   at once, checks them and releases them; the threads start together. With hand_over,
   the threads make their results of a round at once, check them against each other's,
   and each releases those of the next thread. */
static PyObject *take(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *function;
    int threads, rounds, held, hand_over = 0;
    if (!PyArg_ParseTuple(args, "Oiii|p", &function, &threads, &rounds, &held, &hand_over))
        return NULL;
    view_fn kernel = (view_fn)address_of(function);
    if (PyErr_Occurred())
        return NULL;
    if (threads < 1 || threads > 64 || held < 1 || held > MOST_HELD)
        return PyErr_Format(PyExc_ValueError, "threads or held out of range");
    taker takers[64];
    pthread_t ids[64];
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, (unsigned)threads);
    int made = 0, failed = 0;
    for (; made < threads; ++made) {
        taker *t = &takers[made];
        memset(t, 0, sizeof *t);
        t->kernel = kernel;
        t->attached = made % 2 == 0;
        t->rounds = rounds;
        t->held = held;
        t->n = 1 + (made * 5) % 23; /* in the array object's own block and beyond */
        t->start = &start;
        t->all = hand_over ? takers : NULL;
        t->threads = threads;
        t->index = made;
        t->xs = malloc((size_t)t->n * sizeof(double));
        if (t->xs == NULL)
            break;
        for (Py_ssize_t i = 0; i < t->n; ++i)
            t->xs[i] = (i % 2 ? -1.0 : 1.0) * (1000.0 * made + (double)i + 0.5);
    }
    int started = 0;
    Py_BEGIN_ALLOW_THREADS
    for (; made == threads && started < threads; ++started)
        if ((failed = pthread_create(&ids[started], NULL, take_results, &takers[started])) != 0)
            break;
    for (int t = 0; t < started; ++t)
        pthread_join(ids[t], NULL);
    Py_END_ALLOW_THREADS
    long wrong = 0;
    for (int t = 0; t < made; ++t) {
        wrong += takers[t].wrong;
        free(takers[t].xs);
    }
    pthread_barrier_destroy(&start);
    if (made < threads)
        return PyErr_NoMemory();
    if (failed || started < threads)
        return PyErr_Format(PyExc_OSError, "pthread_create failed (%d)", failed);
    return PyLong_FromLong(wrong);
}

static PyMethodDef methods[] = {
    {"steps", steps, METH_VARARGS, NULL},
    {"fail", fail, METH_VARARGS, NULL},
    {"take", take, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_zelkon_worker_threads", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__zelkon_worker_threads(void) { return PyModule_Create(&definition); }
