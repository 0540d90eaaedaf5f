/* zelkon_ops_bench: the compiled half of the benchmark of zelkon.ops.
 *
 * It binds every entry through the installed header, as any compiled caller does, and
 * for each benchmark case offers:
 *   - check(): one kernel call on the caller's buffers, compared with a plain reference loop
 *     (bitwise where the kernel is exact; order and permutation for sort and argsort);
 *   - time(): `reps` calls timed here in C with the interpreter lock released, each result
 *     vector released through the header right after its call; side 1 times the plain
 *     reference loop instead, which for the fixed-algorithm kernels is their limit;
 *   - scale(): the same calls from several threads at once, each on its own buffers, on
 *     threads attached with zelkon_ops_attach_thread or not.
 * fill() writes the benchmark's data, so that the checks run without NumPy too.
 * Built with -O2 -ffp-contract=off and no fast-math, like the kernels' own loops.
 */
#define PY_SSIZE_T_CLEAN
#include <zelkon_ops.h>

#include <complex.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

/* The entries that check(), time() and scale() call: tables[0], bound at import, unless use()
   chose another. bind() adds the entries of whatever zelkon.ops.array_math is in sys.modules
   then: bench.py's --levels binds a copy of the module loaded at each level, so that every
   level is timed in this one process over the same buffers. */
static zelkon_ops_api ops;
static zelkon_ops_api tables[8];
static int table_count;

/* ---- Element kinds and results ------------------------------------------------------- */

typedef enum { K_NONE, K_I32, K_I64, K_F64, K_C128, K_U64 } kind;

static const struct {
    const char *name;
    Py_ssize_t size;
} kinds[] = {{"none", 0}, {"i32", 4}, {"i64", 8}, {"f64", 8}, {"c128", 16}, {"u64", 8}};

typedef enum {
    R_NONE,    /* nothing to compare (the copy that sort's rows include) */
    R_FLAG,    /* int 0 or 1 */
    R_I32,     /* int */
    R_I64,     /* long, unsigned long */
    R_F64,     /* double */
    R_C128,    /* double complex */
    R_PAIR,    /* index pair */
    R_VI32,    /* result vector of int */
    R_VF64,    /* result vector of double */
    R_VC128,   /* result vector of double complex */
    R_ARGSORT, /* result vector of positions: a permutation that orders the input */
    R_SORTED,  /* the work buffer, sorted in place */
} result_kind;

/* One call's inputs: element 0 of each vector, the length and the byte strides. `out` is a
   preallocated buffer of n results for the reference loops. */
typedef struct {
    char *a, *b;
    Py_ssize_t n, sa, sb;
    char *out;
} inputs;

typedef struct {
    union {
        int i;
        long l;
        double d;
        zelkon_ops_complex z;
        zelkon_ops_index_pair p;
    } s;
    zelkon_ops_view v; /* a returned vector, released by whoever made the call */
} outcome;

static zelkon_ops_view va(const inputs *in) { return zelkon_ops_view_of(in->a, in->n, in->sa); }
static zelkon_ops_view vb(const inputs *in) { return zelkon_ops_view_of(in->b, in->n, in->sb); }

#define AT(type, base, stride, i) (*(type *)((base) + (i) * (stride)))

/* ---- The kernels, one call each ---------------------------------------------------------- */

static zelkon_ops_allclose_args tolerances = {2, 1e-5, 1e-8};
static zelkon_ops_norm_args order_1 = {1, 1.0}, order_2 = {1, 2.0}, order_3 = {1, 3.0}, order_inf = {1, INFINITY};

static void k_equal_i32(const inputs *in, outcome *o) { o->s.i = ops.equal_int(va(in), vb(in)); }
static void k_equal_f64(const inputs *in, outcome *o) { o->s.i = ops.equal_double(va(in), vb(in)); }
static void k_allclose(const inputs *in, outcome *o) { o->s.i = ops.allclose(va(in), vb(in), &tolerances); }
static void k_sum_i32(const inputs *in, outcome *o) { o->s.i = ops.sum_int(va(in)); }
static void k_sum_i64(const inputs *in, outcome *o) { o->s.l = ops.sum_long(va(in)); }
static void k_sum_f64(const inputs *in, outcome *o) { o->s.d = ops.sum_double(va(in)); }
static void k_prod_f64(const inputs *in, outcome *o) { o->s.d = ops.prod_double(va(in)); }
static void k_cprod(const inputs *in, outcome *o) { o->s.z = ops.cprod(va(in)); }
static void k_mean(const inputs *in, outcome *o) { o->s.d = ops.mean(va(in)); }
static void k_min(const inputs *in, outcome *o) { o->s.d = ops.min(va(in)); }
static void k_max(const inputs *in, outcome *o) { o->s.d = ops.max(va(in)); }
static void k_argmin(const inputs *in, outcome *o) { o->s.l = (long)ops.argmin(va(in)); }
static void k_argminmax(const inputs *in, outcome *o) { o->s.p = ops.argminmax(va(in)); }
static void k_fabs_width(const inputs *in, outcome *o) { o->s.d = ops.fabs_width(va(in)); }
static void k_norm_1(const inputs *in, outcome *o) { o->s.d = ops.norm(va(in), &order_1); }
static void k_norm_2(const inputs *in, outcome *o) { o->s.d = ops.norm(va(in), &order_2); }
static void k_norm_3(const inputs *in, outcome *o) { o->s.d = ops.norm(va(in), &order_3); }
static void k_norm_inf(const inputs *in, outcome *o) { o->s.d = ops.norm(va(in), &order_inf); }
static void k_cnorm(const inputs *in, outcome *o) { o->s.d = ops.cnorm(va(in), NULL); }
static void k_sign(const inputs *in, outcome *o) { o->v = ops.sign(va(in)); }
static void k_fabs(const inputs *in, outcome *o) { o->v = ops.fabs(va(in)); }
static void k_sqrt(const inputs *in, outcome *o) { o->v = ops.sqrt(va(in)); }
static void k_cabs(const inputs *in, outcome *o) { o->v = ops.cabs(va(in)); }
static void k_csqrt(const inputs *in, outcome *o) { o->v = ops.csqrt(va(in)); }
static void k_argsort(const inputs *in, outcome *o) { o->v = ops.argsort(va(in), NULL); }
static void k_permute(const inputs *in, outcome *o) { o->v = ops.permute(va(in), vb(in)); }

/* sort works in place: every call sorts a fresh copy of the source (a) in the work buffer (b). */
static void k_copy(const inputs *in, outcome *o)
{
    (void)o;
    memcpy(in->b, in->a, (size_t)in->n * 8);
}

static void k_sort(const inputs *in, outcome *o)
{
    k_copy(in, o);
    ops.sort(zelkon_ops_view_of(in->b, in->n, 8));
}

/* ---- Plain reference loops -------------------------------------------------------------
   For sum, prod, mean, cprod, the power-sum norms, cnorm, cabs and csqrt these are the fixed
   algorithm itself, so their time is the limit of the kernel. */

static void r_equal_i32(const inputs *in, outcome *o)
{
    o->s.i = 1;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        if (AT(int32_t, in->a, in->sa, i) != AT(int32_t, in->b, in->sb, i)) {
            o->s.i = 0;
            return;
        }
}

static void r_equal_f64(const inputs *in, outcome *o)
{
    o->s.i = 1;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        if (!(AT(double, in->a, in->sa, i) == AT(double, in->b, in->sb, i))) {
            o->s.i = 0;
            return;
        }
}

static int isclose_ref(double a, double b)
{
    if (isinf(b))
        return isinf(a) != 0;
    if (isinf(a))
        return 0;
    return fabs(a - b) <= tolerances.rtol * fabs(b) + tolerances.atol;
}

static void r_allclose(const inputs *in, outcome *o)
{
    o->s.i = 1;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        if (!isclose_ref(AT(double, in->a, in->sa, i), AT(double, in->b, in->sb, i))) {
            o->s.i = 0;
            return;
        }
}

static void r_sum_i32(const inputs *in, outcome *o)
{
    uint32_t res = 0; /* wraps */
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res += (uint32_t)AT(int32_t, in->a, in->sa, i);
    o->s.i = (int)res;
}

static void r_sum_i64(const inputs *in, outcome *o)
{
    uint64_t res = 0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res += (uint64_t)AT(int64_t, in->a, in->sa, i);
    o->s.l = (long)res;
}

static double sum_f64(const inputs *in)
{
    double res = 0.0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res += AT(double, in->a, in->sa, i);
    return res;
}

static void r_sum_f64(const inputs *in, outcome *o) { o->s.d = sum_f64(in); }
static void r_mean(const inputs *in, outcome *o) { o->s.d = sum_f64(in) / (double)in->n; }

static void r_prod_f64(const inputs *in, outcome *o)
{
    double res = 1.0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res *= AT(double, in->a, in->sa, i);
    o->s.d = res;
}

/* C's complex product: the IEEE form with recovery of infinities (the compiler's inline
   product, which falls back to the run-time library's when both parts come out NaN). */
static void r_cprod(const inputs *in, outcome *o)
{
    double complex res = 1.0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res *= AT(double complex, in->a, in->sa, i);
    o->s.z.real = creal(res);
    o->s.z.imag = cimag(res);
}

/* The scan rule: the first element starts, later ones replace it only when strictly beyond. */
static void scan(const char *base, Py_ssize_t stride, Py_ssize_t n, int absolute, zelkon_ops_index_pair *at,
                 double *least, double *greatest)
{
    double lo = AT(double, base, stride, 0), hi = lo;
    if (absolute)
        lo = hi = fabs(lo);
    at->f0 = at->f1 = 0;
    for (Py_ssize_t i = 1; i < n; ++i) {
        double v = AT(double, base, stride, i);
        if (absolute)
            v = fabs(v);
        if (v < lo) {
            lo = v;
            at->f0 = (unsigned long)i;
        }
        if (v > hi) {
            hi = v;
            at->f1 = (unsigned long)i;
        }
    }
    *least = lo;
    *greatest = hi;
}

static void r_min(const inputs *in, outcome *o)
{
    zelkon_ops_index_pair at;
    double hi;
    scan(in->a, in->sa, in->n, 0, &at, &o->s.d, &hi);
}

static void r_max(const inputs *in, outcome *o)
{
    zelkon_ops_index_pair at;
    double lo;
    scan(in->a, in->sa, in->n, 0, &at, &lo, &o->s.d);
}

static void r_argmin(const inputs *in, outcome *o)
{
    zelkon_ops_index_pair at;
    double lo, hi;
    scan(in->a, in->sa, in->n, 0, &at, &lo, &hi);
    o->s.l = (long)at.f0;
}

static void r_argminmax(const inputs *in, outcome *o)
{
    double lo, hi;
    scan(in->a, in->sa, in->n, 0, &o->s.p, &lo, &hi);
}

static void r_fabs_width(const inputs *in, outcome *o)
{
    double lo, hi;
    scan(in->a, in->sa, in->n, 0, &o->s.p, &lo, &hi);
    o->s.d = hi - lo;
}

/* An order the compiler cannot see, so that pow stays the system library's call: with a
   constant 1 or 2 it would fold pow(x, p) into x or x * x. */
static double opaque(double x)
{
    volatile double hidden = x;
    return hidden;
}

/* The power sum: pow(|x|, p) added in index order, then pow(sum, 1 / p). */
static double power_norm(const inputs *in, double order)
{
    double p = opaque(order);
    double res = 0.0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res += pow(fabs(AT(double, in->a, in->sa, i)), p);
    return pow(res, 1.0 / p);
}

static void r_norm_1(const inputs *in, outcome *o) { o->s.d = power_norm(in, 1.0); }
static void r_norm_2(const inputs *in, outcome *o) { o->s.d = power_norm(in, 2.0); }
static void r_norm_3(const inputs *in, outcome *o) { o->s.d = power_norm(in, 3.0); }

static void r_norm_inf(const inputs *in, outcome *o)
{
    zelkon_ops_index_pair at;
    double lo;
    scan(in->a, in->sa, in->n, 1, &at, &lo, &o->s.d);
}

static void r_cnorm(const inputs *in, outcome *o)
{
    double p = opaque(2.0), res = 0.0;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        res += pow(cabs(AT(double complex, in->a, in->sa, i)), p);
    o->s.d = pow(res, 1.0 / p);
}

static void r_sign(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i) {
        double x = AT(double, in->a, in->sa, i);
        ((int32_t *)in->out)[i] = x > 0.0 ? 1 : (x < 0.0 ? -1 : 0);
    }
}

static void r_fabs(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        ((double *)in->out)[i] = fabs(AT(double, in->a, in->sa, i));
}

static void r_sqrt(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        ((double *)in->out)[i] = sqrt(AT(double, in->a, in->sa, i));
}

static void r_cabs(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        ((double *)in->out)[i] = cabs(AT(double complex, in->a, in->sa, i));
}

static void r_csqrt(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        ((double complex *)in->out)[i] = csqrt(AT(double complex, in->a, in->sa, i));
}

static void r_permute(const inputs *in, outcome *o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < in->n; ++i)
        ((double *)in->out)[i] = AT(double, in->a, in->sa, (Py_ssize_t)AT(uint64_t, in->b, in->sb, i));
}

/* ---- The cases -------------------------------------------------------------------------- */

typedef struct {
    const char *name;
    kind a, b;
    result_kind result;
    void (*ours)(const inputs *, outcome *);
    void (*reference)(const inputs *, outcome *); /* null: checked by its own rule */
    int reference_is_limit;
} bench_case;

static const bench_case cases[] = {
    {"equal_i32", K_I32, K_I32, R_FLAG, k_equal_i32, r_equal_i32, 0},
    {"equal_f64", K_F64, K_F64, R_FLAG, k_equal_f64, r_equal_f64, 0},
    {"allclose", K_F64, K_F64, R_FLAG, k_allclose, r_allclose, 0},
    {"sum_i32", K_I32, K_NONE, R_I32, k_sum_i32, r_sum_i32, 0},
    {"sum_i64", K_I64, K_NONE, R_I64, k_sum_i64, r_sum_i64, 0},
    {"sum_f64", K_F64, K_NONE, R_F64, k_sum_f64, r_sum_f64, 1},
    {"prod_f64", K_F64, K_NONE, R_F64, k_prod_f64, r_prod_f64, 1},
    {"cprod", K_C128, K_NONE, R_C128, k_cprod, r_cprod, 1},
    {"mean", K_F64, K_NONE, R_F64, k_mean, r_mean, 1},
    {"min", K_F64, K_NONE, R_F64, k_min, r_min, 0},
    {"max", K_F64, K_NONE, R_F64, k_max, r_max, 0},
    {"argmin", K_F64, K_NONE, R_I64, k_argmin, r_argmin, 0},
    {"argminmax", K_F64, K_NONE, R_PAIR, k_argminmax, r_argminmax, 0},
    {"fabs_width", K_F64, K_NONE, R_F64, k_fabs_width, r_fabs_width, 0},
    {"norm_2", K_F64, K_NONE, R_F64, k_norm_2, r_norm_2, 1},
    {"norm_1", K_F64, K_NONE, R_F64, k_norm_1, r_norm_1, 1},
    {"norm_3", K_F64, K_NONE, R_F64, k_norm_3, r_norm_3, 1},
    {"norm_inf", K_F64, K_NONE, R_F64, k_norm_inf, r_norm_inf, 0},
    {"cnorm", K_C128, K_NONE, R_F64, k_cnorm, r_cnorm, 1},
    {"sign", K_F64, K_NONE, R_VI32, k_sign, r_sign, 0},
    {"fabs", K_F64, K_NONE, R_VF64, k_fabs, r_fabs, 0},
    {"sqrt", K_F64, K_NONE, R_VF64, k_sqrt, r_sqrt, 0},
    {"cabs", K_C128, K_NONE, R_VF64, k_cabs, r_cabs, 1},
    {"csqrt", K_C128, K_NONE, R_VC128, k_csqrt, r_csqrt, 1},
    {"sort", K_F64, K_F64, R_SORTED, k_sort, NULL, 0},
    {"argsort", K_F64, K_NONE, R_ARGSORT, k_argsort, NULL, 0},
    {"permute", K_F64, K_U64, R_VF64, k_permute, r_permute, 0},
    {"copy", K_F64, K_F64, R_NONE, k_copy, NULL, 0},
};

#define CASE_COUNT ((int)(sizeof cases / sizeof cases[0]))

static int is_vector(result_kind r) { return r >= R_VI32 && r <= R_ARGSORT; }

static Py_ssize_t result_size(result_kind r)
{
    switch (r) {
    case R_VI32:
        return 4;
    case R_VC128:
        return 16;
    default:
        return 8;
    }
}

static const bench_case *find_case(const char *name)
{
    for (int i = 0; i < CASE_COUNT; ++i)
        if (strcmp(cases[i].name, name) == 0)
            return &cases[i];
    PyErr_Format(PyExc_KeyError, "no benchmark case %s", name);
    return NULL;
}

/* ---- Buffers ----------------------------------------------------------------------------- */

/* The caller's buffers for one case, each checked to hold n elements at the stride. */
typedef struct {
    Py_buffer a, b;
    int have_a, have_b;
    inputs in;
} held;

static void let_go(held *h)
{
    if (h->have_a)
        PyBuffer_Release(&h->a);
    if (h->have_b)
        PyBuffer_Release(&h->b);
    free(h->in.out);
    h->have_a = h->have_b = 0;
    h->in.out = NULL;
}

static int hold_one(PyObject *object, kind k, Py_ssize_t n, Py_ssize_t stride, int writable, const char *which,
                    Py_buffer *buffer, char **first)
{
    if (PyObject_GetBuffer(object, buffer, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0)
        return -1;
    Py_ssize_t span = (n - 1) * (stride < 0 ? -stride : stride), needed = (span + 1) * kinds[k].size;
    if (buffer->len < needed) {
        PyErr_Format(PyExc_ValueError, "buffer %s holds %zd bytes, %zd elements of %s at stride %zd need %zd",
                     which, buffer->len, n, kinds[k].name, stride, needed);
        PyBuffer_Release(buffer);
        return -1;
    }
    /* A negative stride starts at the last element of the span and runs backwards. */
    *first = (char *)buffer->buf + (stride < 0 ? span * kinds[k].size : 0);
    return 0;
}

/* The views of a case over its buffers: n elements `stride` elements apart (negative:
   from the end of the buffer backwards). */
static int hold(const bench_case *c, PyObject *a, PyObject *b, Py_ssize_t n, Py_ssize_t stride, held *h)
{
    memset(h, 0, sizeof *h);
    if (n < 1 || stride == 0) {
        PyErr_SetString(PyExc_ValueError, "n must be at least 1 and the stride other than 0");
        return -1;
    }
    if (c->result == R_SORTED || c->result == R_NONE)
        stride = 1; /* sort reorders a contiguous vector */
    if (hold_one(a, c->a, n, stride, 0, "a", &h->a, &h->in.a) != 0)
        return -1;
    h->have_a = 1;
    if (c->b != K_NONE) {
        if (b == NULL || b == Py_None) {
            PyErr_Format(PyExc_TypeError, "case %s needs a second buffer", c->name);
            let_go(h);
            return -1;
        }
        if (hold_one(b, c->b, n, stride, c->result == R_SORTED || c->result == R_NONE, "b", &h->b, &h->in.b) != 0) {
            let_go(h);
            return -1;
        }
        h->have_b = 1;
    }
    h->in.n = n;
    h->in.sa = stride * kinds[c->a].size;
    h->in.sb = stride * kinds[c->b].size;
    /* The reference loops' results; written once, so that no page is first touched inside a
       timed loop. */
    size_t out_size = is_vector(c->result) && c->reference != NULL ? (size_t)n * (size_t)result_size(c->result) : 1;
    h->in.out = malloc(out_size);
    if (h->in.out == NULL) {
        let_go(h);
        PyErr_NoMemory();
        return -1;
    }
    memset(h->in.out, 0, out_size);
    return 0;
}

/* ---- Data -------------------------------------------------------------------------------- */

static uint64_t next_random(uint64_t *state) /* splitmix64 */
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static double uniform(uint64_t *state, double lo, double hi) /* [lo, hi) */
{
    return lo + (hi - lo) * ((double)(next_random(state) >> 11) * 0x1p-53);
}

typedef enum {
    P_RANDOM, P_POSITIVE, P_UNIT, P_PERM, /* the kernels' data */
    P_SORTED, P_REVERSED, P_FEW, P_EQUAL, P_NAN, P_ORGAN, P_SAWTOOTH, P_KILLER, /* sort's */
    P_COUNT
} pattern;

static const char *const patterns[P_COUNT] = {"random", "positive", "unit",  "perm",     "sorted", "reversed",
                                              "few",    "equal",    "nan",   "organ",    "sawtooth", "killer"};

/* Element i of `count` doubles of a pattern. */
static double pattern_value(pattern p, Py_ssize_t i, Py_ssize_t count, uint64_t *state)
{
    switch (p) {
    case P_POSITIVE:
        return uniform(state, 0.0, 1e3);
    case P_SORTED:
        return (double)i;
    case P_REVERSED:
        return (double)(count - i);
    case P_FEW: /* four distinct values */
        return (double)(next_random(state) % 4);
    case P_EQUAL:
        return 42.0;
    case P_NAN: /* random, 1 in 100 NaN */
        return next_random(state) % 100 == 0 ? NAN : uniform(state, -1e3, 1e3);
    case P_ORGAN: /* up, then down */
        return (double)(i < count / 2 ? i : count - 1 - i);
    case P_SAWTOOTH: /* period 1000 */
        return (double)(i % 1000);
    default:
        return uniform(state, -1e3, 1e3);
    }
}

/* Musser's median-of-three killer: the interleaved odd numbers, then the even ones. */
static void killer(char *base, Py_ssize_t stride, Py_ssize_t count)
{
    Py_ssize_t k = count / 2;
    for (Py_ssize_t i = 0; i < count; ++i)
        AT(double, base, stride, i) = (double)(i + 1);
    for (Py_ssize_t i = 1; i <= k; ++i) {
        if (i % 2 == 1) {
            AT(double, base, stride, i - 1) = (double)i;
            AT(double, base, stride, i) = (double)(k + i);
        }
        AT(double, base, stride, k + i - 1) = (double)(2 * i);
    }
}

static int fill_buffer(char *base, kind k, pattern p, uint64_t seed, Py_ssize_t stride, Py_ssize_t count)
{
    uint64_t state = seed * 0x2545F4914F6CDD1Dull + 1;
    Py_ssize_t step = stride * kinds[k].size;
    int fits = k == K_U64 ? p == P_PERM : k == K_C128 ? p == P_RANDOM || p == P_UNIT
                                       : k == K_F64 ? p != P_PERM && p != P_UNIT : p == P_RANDOM;
    if (!fits) {
        PyErr_Format(PyExc_ValueError, "pattern %s does not apply to %s", patterns[p], kinds[k].name);
        return -1;
    }
    if (p == P_PERM) {
        for (Py_ssize_t i = 0; i < count; ++i)
            AT(uint64_t, base, step, i) = (uint64_t)i;
        for (Py_ssize_t i = count - 1; i > 0; --i) { /* Fisher-Yates */
            Py_ssize_t j = (Py_ssize_t)(next_random(&state) % (uint64_t)(i + 1));
            uint64_t t = AT(uint64_t, base, step, i);
            AT(uint64_t, base, step, i) = AT(uint64_t, base, step, j);
            AT(uint64_t, base, step, j) = t;
        }
        return 0;
    }
    if (p == P_KILLER) {
        killer(base, step, count);
        return 0;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        switch (k) {
        case K_I32:
            AT(int32_t, base, step, i) = (int32_t)(next_random(&state) % 2000) - 1000;
            break;
        case K_I64:
            AT(int64_t, base, step, i) = (int64_t)(next_random(&state) % 2000000) - 1000000;
            break;
        case K_C128: {
            zelkon_ops_complex z;
            if (p == P_UNIT) { /* modulus 1: long products stay finite */
                double t = uniform(&state, -M_PI, M_PI);
                z.real = cos(t);
                z.imag = sin(t);
            } else {
                z.real = uniform(&state, -9.0, 9.0);
                z.imag = uniform(&state, -9.0, 9.0);
            }
            AT(zelkon_ops_complex, base, step, i) = z;
            break;
        }
        default:
            AT(double, base, step, i) = pattern_value(p, i, count, &state);
        }
    }
    return 0;
}

static int kind_from(const char *name, kind *k)
{
    for (int i = 1; i < (int)(sizeof kinds / sizeof kinds[0]); ++i)
        if (strcmp(kinds[i].name, name) == 0) {
            *k = (kind)i;
            return 0;
        }
    PyErr_Format(PyExc_ValueError, "no element kind %s", name);
    return -1;
}

static int pattern_from(const char *name)
{
    for (int i = 0; i < P_COUNT; ++i)
        if (strcmp(patterns[i], name) == 0)
            return i;
    PyErr_Format(PyExc_ValueError, "no pattern %s", name);
    return -1;
}

/* fill(buffer, kind, pattern, seed, stride=1): writes elements 0, stride, 2 stride, ... of the
   buffer; the others keep what they held. */
static PyObject *bench_fill(PyObject *self, PyObject *args)
{
    PyObject *object;
    const char *kind_name, *pattern_name;
    unsigned long long seed;
    Py_ssize_t stride = 1;
    kind k;
    (void)self;
    if (!PyArg_ParseTuple(args, "OssK|n:fill", &object, &kind_name, &pattern_name, &seed, &stride))
        return NULL;
    int p = pattern_from(pattern_name);
    if (p < 0 || kind_from(kind_name, &k) != 0)
        return NULL;
    if (stride < 1)
        return PyErr_Format(PyExc_ValueError, "stride must be at least 1");
    Py_buffer buffer;
    if (PyObject_GetBuffer(object, &buffer, PyBUF_WRITABLE) != 0)
        return NULL;
    Py_ssize_t count = (buffer.len / kinds[k].size + stride - 1) / stride;
    int status = fill_buffer(buffer.buf, k, (pattern)p, seed, stride, count);
    PyBuffer_Release(&buffer);
    if (status != 0)
        return NULL;
    Py_RETURN_NONE;
}

/* ---- Checks ------------------------------------------------------------------------------ */

static uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

/* An order-free digest of a multiset of doubles: equal for any permutation. */
static uint64_t digest(const char *base, Py_ssize_t stride, Py_ssize_t n)
{
    uint64_t sum = 0, mixed = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint64_t state = bits_of(AT(double, base, stride, i));
        uint64_t h = next_random(&state);
        sum += h;
        mixed += h * h;
    }
    return sum ^ (mixed * 0x9E3779B97F4A7C15ull);
}

static int any_nan(const char *base, Py_ssize_t stride, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; ++i)
        if (isnan(AT(double, base, stride, i)))
            return 1;
    return 0;
}

/* Sets AssertionError and returns -1. */
__attribute__((format(printf, 3, 4))) static int mismatch(const bench_case *c, const inputs *in, const char *format, ...)
{
    char what[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    PyErr_Format(PyExc_AssertionError, "%s (n = %zd, stride %zd): %s", c->name, in->n,
                 in->sa / kinds[c->a].size, what);
    return -1;
}

static int check_sorted(const bench_case *c, const inputs *in)
{
    if (digest(in->b, 8, in->n) != digest(in->a, 8, in->n))
        return mismatch(c, in, "the sorted vector is not a permutation of the input");
    if (!any_nan(in->a, 8, in->n)) /* with NaN present only the permutation is promised */
        for (Py_ssize_t i = 1; i < in->n; ++i)
            if (AT(double, in->b, 8, i) < AT(double, in->b, 8, i - 1))
                return mismatch(c, in, "element %zd (%.17g) is less than element %zd (%.17g)", i,
                                AT(double, in->b, 8, i), i - 1, AT(double, in->b, 8, i - 1));
    return 0;
}

static int check_argsort(const bench_case *c, const inputs *in, const zelkon_ops_view *v)
{
    if (v->shape[0] != in->n)
        return mismatch(c, in, "%zd positions for %zd elements", v->shape[0], in->n);
    unsigned char *seen = calloc((size_t)in->n, 1);
    if (seen == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    int nan = any_nan(in->a, in->sa, in->n), status = 0;
    for (Py_ssize_t i = 0; i < in->n && status == 0; ++i) {
        uint64_t k = AT(uint64_t, v->data, v->strides[0], i);
        if (k >= (uint64_t)in->n || seen[k]++)
            status = mismatch(c, in, "position %zd holds %llu, out of range or repeated", i, (unsigned long long)k);
        else if (!nan && i > 0 &&
                 AT(double, in->a, in->sa, (Py_ssize_t)k) <
                     AT(double, in->a, in->sa, (Py_ssize_t)AT(uint64_t, v->data, v->strides[0], i - 1)))
            status = mismatch(c, in, "positions %zd and %zd are out of order", i - 1, i);
    }
    free(seen);
    return status;
}

static int check_vector(const bench_case *c, const inputs *in, const zelkon_ops_view *v)
{
    Py_ssize_t size = result_size(c->result);
    if (v->shape[0] != in->n || v->strides[0] != size)
        return mismatch(c, in, "result of %zd elements at stride %zd", v->shape[0], v->strides[0]);
    for (Py_ssize_t i = 0; i < in->n; ++i)
        if (memcmp(v->data + i * size, in->out + i * size, (size_t)size) != 0) {
            if (c->result == R_VI32)
                return mismatch(c, in, "element %zd is %d, the reference loop gives %d", i, AT(int32_t, v->data, 4, i),
                                AT(int32_t, in->out, 4, i));
            if (c->result == R_VC128)
                return mismatch(c, in, "element %zd is (%.17g, %.17g), the reference loop gives (%.17g, %.17g) (bitwise)",
                                i, AT(double, v->data, size, i), AT(double, v->data + 8, size, i),
                                AT(double, in->out, size, i), AT(double, in->out + 8, size, i));
            return mismatch(c, in, "element %zd is %.17g, the reference loop gives %.17g (bitwise)", i,
                            AT(double, v->data, size, i), AT(double, in->out, size, i));
        }
    return 0;
}

static int check_scalar(const bench_case *c, const inputs *in, const outcome *ours, const outcome *ref)
{
    switch (c->result) {
    case R_FLAG:
    case R_I32:
        if (ours->s.i != ref->s.i)
            return mismatch(c, in, "%d, the reference loop gives %d", ours->s.i, ref->s.i);
        return 0;
    case R_I64:
        if (ours->s.l != ref->s.l)
            return mismatch(c, in, "%ld, the reference loop gives %ld", ours->s.l, ref->s.l);
        return 0;
    case R_F64:
        if (bits_of(ours->s.d) != bits_of(ref->s.d))
            return mismatch(c, in, "%.17g, the reference loop gives %.17g (bitwise)", ours->s.d, ref->s.d);
        return 0;
    case R_C128:
        if (bits_of(ours->s.z.real) != bits_of(ref->s.z.real) || bits_of(ours->s.z.imag) != bits_of(ref->s.z.imag))
            return mismatch(c, in, "(%.17g, %.17g), the reference loop gives (%.17g, %.17g) (bitwise)", ours->s.z.real,
                            ours->s.z.imag, ref->s.z.real, ref->s.z.imag);
        return 0;
    case R_PAIR:
        if (ours->s.p.f0 != ref->s.p.f0 || ours->s.p.f1 != ref->s.p.f1)
            return mismatch(c, in, "(%lu, %lu), the reference loop gives (%lu, %lu)", ours->s.p.f0, ours->s.p.f1,
                            ref->s.p.f0, ref->s.p.f1);
        return 0;
    default:
        return 0;
    }
}

/* The kernel's outcome against the reference; releases the kernel's result vector. */
static int compare(const bench_case *c, const inputs *in, outcome *ours)
{
    int status;
    if (is_vector(c->result) && ours->v.memview == NULL)
        return -1; /* the kernel's error is pending */
    if (c->result == R_SORTED) {
        status = check_sorted(c, in);
    } else if (c->result == R_ARGSORT) {
        status = check_argsort(c, in, &ours->v);
    } else if (c->reference == NULL) {
        status = 0;
    } else {
        outcome ref;
        memset(&ref, 0, sizeof ref);
        c->reference(in, &ref);
        status = is_vector(c->result) ? check_vector(c, in, &ours->v) : check_scalar(c, in, ours, &ref);
    }
    zelkon_ops_release(&ours->v);
    return status;
}

/* check(case, n, stride, a, b=None): one call of the kernel against the reference loop.
   Raises AssertionError with what differs. */
static PyObject *bench_check(PyObject *self, PyObject *args)
{
    const char *name;
    Py_ssize_t n, stride;
    PyObject *a, *b = NULL;
    held h;
    (void)self;
    if (!PyArg_ParseTuple(args, "snnO|O:check", &name, &n, &stride, &a, &b))
        return NULL;
    const bench_case *c = find_case(name);
    if (c == NULL || hold(c, a, b, n, stride, &h) != 0)
        return NULL;
    outcome ours;
    memset(&ours, 0, sizeof ours);
    Py_BEGIN_ALLOW_THREADS
    c->ours(&h.in, &ours);
    Py_END_ALLOW_THREADS
    int status = compare(c, &h.in, &ours);
    let_go(&h);
    if (status != 0)
        return NULL;
    Py_RETURN_NONE;
}

/* ---- Timing ------------------------------------------------------------------------------ */

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static volatile double sink;

/* `reps` calls, each result vector released at once. Returns 0, or -1 after a failed call. */
static int run(const bench_case *c, const inputs *in, int limit, Py_ssize_t reps)
{
    outcome o;
    memset(&o, 0, sizeof o);
    void (*call)(const inputs *, outcome *) = limit ? c->reference : c->ours;
    int vector = !limit && is_vector(c->result);
    for (Py_ssize_t r = 0; r < reps; ++r) {
        call(in, &o);
        if (vector) {
            if (o.v.memview == NULL)
                return -1;
            zelkon_ops_release(&o.v);
        }
    }
    sink = o.s.d;
    return 0;
}

/* time(case, side, reps, n, stride, a, b=None): nanoseconds for `reps` calls with the lock
   released; side 0 is the kernel, side 1 the reference loop (for cases whose loop is a limit). */
static PyObject *bench_time(PyObject *self, PyObject *args)
{
    const char *name;
    int side;
    Py_ssize_t reps, n, stride;
    PyObject *a, *b = NULL;
    held h;
    (void)self;
    if (!PyArg_ParseTuple(args, "sinnnO|O:time", &name, &side, &reps, &n, &stride, &a, &b))
        return NULL;
    const bench_case *c = find_case(name);
    if (c == NULL)
        return NULL;
    if (side && !c->reference_is_limit)
        return PyErr_Format(PyExc_ValueError, "case %s has no limit loop", name);
    if (hold(c, a, b, n, stride, &h) != 0)
        return NULL;
    uint64_t start, end;
    int status;
    Py_BEGIN_ALLOW_THREADS
    start = now_ns();
    status = run(c, &h.in, side, reps);
    end = now_ns();
    Py_END_ALLOW_THREADS
    let_go(&h);
    if (status != 0)
        return NULL;
    return PyLong_FromUnsignedLongLong(end - start);
}

/* ---- Threads ----------------------------------------------------------------------------- */

typedef struct {
    const bench_case *c;
    inputs in;
    Py_ssize_t reps;
    int attached;
    int *ready, *go;
    uint64_t start, end;
    int status;
} worker;

/* One of the caller's own threads, which the interpreter has never seen; attached, it has
   a thread state of its own for its life, released from the lock. */
static void *work(void *argument)
{
    worker *w = argument;
    zelkon_ops_attachment attachment = {PyGILState_UNLOCKED, NULL};
    if (w->attached)
        zelkon_ops_attach_thread(&attachment);
    __atomic_add_fetch(w->ready, 1, __ATOMIC_ACQ_REL);
    while (!__atomic_load_n(w->go, __ATOMIC_ACQUIRE))
        ; /* all threads leave together */
    w->start = now_ns();
    w->status = run(w->c, &w->in, 0, w->reps);
    w->end = now_ns();
    if (w->attached) {
        /* Unattached, a failed call's error went with the thread state of its take. */
        if (w->status != 0) {
            PyGILState_STATE gil = PyGILState_Ensure();
            PyErr_Print();
            PyGILState_Release(gil);
        }
        zelkon_ops_detach_thread(&attachment);
    }
    return NULL;
}

static void free_workers(worker *workers, int count)
{
    for (int t = 0; t < count; ++t) {
        free(workers[t].in.a);
        free(workers[t].in.b);
    }
    free(workers);
}

/* scale(case, threads, n, reps, attached=True): nanoseconds from the first thread's start to
   the last one's end, with every thread making `reps` calls on its own contiguous buffers of
   random data; the threads are attached (zelkon_ops_attach_thread) or not. */
static PyObject *bench_scale(PyObject *self, PyObject *args)
{
    const char *name;
    int count, attached = 1;
    Py_ssize_t n, reps;
    (void)self;
    if (!PyArg_ParseTuple(args, "sinn|p:scale", &name, &count, &n, &reps, &attached))
        return NULL;
    const bench_case *c = find_case(name);
    if (c == NULL)
        return NULL;
    if (count < 1 || n < 1)
        return PyErr_Format(PyExc_ValueError, "threads and n must be at least 1");
    worker *workers = calloc((size_t)count, sizeof *workers);
    if (workers == NULL)
        return PyErr_NoMemory();
    for (int t = 0; t < count; ++t) {
        worker *w = &workers[t];
        w->c = c;
        w->reps = reps;
        w->attached = attached;
        w->in.n = n;
        w->in.sa = kinds[c->a].size;
        w->in.sb = kinds[c->b].size;
        w->in.a = malloc((size_t)(n * w->in.sa));
        w->in.b = c->b != K_NONE ? malloc((size_t)(n * w->in.sb)) : NULL;
        if (w->in.a == NULL || (c->b != K_NONE && w->in.b == NULL)) {
            free_workers(workers, count);
            return PyErr_NoMemory();
        }
        fill_buffer(w->in.a, c->a, P_RANDOM, 1000 + (uint64_t)t, 1, n);
        if (c->b == K_U64)
            fill_buffer(w->in.b, c->b, P_PERM, 2000 + (uint64_t)t, 1, n);
        else if (c->b != K_NONE)
            memcpy(w->in.b, w->in.a, (size_t)(n * w->in.sb));
    }
    pthread_t *threads = calloc((size_t)count, sizeof *threads);
    int started = 0, ready = 0, go = 0;
    Py_BEGIN_ALLOW_THREADS
    for (; threads != NULL && started < count; ++started) {
        workers[started].ready = &ready;
        workers[started].go = &go;
        if (pthread_create(&threads[started], NULL, work, &workers[started]) != 0)
            break;
    }
    while (__atomic_load_n(&ready, __ATOMIC_ACQUIRE) < started)
        ;
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (int t = 0; t < started; ++t)
        pthread_join(threads[t], NULL);
    Py_END_ALLOW_THREADS
    free(threads);
    uint64_t first = UINT64_MAX, last = 0;
    int status = started == count ? 0 : -1;
    for (int t = 0; t < started; ++t) {
        first = workers[t].start < first ? workers[t].start : first;
        last = workers[t].end > last ? workers[t].end : last;
        status |= workers[t].status;
    }
    free_workers(workers, count);
    if (started < count)
        return PyErr_Format(PyExc_RuntimeError, "could start only %d of %d threads", started, count);
    if (status != 0)
        return PyErr_Format(PyExc_RuntimeError, "a kernel call failed on a thread of %s", name);
    return PyLong_FromUnsignedLongLong(last - first);
}

/* ---- The module -------------------------------------------------------------------------- */

/* cases(): {name: (kind of a, kind of b or None, has a limit loop, returns a vector)} */
static PyObject *bench_cases(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    PyObject *table = PyDict_New();
    for (int i = 0; table != NULL && i < CASE_COUNT; ++i) {
        const bench_case *c = &cases[i];
        PyObject *row = Py_BuildValue("(szOO)", kinds[c->a].name, c->b == K_NONE ? NULL : kinds[c->b].name,
                                      c->reference_is_limit ? Py_True : Py_False,
                                      is_vector(c->result) ? Py_True : Py_False);
        if (row == NULL || PyDict_SetItemString(table, c->name, row) != 0)
            Py_CLEAR(table);
        Py_XDECREF(row);
    }
    return table;
}

/* bind(): binds the modules now in sys.modules as one more table; returns its index. */
static PyObject *bench_bind(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    if (table_count == (int)(sizeof tables / sizeof tables[0])) {
        PyErr_SetString(PyExc_RuntimeError, "no room for another table of entries");
        return NULL;
    }
    if (zelkon_ops_import(&tables[table_count]) != 0)
        return NULL;
    /* The same modules again would time one level's code under two names. */
    for (int i = 0; i < table_count; ++i)
        if (memcmp(&tables[i], &tables[table_count], sizeof tables[i]) == 0) {
            PyErr_Format(PyExc_ValueError, "these modules are bound already, as table %d", i);
            return NULL;
        }
    return PyLong_FromLong(table_count++);
}

/* use(i): the table that the calls use from now on. */
static PyObject *bench_use(PyObject *self, PyObject *args)
{
    (void)self;
    int i;
    if (!PyArg_ParseTuple(args, "i", &i))
        return NULL;
    if (i < 0 || i >= table_count) {
        PyErr_Format(PyExc_IndexError, "no table %d: %d are bound", i, table_count);
        return NULL;
    }
    ops = tables[i];
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"bind", bench_bind, METH_NOARGS, "bind(): binds the modules now in sys.modules as one more table; its index."},
    {"use", bench_use, METH_VARARGS, "use(i): the table of entries that check(), time() and scale() call."},
    {"cases", bench_cases, METH_NOARGS,
     "cases(): {name: (kind of a, kind of b or None, has a limit loop, returns a vector)}."},
    {"fill", bench_fill, METH_VARARGS, "fill(buffer, kind, pattern, seed, stride=1): the benchmark's data."},
    {"check", bench_check, METH_VARARGS,
     "check(case, n, stride, a, b=None): the kernel against a plain reference loop; AssertionError on a mismatch."},
    {"time", bench_time, METH_VARARGS,
     "time(case, side, reps, n, stride, a, b=None): ns for reps calls (side 0 kernel, 1 limit loop), lock released."},
    {"scale", bench_scale, METH_VARARGS,
     "scale(case, threads, n, reps, attached=True): ns for reps calls on each of `threads` threads started "
     "together, attached or not."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "zelkon_ops_bench", "The compiled half of the zelkon.ops benchmark.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_zelkon_ops_bench(void)
{
    if (zelkon_ops_import(&ops) != 0)
        return NULL;
    tables[0] = ops;
    table_count = 1;
    return PyModule_Create(&definition);
}
