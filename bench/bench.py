"""Benchmark of zelkon.ops from a compiled caller, side by side with NumPy in one run.

The kernels are called from C (zelkon_ops_bench, built against the installed header) with
the interpreter lock released; every result vector is released through the header inside
the timed loop. NumPy >= 2 does the same work on the same buffers in the same process.
Each figure is the minimum over rounds that alternate ours, NumPy's and (for the kernels
whose algorithm is fixed) the plain C loop of that algorithm, the "limit". Before any
timing, every kernel's result is checked against plain reference loops on the
benchmark's data, and the run stops at the first mismatch.

    scripts/bench [options]      (sets up its own environment, then runs this file)
    python bench.py --help

--verify-only runs the checks alone and needs no NumPy.
"""
import argparse
import gc
import os
import platform
import sys
import time

try:
    import zelkon_ops_bench as native
except ImportError:  # --help answers without it
    native = None

# (case, label, buffer of a, buffer of b): in the order of the table.
FAMILIES = [
    ("equal_i32", "equal i32", "i32", "i32 copy"),
    ("equal_f64", "equal f64", "f64", "f64 copy"),
    ("allclose", "allclose", "f64", "f64 copy"),
    ("sum_i32", "sum i32", "i32", None),
    ("sum_i64", "sum i64", "i64", None),
    ("sum_f64", "sum f64", "f64", None),
    ("prod_f64", "prod f64", "f64", None),
    ("cprod", "cprod", "unit", None),
    ("mean", "mean", "f64", None),
    ("min", "min", "f64", None),
    ("max", "max", "f64", None),
    ("argmin", "argmin", "f64", None),
    ("argminmax", "argminmax", "f64", None),
    ("fabs_width", "fabs_width", "f64", None),
    ("norm_2", "norm 2", "f64", None),
    ("norm_1", "norm 1", "f64", None),
    ("norm_3", "norm 3", "f64", None),
    ("norm_inf", "norm inf", "f64", None),
    ("cnorm", "cnorm", "c128", None),
    ("sign", "sign", "f64", None),
    ("fabs", "fabs", "f64", None),
    ("sqrt", "sqrt", "positive", None),
    ("cabs", "cabs", "c128", None),
    ("csqrt", "csqrt", "c128", None),
    ("sort", "sort", "f64", "work"),
    ("argsort", "argsort", "f64", None),
    ("permute", "permute", "f64", "inds"),
]
LABEL = {case: label for case, label, _, _ in FAMILIES}

# What NumPy does for each case, given the NumPy views of a and b.
YARDSTICK = {
    "equal_i32": ("np.array_equal(a, b)", lambda np, a, b: lambda: np.array_equal(a, b)),
    "equal_f64": ("np.array_equal(a, b)", lambda np, a, b: lambda: np.array_equal(a, b)),
    "allclose": ("np.allclose(a, b, 1e-5, 1e-8)", lambda np, a, b: lambda: np.allclose(a, b, 1e-5, 1e-8)),
    "sum_i32": ("a.sum(dtype=np.int32)", lambda np, a, b: lambda: a.sum(dtype=np.int32)),
    "sum_i64": ("a.sum()", lambda np, a, b: a.sum),
    "sum_f64": ("a.sum(), pairwise", lambda np, a, b: a.sum),
    "prod_f64": ("a.prod()", lambda np, a, b: a.prod),
    "cprod": ("a.prod()", lambda np, a, b: a.prod),
    "mean": ("a.mean(), pairwise", lambda np, a, b: a.mean),
    "min": ("a.min()", lambda np, a, b: a.min),
    "max": ("a.max()", lambda np, a, b: a.max),
    "argmin": ("a.argmin()", lambda np, a, b: a.argmin),
    "argminmax": ("(a.argmin(), a.argmax())", lambda np, a, b: lambda: (a.argmin(), a.argmax())),
    "fabs_width": ("a.max() - a.min(), two passes", lambda np, a, b: lambda: a.max() - a.min()),
    "norm_2": ("np.linalg.norm(a, 2), BLAS", lambda np, a, b: lambda: np.linalg.norm(a, 2)),
    "norm_1": ("np.linalg.norm(a, 1)", lambda np, a, b: lambda: np.linalg.norm(a, 1)),
    "norm_3": ("np.linalg.norm(a, 3)", lambda np, a, b: lambda: np.linalg.norm(a, 3)),
    "norm_inf": ("np.linalg.norm(a, np.inf)", lambda np, a, b: lambda: np.linalg.norm(a, np.inf)),
    "cnorm": ("np.linalg.norm(a)", lambda np, a, b: lambda: np.linalg.norm(a)),
    "sign": ("np.sign(a), doubles out", lambda np, a, b: lambda: np.sign(a)),
    "fabs": ("np.fabs(a)", lambda np, a, b: lambda: np.fabs(a)),
    "sqrt": ("np.sqrt(a)", lambda np, a, b: lambda: np.sqrt(a)),
    "cabs": ("np.abs(a)", lambda np, a, b: lambda: np.abs(a)),
    "csqrt": ("np.sqrt(a)", lambda np, a, b: lambda: np.sqrt(a)),
    "sort": ("np.copyto(work, a); work.sort()  (ours too copies a into work before each sort)", lambda np, a, b: lambda: (np.copyto(b, a), b.sort())),
    "argsort": ("np.argsort(a)", lambda np, a, b: lambda: np.argsort(a)),
    "permute": ("np.take(a, inds), inds as int64", lambda np, a, b: (lambda i: lambda: np.take(a, i))(b.view(np.int64))),
}

# Kernels timed at n = 1, and on many threads at once.
PER_CALL = ["sum_f64", "equal_f64", "norm_2", "min", "argminmax", "fabs", "sign", "argsort", "permute"]
SCALING = ["sum_f64", "fabs", "sort"]
# Every family that allocates a result (norm of order inf: its temporary), and their sizes,
# on the caller's own threads with and without attaching.
WORKER_CASES, WORKER_N = ["fabs", "sign", "argsort", "permute", "norm_inf"], [64, 1000, 100000]
SORT_PATTERNS = ["random", "sorted", "reversed", "few", "equal", "nan", "organ", "sawtooth", "killer"]
PATTERN_LABEL = {"few": "4 distinct", "equal": "all equal", "nan": "1 % NaN", "organ": "organ pipe",
                 "sawtooth": "sawtooth 1000", "killer": "median-3 killer"}

# Buffers: element kind, fill pattern (None: left zero) and seed.
BUFFERS = {
    "i32": ("i32", "random", 1), "i64": ("i64", "random", 2), "f64": ("f64", "random", 3),
    "positive": ("f64", "positive", 4), "c128": ("c128", "random", 5), "unit": ("c128", "unit", 6),
    "work": ("f64", None, 7), "inds": ("u64", "perm", 8),
}
# The layouts of the kernel table: the stride in elements and its label. A strided view
# reads every |stride|-th element of a buffer of |stride| n; a negative one starts at the
# buffer's last element and runs backwards.
LAYOUTS = [(1, "contig"), (2, "stride2"), (8, "stride8"), (-1, "stride-1")]
LAYOUT_LABEL = dict(LAYOUTS)
COPIES = {"i32 copy": "i32", "f64 copy": "f64"}
SIZE = {"i32": 4, "i64": 8, "f64": 8, "c128": 16, "u64": 8}
DTYPE = {"i32": "int32", "i64": "int64", "f64": "float64", "c128": "complex128", "u64": "uint64"}


def size_argument(text):
    return [int(float(part)) for part in text.split(",") if part]


def list_argument(text):
    return [part.strip() for part in text.split(",") if part.strip()]


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="fewer rounds, shorter measurements, n up to 1e5")
    p.add_argument("--n", type=size_argument, help="sizes of the kernel table (default 1e3,1e5,1e7)")
    p.add_argument("--sort-n", type=size_argument, help="sizes of the sort table (default 1e5,1e7)")
    p.add_argument("--only", type=list_argument,
                   help="kernels to run, by case or label prefix (e.g. sum,norm_2,sort)")
    p.add_argument("--threads", type=size_argument, help="thread counts (default 1,2,4,8,16)")
    p.add_argument("--rounds", type=int, help="interleaved rounds (default 5; 3 at n >= 1e6)")
    p.add_argument("--target-ms", type=float, help="length of one measurement (default 20 ms)")
    p.add_argument("--sections", type=list_argument, default=["kernels", "call", "threads", "sort"],
                   help="any of kernels,call,threads,sort")
    p.add_argument("--verify-only", action="store_true", help="check every kernel, time nothing (no NumPy needed)")
    options = p.parse_args(argv)
    unknown = set(options.sections) - {"kernels", "call", "threads", "sort"}
    if unknown:
        p.error("no section %s" % ", ".join(sorted(unknown)))
    if options.quick:
        options.n = options.n or [1000, 100000]
        options.sort_n = options.sort_n or [100000]
        options.target_ms = options.target_ms or 5.0
        options.rounds = options.rounds or 3
    options.n = options.n or [1000, 100000, 10000000]
    options.sort_n = options.sort_n or [100000, 10000000]
    options.threads = options.threads or [1, 2, 4, 8, 16]
    options.target_ms = options.target_ms or 20.0
    return options


def selected(case, only):
    if not only:
        return True
    return any(case.startswith(o) or LABEL.get(case, case).startswith(o) for o in only)


class Progress:
    """One line on a terminal's standard error, rewritten in place."""

    def __init__(self):
        self.live = sys.stderr.isatty()
        self.start = time.time()

    def show(self, text):
        if self.live:
            elapsed = int(time.time() - self.start)
            sys.stderr.write("\r\x1b[K[%d:%02d] %s" % (elapsed // 60, elapsed % 60, text))
            sys.stderr.flush()

    def clear(self):
        if self.live:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def say(progress, line=""):
    progress.clear()
    print(line)
    sys.stdout.flush()


# ---- Data ------------------------------------------------------------------------------

class Buffers:
    """The benchmark's data for one n, as NumPy arrays when NumPy is given, else bytearrays.
    A buffer is made for a layout's |stride| when first asked for, only its viewed elements
    filled; keep() lets the others go, so that the long strided buffers of 1e7 elements
    are not all held at once."""

    def __init__(self, n, np=None):
        self.n, self.np, self.made = n, np, {}

    def allocate(self, kind, count):
        if self.np is None:
            return bytearray(SIZE[kind] * count)
        return self.np.zeros(count, dtype=DTYPE[kind])

    def buffer(self, name, stride):
        if name is None:
            return None
        key = (name, abs(stride))
        if key not in self.made:
            if name in COPIES:
                source = self.buffer(COPIES[name], stride)
                self.made[key] = source[:] if self.np is None else source.copy()
            else:
                kind, pattern, seed = BUFFERS[name]
                self.made[key] = self.allocate(kind, abs(stride) * self.n)
                if pattern:
                    native.fill(self.made[key], kind, pattern, seed, abs(stride))
        return self.made[key]

    def keep(self, names, stride):
        """Lets go of every buffer but those of `names` at the stride."""
        wanted = {(name, abs(stride)) for name in names if name is not None}
        wanted |= {(COPIES[name], factor) for name, factor in wanted if name in COPIES}
        for key in [k for k in self.made if k not in wanted]:
            del self.made[key]

    def view(self, name, stride, n=None):
        """The NumPy view of n elements at the stride, over the same memory."""
        n = self.n if n is None else n
        base = self.buffer(name, stride)
        if base is None:
            return None
        return base[:stride * (n - 1) + 1:stride] if stride > 0 else base[-stride * (n - 1)::stride]


def strides_of(case):
    return [1] if case == "sort" else [stride for stride, _ in LAYOUTS]


def check(case, n, stride, data, b_name):
    a_name = [a for c, _, a, _ in FAMILIES if c == case][0]
    native.check(case, n, stride, data.buffer(a_name, stride), data.buffer(b_name, stride))


def verify(cases, n, data, progress):
    for case, label, a_name, b_name in FAMILIES:
        if case in cases:
            for stride in strides_of(case):
                progress.show("checking n = %d: %s, stride %d" % (n, label, stride))
                data.keep((a_name, b_name), stride)
                native.check(case, n, stride, data.buffer(a_name, stride), data.buffer(b_name, stride))


def verify_orderings(cases, n, source, work, seed):
    """sort and argsort of an input of the pattern SORT_PATTERNS[seed], written into source."""
    native.fill(source, "f64", SORT_PATTERNS[seed], 100 + seed)
    if "sort" in cases:
        native.check("sort", n, 1, source, work)
    if "argsort" in cases:
        native.check("argsort", n, 1, source)


# ---- Timing ----------------------------------------------------------------------------

def python_timer(call):
    def timed(reps):
        loop = range(reps)
        start = time.perf_counter_ns()
        for _ in loop:
            call()
        return time.perf_counter_ns() - start
    return timed


def native_timer(case, side, n, stride, a, b):
    return lambda reps: native.time(case, side, reps, n, stride, a, b)


def calibrate(timed, target_ns):
    """Repetitions for one measurement of about target_ns (the first calls also warm up)."""
    t = max(timed(1), 1)
    reps = max(1, int(target_ns // t))
    if reps > 1:
        t = max(timed(reps), 1)
        reps = max(1, int(reps * target_ns // t))
    return reps


def interleaved(timers, rounds, target_ns):
    """Min over rounds of ns per call for each timer, the timers alternating in every round."""
    reps = [calibrate(t, target_ns) for t in timers]
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t(reps[i]) / reps[i])
    return best


def fmt(x):
    if x is None:
        return "-"
    if x >= 100:
        return "%.0f" % x
    if x >= 10:
        return "%.1f" % x
    return "%.2f" % x if x >= 1 else "%.3f" % x


def ratio(x, y):
    return None if x is None or y is None or y == 0 else x / y


def rounds_for(options, n):
    return options.rounds or (3 if n >= 1000000 else 5)


# ---- Sections --------------------------------------------------------------------------

def kernel_table(np, options, cases, progress):
    limits = native.cases()
    for n in options.n:
        progress.show("preparing n = %d" % n)
        data = Buffers(n, np)
        verify(cases, n, data, progress)
        rounds = rounds_for(options, n)
        say(progress, "n = %d: ns per element, min of %d interleaved rounds; checked against the reference "
                      "loops first" % (n, rounds))
        say(progress, "%-11s %-8s %9s %9s %8s %9s %8s" % ("kernel", "layout", "ours", "NumPy", "ours/NP",
                                                         "limit", "ours/lim"))
        for case, label, a_name, b_name in FAMILIES:
            if case not in cases:
                continue
            for stride in strides_of(case):
                progress.show("n = %d: %s, stride %d" % (n, label, stride))
                data.keep((a_name, b_name), stride)
                a, b = data.buffer(a_name, stride), data.buffer(b_name, stride)
                timers = [native_timer(case, 0, n, stride, a, b),
                          python_timer(YARDSTICK[case][1](np, data.view(a_name, stride), data.view(b_name, stride)))]
                if limits[case][2]:
                    timers.append(native_timer(case, 1, n, stride, a, b))
                times = [t / n for t in interleaved(timers, rounds, options.target_ms * 1e6)]
                ours, theirs = times[0], times[1]
                limit = times[2] if len(times) > 2 else None
                say(progress, "%-11s %-8s %9s %9s %8s %9s %8s" % (
                    label, LAYOUT_LABEL[stride], fmt(ours), fmt(theirs),
                    fmt(ratio(ours, theirs)), fmt(limit), fmt(ratio(ours, limit))))
        del data
        say(progress)


def per_call_table(np, options, cases, progress):
    data = Buffers(1, np)
    chosen = [c for c in PER_CALL if c in cases]
    for case in chosen:
        check(case, 1, 1, data, [b for c, _, _, b in FAMILIES if c == case][0])
    say(progress, "cost per call at n = 1: ns per call (result vectors released), min of %d rounds"
        % rounds_for(options, 1))
    say(progress, "%-11s %9s %9s" % ("kernel", "ours", "NumPy"))
    for case in chosen:
        progress.show("per call: %s" % LABEL[case])
        a_name, b_name = [(a, b) for c, _, a, b in FAMILIES if c == case][0]
        timers = [native_timer(case, 0, 1, 1, data.buffer(a_name, 1), data.buffer(b_name, 1)),
                  python_timer(YARDSTICK[case][1](np, data.view(a_name, 1, 1), data.view(b_name, 1, 1)))]
        ours, theirs = interleaved(timers, rounds_for(options, 1), options.target_ms * 1e6)
        say(progress, "%-11s %9s %9s" % (LABEL[case], fmt(ours), fmt(theirs)))
    say(progress)


def scaling_table(options, cases, progress):
    n = 100000
    chosen = [c for c in SCALING if c in cases]
    if not chosen:
        return
    say(progress, "thread scaling at n = %d: aggregate speed-up over 1 thread (each thread its own buffers, "
                  "started together, lock released; %d logical CPUs)" % (n, os.cpu_count() or 0))
    say(progress, "%-8s" % "threads" + "".join("%12s" % LABEL[c] for c in chosen))
    walls = {}
    for case in chosen:
        progress.show("threads: calibrating %s" % LABEL[case])
        reps = calibrate(lambda r: native.scale(case, 1, n, r), options.target_ms * 2.5e6)
        walls[case] = (reps, {k: float("inf") for k in options.threads})
    for round_ in range(3):
        for k in options.threads:
            for case in chosen:
                progress.show("threads: round %d, %d threads, %s" % (round_ + 1, k, LABEL[case]))
                reps, best = walls[case]
                best[k] = min(best[k], native.scale(case, k, n, reps))
    row = "%-8s" % "1 (us)"
    for case in chosen:
        reps, best = walls[case]
        one = best[1] if 1 in best else native.scale(case, 1, n, reps)
        best[1] = one
        row += "%12s" % fmt(one / reps / 1e3)
    say(progress, row + "   (microseconds per call on one thread)")
    for k in options.threads:
        row = "%-8d" % k
        for case in chosen:
            best = walls[case][1]
            row += "%11.2fx" % (k * best[1] / best[k])
        say(progress, row)
    say(progress)


def calls_text(x):
    for factor, unit in ((1e6, "M"), (1e3, "k")):
        if x >= factor:
            return "%.3g%s" % (x / factor, unit)
    return "%.3g" % x


def worker_table(options, cases, progress):
    """Calls per second of all threads together for each allocating kernel, on threads the
    interpreter has never seen: plain, or attached for their life (zelkon_ops_attach_thread).
    One row per kernel and thread count, with the same columns in every row."""
    chosen = [c for c in WORKER_CASES if c in cases]
    if not chosen:
        return
    say(progress, "allocating kernels on the caller's own threads: calls per second, all threads together (each "
                  "thread its own buffers, started together, lock released); plain threads have no thread state, "
                  "attached ones keep one (zelkon_ops_attach_thread); ratio = plain / attached; best of 3 rounds")
    say(progress, "%-11s %-8s" % ("kernel", "threads") + "".join("  %16s %9s %6s" % ("n = %d plain" % n, "attached",
                                                                                     "ratio") for n in WORKER_N))
    configurations = [(case, n, k, attached) for case in chosen for k in options.threads for n in WORKER_N
                      for attached in (False, True)]
    reps, best = {}, {}
    for case, n, k, attached in configurations:
        progress.show("workers: calibrating %s, n = %d, %d threads%s" % (LABEL[case], n, k,
                                                                      ", attached" if attached else ""))
        reps[case, n, k, attached] = calibrate(lambda r: native.scale(case, k, n, r, attached),
                                               options.target_ms * 2.5e6)
        best[case, n, k, attached] = float("inf")
    for round_ in range(3):
        for case, n, k, attached in configurations:
            progress.show("workers: round %d, %s, n = %d, %d threads%s" % (round_ + 1, LABEL[case], n, k,
                                                                         ", attached" if attached else ""))
            wall = native.scale(case, k, n, reps[case, n, k, attached], attached)
            best[case, n, k, attached] = min(best[case, n, k, attached], wall)
    for case in chosen:
        for k in options.threads:
            row = "%-11s %-8d" % (case, k)
            for n in WORKER_N:
                plain, attached = (k * reps[case, n, k, a] / best[case, n, k, a] * 1e9 for a in (False, True))
                row += "  %16s %9s %5.2fx" % (calls_text(plain), calls_text(attached), plain / attached)
            say(progress, row)
    say(progress)


def sort_table(np, options, cases, progress):
    do_sort, do_argsort = "sort" in cases, "argsort" in cases
    if not (do_sort or do_argsort):
        return
    for n in options.sort_n:
        rounds = rounds_for(options, n)
        source, work = np.zeros(n), np.zeros(n)
        copy = min(native.time("copy", 0, 1, n, 1, source, work) for _ in range(3)) / n
        say(progress, "sort and argsort at n = %d: ns per element, min of %d rounds. Each sort call first copies "
                      "the unsorted input into the work buffer, on both sides (the copy alone: %s ns)"
            % (n, rounds, fmt(copy)))
        say(progress, "%-16s %8s %8s %8s %9s %9s %8s" % ("input", "sort", "NumPy", "ours/NP", "argsort", "NumPy",
                                                          "ours/NP"))
        for seed, pattern in enumerate(SORT_PATTERNS):
            progress.show("sort n = %d: %s" % (n, pattern))
            verify_orderings(cases, n, source, work, seed)
            row = "%-16s" % PATTERN_LABEL.get(pattern, pattern)
            if do_sort:
                ours, theirs = interleaved([native_timer("sort", 0, n, 1, source, work),
                                            python_timer(YARDSTICK["sort"][1](np, source, work))],
                                           rounds, options.target_ms * 1e6)
                row += " %8s %8s %8s" % (fmt(ours / n), fmt(theirs / n), fmt(ratio(ours, theirs)))
            else:
                row += " %8s %8s %8s" % ("-", "-", "-")
            if do_argsort:
                ours, theirs = interleaved([native_timer("argsort", 0, n, 1, source, None),
                                            python_timer(YARDSTICK["argsort"][1](np, source, None))],
                                           rounds, options.target_ms * 1e6)
                row += " %9s %9s %8s" % (fmt(ours / n), fmt(theirs / n), fmt(ratio(ours, theirs)))
            say(progress, row)
        say(progress)


def header(np, progress):
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")][0]
    except (OSError, IndexError):
        pass
    from zelkon.ops.__main__ import cpu_level
    say(progress, "zelkon.ops benchmark: kernels called from C with the interpreter lock released, "
                  "result vectors released through the header")
    say(progress, "CPU: %s, %d logical CPUs; instruction-set level: %s%s" % (
        cpu, os.cpu_count() or 0, cpu_level(),
        " (ZELKON_OPS_CPU=%s)" % os.environ["ZELKON_OPS_CPU"] if "ZELKON_OPS_CPU" in os.environ else ""))
    blas = ", ".join("%s=%s" % (v, os.environ.get(v, "(unset)"))
                     for v in ("OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"))
    say(progress, "Python %s, NumPy %s; %s" % (platform.python_version(), np.__version__, blas))
    say(progress, "limit: the plain C loop of the kernel's fixed algorithm on the same buffer "
                  "(-O2 -ffp-contract=off)")
    say(progress)


def legend(cases, progress):
    say(progress, "NumPy does, with a and b the NumPy views of the same buffers:")
    for case, label, _, _ in FAMILIES:
        if case in cases:
            say(progress, "  %-11s %s" % (label, YARDSTICK[case][0]))


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    if native is None:
        sys.exit("the compiled benchmark zelkon_ops_bench is not installed: scripts/bench builds it")
    progress = Progress()
    table = native.cases()
    cases = [c for c, _, _, _ in FAMILIES if selected(c, options.only)]
    unknown = [o for o in options.only or [] if not any(selected(c, [o]) for c in table)]
    if unknown:
        sys.exit("no kernel matches %s; the kernels are %s" % (", ".join(unknown), ", ".join(LABEL)))
    try:
        if options.verify_only:
            for n in options.n:
                verify(cases, n, Buffers(n), progress)
                for seed in range(len(SORT_PATTERNS)):
                    verify_orderings(cases, n, bytearray(8 * n), bytearray(8 * n), seed)
            progress.clear()
            print("all %d kernels agree with the reference loops at n = %s, at strides %s; "
                  "sort and argsort also on %s" % (len(cases), ", ".join(map(str, options.n)),
                                                    ", ".join(str(s) for s, _ in LAYOUTS),
                                                    ", ".join(SORT_PATTERNS[1:])))
            return 0
        try:
            import numpy as np
        except ImportError:
            sys.exit("NumPy >= 2 is needed for the comparison (scripts/bench installs it); "
                     "--verify-only runs without it")
        if int(np.__version__.split(".")[0]) < 2:
            sys.exit("NumPy >= 2 is needed, this is %s" % np.__version__)
        header(np, progress)
        gc.disable()
        with np.errstate(all="ignore"):
            if "kernels" in options.sections:
                kernel_table(np, options, cases, progress)
            if "call" in options.sections:
                per_call_table(np, options, cases, progress)
            if "threads" in options.sections:
                scaling_table(options, cases, progress)
                worker_table(options, cases, progress)
            if "sort" in options.sections:
                sort_table(np, options, cases, progress)
        legend(cases, progress)
        say(progress, "total %.0f s" % (time.time() - progress.start))
    except AssertionError as error:
        progress.clear()
        sys.exit("MISMATCH, stopped before timing: %s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
