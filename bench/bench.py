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

--verify-only runs the checks alone and needs no NumPy. --json keeps the run's rows as data,
--plot draws them (also from an earlier file, --from, without running anything), --compare
sets two runs side by side, and --levels times the kernel table at every instruction-set
level the machine has, in this process over the same buffers, the levels taking turns round
by round (--level-runs K: K passes, each row the best of them).
"""
import argparse
import gc
import importlib.util
import os
import platform
import shutil
import sys
import tempfile
import time

import bench_results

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
    p.add_argument("--levels", action="store_true",
                   help="the kernel table once per instruction-set level the machine has (scalar up), all in "
                        "this process over the same buffers, the levels taking turns round by round, side by side "
                        "with each row's fastest level marked")
    p.add_argument("--level-runs", type=int, default=1, metavar="K",
                   help="with --levels: K passes over each size's kernels, each row the best of them (default 1)")
    p.add_argument("--json", metavar="FILE", help="also write every row of the run, and what ran where, to FILE")
    p.add_argument("--plot", metavar="FILE", help="draw the run into FILE, PNG or SVG by its name (needs matplotlib)")
    p.add_argument("--from", dest="from_file", metavar="RESULTS",
                   help="with --plot: draw the results of an earlier --json run; runs nothing")
    p.add_argument("--compare", nargs=2, metavar=("A", "B"),
                   help="print the rows of two --json runs side by side; exit status 1 when a row of B is slower "
                        "than A by more than the threshold beyond both runs' spread; runs nothing")
    p.add_argument("--threshold", type=float, default=bench_results.THRESHOLD,
                   help="for --compare: the fraction by which B's best round may exceed A's slowest before the row "
                        "fails (default %g)" % bench_results.THRESHOLD)
    options = p.parse_args(argv)
    unknown = set(options.sections) - {"kernels", "call", "threads", "sort"}
    if unknown:
        p.error("no section %s" % ", ".join(sorted(unknown)))
    if options.from_file and not options.plot:
        p.error("--from draws an earlier run: give --plot FILE")
    for name in ("json", "plot", "from_file"):
        if getattr(options, name):
            setattr(options, name, from_caller(getattr(options, name)))
    if options.compare:
        options.compare = [from_caller(path) for path in options.compare]
    if options.plot:
        try:
            bench_results.picture_format(options.plot)
        except ValueError as error:
            p.error(str(error))
    if options.levels and "kernels" not in options.sections:
        p.error("--levels times the kernel table: --sections must include kernels")
    if options.level_runs < 1 or (options.level_runs > 1 and not options.levels):
        p.error("--level-runs is a count of at least 1, for --levels")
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


def from_caller(path):
    """A path as the caller of scripts/bench meant it (the script runs from elsewhere)."""
    return os.path.join(os.environ.get("ZELKON_BENCH_CWD", ""), os.path.expanduser(path))


def selected(case, only):
    if not only:
        return True
    return any(case.startswith(o) or LABEL.get(case, case).startswith(o) for o in only)


def clock(seconds):
    seconds = int(seconds)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Progress:
    """Where the run is and the time left, on standard error: on a terminal one line rewritten
    in place, in a log one plain line as each section (and size) begins.

    The time left is the work planned and not yet done, in seconds of measurement as the
    settings ask for them, scaled by how long the work done so far really took."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.live = self.stream.isatty()
        self.start = time.time()
        self.planned = self.done = 0.0

    def plan(self, seconds):
        self.planned += seconds

    def advance(self, seconds):
        self.done += seconds

    def left(self):
        rate = (time.time() - self.start) / self.done if self.done > 0 else 1.0
        return max(0.0, self.planned - self.done) * rate

    def line(self, text):
        return "[%s] %s, about %s left" % (clock(time.time() - self.start), text, clock(self.left()))

    def show(self, text):
        if self.live:
            self.stream.write("\r\x1b[K" + self.line(text))
            self.stream.flush()

    def begin(self, text):
        """A section (or a size of one) begins: in a log, the one plain line it gets."""
        if self.live:
            self.show(text)
        else:
            self.stream.write(self.line(text) + "\n")
            self.stream.flush()

    def clear(self):
        if self.live:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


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


# For the time left: a guess of one call's ns per element, and of the ns per buffer element
# that making and checking a row's data takes (a full run spends half its time at 1e7 there).
CALL_NS, DATA_NS = 3.0, 20.0


def measurement_seconds(timers, rounds, target_ns, n=1):
    """The planned length of interleaved(): a round is one measurement or one call if that is
    longer, and the calibration about one more."""
    return timers * (rounds + 1) * max(target_ns, n * CALL_NS) / 1e9


def interleaved(timers, rounds, target_ns, progress, n=1):
    """ns per call of every round for each timer, the timers alternating in every round (n:
    the elements of a call, for the progress only)."""
    reps = [calibrate(t, target_ns) for t in timers]
    per_round = [[] for _ in timers]
    for _ in range(rounds):
        for i, t in enumerate(timers):
            per_round[i].append(t(reps[i]) / reps[i])
    progress.advance(measurement_seconds(len(timers), rounds, target_ns, n))
    return per_round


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

def kernel_table(np, options, cases, progress, results):
    for n in options.n:
        progress.begin("kernels n = %s" % bench_results.size_text(n))
        data = Buffers(n, np)
        verify(cases, n, data, progress)
        say(progress, "n = %d: ns per element, min of %d interleaved rounds; checked against the reference "
                      "loops first" % (n, rounds_for(options, n)))
        say(progress, "%-11s %-8s %9s %9s %8s %9s %8s" % ("kernel", "layout", "ours", "NumPy", "ours/NP",
                                                         "limit", "ours/lim"))
        for family in FAMILIES:
            if family[0] in cases:
                for row in family_rows(np, options, n, family, data, progress, [(results["level"], 0)]):
                    results["kernels"].append(row)
                    ours, theirs = row["ours"]["ns"], row["numpy"]["ns"]
                    limit = row["limit"]["ns"] if row["limit"] else None
                    say(progress, "%-11s %-8s %9s %9s %8s %9s %8s" % (
                        row["label"], row["layout"], fmt(ours), fmt(theirs),
                        fmt(ratio(ours, theirs)), fmt(limit), fmt(ratio(ours, limit))))
        del data
        say(progress)


def table_timer(index, case, n, stride, a, b):
    """The kernel's calls through the compiled half's table `index` (see bind_levels)."""
    def timed(reps):
        native.use(index)
        return native.time(case, 0, reps, n, stride, a, b)
    return timed


def family_rows(np, options, n, family, data, progress, tables):
    """One kernel's rows at n, a row per layout and per table of entries in `tables`
    ([(level, index)]), each layout's tables timed taking turns with NumPy and the limit loop
    over the same buffers."""
    case, label, a_name, b_name = family
    limits = native.cases()
    rows = []
    for stride in strides_of(case):
        progress.show("kernels n = %s: %s, %s" % (bench_results.size_text(n), label, LAYOUT_LABEL[stride]))
        data.keep((a_name, b_name), stride)
        a, b = data.buffer(a_name, stride), data.buffer(b_name, stride)
        timers = [table_timer(index, case, n, stride, a, b) for _, index in tables]
        timers.append(python_timer(YARDSTICK[case][1](np, data.view(a_name, stride), data.view(b_name, stride))))
        if limits[case][2]:
            timers.append(native_timer(case, 1, n, stride, a, b))
        measured = [bench_results.measure(t, n) for t in interleaved(timers, rounds_for(options, n),
                                                                     options.target_ms * 1e6, progress, n)]
        progress.advance(n * abs(stride) * DATA_NS / 1e9)
        theirs, limit = measured[len(tables)], measured[len(tables) + 1] if limits[case][2] else None
        rows += [{"kernel": case, "label": label, "layout": LAYOUT_LABEL[stride], "stride": stride, "n": n,
                  "level": level, "ours": ours, "numpy": theirs, "limit": limit}
                 for (level, _), ours in zip(tables, measured)]
    return rows


def per_call_seconds(options, cases):
    return sum(measurement_seconds(2, rounds_for(options, 1), options.target_ms * 1e6) for c in PER_CALL if c in cases)


def per_call_table(np, options, cases, progress, results):
    progress.begin("cost per call")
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
        ours, theirs = (bench_results.measure(t)
                        for t in interleaved(timers, rounds_for(options, 1), options.target_ms * 1e6, progress))
        results["call"].append({"kernel": case, "label": LABEL[case], "n": 1, "level": results["level"],
                                "ours": ours, "numpy": theirs})
        say(progress, "%-11s %9s %9s" % (LABEL[case], fmt(ours["ns"]), fmt(theirs["ns"])))
    say(progress)


def thread_row(results, case, n, threads, attached, reps, walls):
    """A row of the thread tables: ns per call on each thread, from the rounds' walls."""
    results["threads"].append({"kernel": case, "label": LABEL[case], "n": n, "threads": threads,
                               "mode": "attached" if attached else "plain", "level": results["level"],
                               "ours": bench_results.measure(walls, reps)})


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def scaling_seconds(options, chosen):
    """One calibration of each kernel and 3 rounds at every thread count, which take longer
    than one thread's measurement once there are more threads than usable cores."""
    one = options.target_ms * 2.5e-3
    return len(chosen) * one * (1 + 3 * sum(max(1.0, k / usable_cpus()) for k in options.threads))


def scaling_table(options, cases, progress, results):
    n = 100000
    chosen = [c for c in SCALING if c in cases]
    if not chosen:
        return
    progress.begin("thread scaling")
    say(progress, "thread scaling at n = %d: aggregate speed-up over 1 thread (each thread its own buffers, "
                  "started together, lock released; %d logical CPUs)" % (n, os.cpu_count() or 0))
    say(progress, "%-8s" % "threads" + "".join("%12s" % LABEL[c] for c in chosen))
    walls = {}
    for case in chosen:
        progress.show("threads: calibrating %s" % LABEL[case])
        reps = calibrate(lambda r: native.scale(case, 1, n, r), options.target_ms * 2.5e6)
        walls[case] = (reps, {k: [] for k in options.threads})
        progress.advance(options.target_ms * 2.5e-3)
    for round_ in range(3):
        for k in options.threads:
            for case in chosen:
                progress.show("threads: round %d, %s, %d threads" % (round_ + 1, LABEL[case], k))
                reps, rounds = walls[case]
                rounds[k].append(native.scale(case, k, n, reps))
                progress.advance(options.target_ms * 2.5e-3 * max(1.0, k / usable_cpus()))
    row = "%-8s" % "1 (us)"
    for case in chosen:
        reps, rounds = walls[case]
        if 1 not in rounds:
            rounds[1] = [native.scale(case, 1, n, reps)]
        for k in sorted(rounds):
            thread_row(results, case, n, k, True, reps, rounds[k])
        best = {k: min(walls_of_k) for k, walls_of_k in rounds.items()}
        walls[case] = (reps, best)
        row += "%12s" % fmt(best[1] / reps / 1e3)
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


def worker_seconds(options, chosen):
    return len(chosen) * len(options.threads) * len(WORKER_N) * 2 * options.target_ms * 2.5e-3 * 4


def worker_table(options, cases, progress, results):
    """Calls per second of all threads together for each allocating kernel, on threads the
    interpreter has never seen: plain, or attached for their life (zelkon_ops_attach_thread).
    One row per kernel and thread count, with the same columns in every row."""
    chosen = [c for c in WORKER_CASES if c in cases]
    if not chosen:
        return
    progress.begin("allocating kernels on the caller's own threads")
    say(progress, "allocating kernels on the caller's own threads: calls per second, all threads together (each "
                  "thread its own buffers, started together, lock released); plain threads have no thread state, "
                  "attached ones keep one (zelkon_ops_attach_thread); ratio = plain / attached; best of 3 rounds")
    say(progress, "%-11s %-8s" % ("kernel", "threads") + "".join("  %16s %9s %6s" % ("n = %d plain" % n, "attached",
                                                                                     "ratio") for n in WORKER_N))
    configurations = [(case, n, k, attached) for case in chosen for k in options.threads for n in WORKER_N
                      for attached in (False, True)]
    reps, walls = {}, {}
    for case, n, k, attached in configurations:
        progress.show("workers: calibrating %s, n = %d, %d threads%s" % (LABEL[case], n, k,
                                                                      ", attached" if attached else ""))
        reps[case, n, k, attached] = calibrate(lambda r: native.scale(case, k, n, r, attached),
                                               options.target_ms * 2.5e6)
        walls[case, n, k, attached] = []
        progress.advance(options.target_ms * 2.5e-3)
    for round_ in range(3):
        for case, n, k, attached in configurations:
            progress.show("workers: round %d, %s, n = %d, %d threads%s" % (round_ + 1, LABEL[case], n, k,
                                                                         ", attached" if attached else ""))
            walls[case, n, k, attached].append(native.scale(case, k, n, reps[case, n, k, attached], attached))
            progress.advance(options.target_ms * 2.5e-3)
    best = {}
    for key in configurations:
        thread_row(results, key[0], key[1], key[2], key[3], reps[key], walls[key])
        best[key] = min(walls[key])
    for case in chosen:
        for k in options.threads:
            row = "%-11s %-8d" % (case, k)
            for n in WORKER_N:
                plain, attached = (k * reps[case, n, k, a] / best[case, n, k, a] * 1e9 for a in (False, True))
                row += "  %16s %9s %5.2fx" % (calls_text(plain), calls_text(attached), plain / attached)
            say(progress, row)
    say(progress)


def sort_seconds(options, cases):
    kernels = len({"sort", "argsort"} & set(cases))
    return sum(measurement_seconds(2 * kernels, rounds_for(options, n), options.target_ms * 1e6, n) * len(SORT_PATTERNS)
               for n in options.sort_n)


def sort_table(np, options, cases, progress, results):
    do_sort, do_argsort = "sort" in cases, "argsort" in cases
    if not (do_sort or do_argsort):
        return
    for n in options.sort_n:
        progress.begin("sort n = %s" % bench_results.size_text(n))
        rounds = rounds_for(options, n)
        source, work = np.zeros(n), np.zeros(n)
        copies = bench_results.measure([native.time("copy", 0, 1, n, 1, source, work) for _ in range(3)], n)
        copy = copies["ns"]
        results["sort"].append({"kernel": "copy", "label": "copy alone", "input": "random", "pattern": "random", "n": n,
                                "level": results["level"], "ours": copies})
        say(progress, "sort and argsort at n = %d: ns per element, min of %d rounds. Each sort call first copies "
                      "the unsorted input into the work buffer, on both sides (the copy alone: %s ns)"
            % (n, rounds, fmt(copy)))
        say(progress, "%-16s %8s %8s %8s %9s %9s %8s" % ("input", "sort", "NumPy", "ours/NP", "argsort", "NumPy",
                                                          "ours/NP"))
        for seed, pattern in enumerate(SORT_PATTERNS):
            progress.show("sort n = %s: %s" % (bench_results.size_text(n), PATTERN_LABEL.get(pattern, pattern)))
            verify_orderings(cases, n, source, work, seed)
            row = "%-16s" % PATTERN_LABEL.get(pattern, pattern)
            for kernel, on in (("sort", do_sort), ("argsort", do_argsort)):
                if not on:
                    row += " %8s %8s %8s" % ("-", "-", "-") if kernel == "sort" else ""
                    continue
                b = work if kernel == "sort" else None
                ours, theirs = (bench_results.measure(t, n) for t in interleaved(
                    [native_timer(kernel, 0, n, 1, source, b), python_timer(YARDSTICK[kernel][1](np, source, b))],
                    rounds, options.target_ms * 1e6, progress, n))
                results["sort"].append({"kernel": kernel, "label": kernel, "input": PATTERN_LABEL.get(pattern, pattern),
                                        "pattern": pattern, "n": n, "level": results["level"], "ours": ours,
                                        "numpy": theirs})
                row += (" %8s %8s %8s" if kernel == "sort" else " %9s %9s %8s") % (
                    fmt(ours["ns"]), fmt(theirs["ns"]), fmt(ratio(ours["ns"], theirs["ns"])))
            say(progress, row)
        say(progress)


# CPU flags that decide the instruction-set level or the speed of the kernels.
FLAGS = ["sse4_2", "popcnt", "avx", "avx2", "fma", "bmi2", "avx512f", "avx512dq", "avx512bw", "avx512vl",
         "avx512_vbmi2"]


def machine():
    found = {"cpu": platform.processor() or "?", "flags": [], "logical_cpus": os.cpu_count() or 0,
             "usable_cpus": usable_cpus(), "system": platform.platform(), "libc": " ".join(platform.libc_ver())}
    try:
        with open("/proc/cpuinfo") as f:
            lines = f.read().splitlines()
        found["cpu"] = [line.split(":", 1)[1].strip() for line in lines if line.startswith("model name")][0]
        for field, name in (("cpu family", "family"), ("model", "model")):
            found[name] = int([line.split(":", 1)[1] for line in lines if line.split(":")[0].strip() == field][0])
        flags = set([line.split(":", 1)[1].split() for line in lines if line.startswith("flags")][0])
        found["flags"] = [flag for flag in FLAGS if flag in flags]
    except (OSError, IndexError):
        pass
    return found


def run_record(np, options):
    """What ran where, and empty sections for the rows."""
    import zelkon.ops
    from zelkon.ops.__main__ import cpu_level, libm_paths
    results = {
        "format": bench_results.FORMAT, "version": bench_results.VERSION,
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": machine(),
        "python": {"version": platform.python_version(), "implementation": platform.python_implementation()},
        "numpy": np.__version__,
        "package": {"version": zelkon.ops.__version__, "commit": os.environ.get("ZELKON_BENCH_COMMIT") or None},
        "level": cpu_level(), "libm": libm_paths(),
        "environment": {v: os.environ.get(v) for v in ("ZELKON_OPS_CPU", "ZELKON_OPS_LIBM", "OPENBLAS_NUM_THREADS",
                                                       "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")},
        "settings": {"quick": options.quick, "n": options.n, "sort_n": options.sort_n, "threads": options.threads,
                     "rounds": options.rounds, "target_ms": options.target_ms, "only": options.only,
                     "sections": options.sections, "levels": options.levels, "level_runs": options.level_runs},
    }
    for section in bench_results.SECTIONS:
        results[section] = []
    return results


def header(np, progress):
    from zelkon.ops.__main__ import cpu_level
    say(progress, "zelkon.ops benchmark: kernels called from C with the interpreter lock released, "
                  "result vectors released through the header")
    say(progress, "CPU: %s, %d logical CPUs; instruction-set level: %s%s" % (
        machine()["cpu"], os.cpu_count() or 0, cpu_level(),
        " (ZELKON_OPS_CPU=%s)" % os.environ["ZELKON_OPS_CPU"] if "ZELKON_OPS_CPU" in os.environ else ""))
    blas = ", ".join("%s=%s" % (v, os.environ.get(v, "(unset)"))
                     for v in ("OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"))
    say(progress, "Python %s, NumPy %s; %s" % (platform.python_version(), np.__version__, blas))
    say(progress, "limit: the plain C loop of the kernel's fixed algorithm on the same buffer "
                  "(-O2 -ffp-contract=off)")
    say(progress)


# ---- Levels ----------------------------------------------------------------------------

def machine_levels(top):
    """scalar up to the level this process chose (ZELKON_OPS_CPU caps it here too)."""
    levels = bench_results.LEVELS
    return levels[:levels.index(top) + 1] if top in levels else [top]


def best_of(rows, more):
    """rows with each of `more` taken in: a row of the same kernel, layout, n and level keeps the
    best time of either and the worst of their slowest rounds, for ours and NumPy."""
    at = {(r["kernel"], r["stride"], r["n"], r["level"]): r for r in rows}
    for row in more:
        kept = at.get((row["kernel"], row["stride"], row["n"], row["level"]))
        if kept is None:
            rows.append(row)
            continue
        for side in ("ours", "numpy"):
            if kept.get(side) and row.get(side):
                kept[side] = {"ns": min(kept[side]["ns"], row[side]["ns"]),
                              "max": max(kept[side]["max"], row[side]["max"])}


_bound_levels = {}  # level asked for: (level reported, index), once per process


def bind_levels(levels):
    """Binds a copy of array_math at each of `levels` into the compiled half: [(the level the
    copy reports, its table's index for native.use)]. Each copy is loaded from a file of its
    own, so that the dynamic loader gives it state of its own, which chooses its level at
    import by ZELKON_OPS_CPU as a process does; all run the same machine code. The module in
    sys.modules and the setting are put back."""
    import zelkon.ops.array_math as module
    from zelkon.ops.__main__ import cpu_level  # of the array_math in sys.modules
    name, setting = module.__name__, os.environ.get("ZELKON_OPS_CPU")
    directory = tempfile.mkdtemp(prefix="zelkon-bench-levels-")
    try:
        for level in [level for level in levels if level not in _bound_levels]:
            path = os.path.join(directory, level + "-" + os.path.basename(module.__file__))
            shutil.copyfile(module.__file__, path)
            os.environ["ZELKON_OPS_CPU"] = level
            spec = importlib.util.spec_from_file_location(name, path)
            copy = importlib.util.module_from_spec(spec)
            sys.modules[name] = copy  # the header binds what sys.modules holds
            spec.loader.exec_module(copy)
            _bound_levels[level] = (cpu_level(), native.bind())
    finally:
        sys.modules[name] = module
        if setting is None:
            os.environ.pop("ZELKON_OPS_CPU", None)
        else:
            os.environ["ZELKON_OPS_CPU"] = setting
        shutil.rmtree(directory, ignore_errors=True)  # the loaded copies stay mapped
    return [_bound_levels[level] for level in levels]


def level_rows(np, options, cases, progress, results):
    """The kernel table at every level, in this process: each row's levels take turns round by
    round, with NumPy and the limit loop, over the same buffers and under the same load.
    --level-runs passes over the table, each row the best of them. Returns the levels."""
    tables = bind_levels(machine_levels(results["level"]))
    try:
        for n in options.n:
            progress.begin("kernels at every level, n = %s" % bench_results.size_text(n))
            for _ in range(options.level_runs):
                data = Buffers(n, np)
                for _, index in tables:
                    native.use(index)
                    verify(cases, n, data, progress)
                for family in FAMILIES:
                    if family[0] in cases:
                        best_of(results["kernels"], family_rows(np, options, n, family, data, progress, tables))
                del data
    finally:
        native.use(0)  # the module's own, for the sections after
    results["levels"] = [level for level, _ in tables]
    return results["levels"]


def levels_table(options, results, levels, progress):
    rows = {(r["kernel"], r["stride"], r["n"], r["level"]): r for r in results["kernels"]}
    passes = "" if options.level_runs == 1 else ", the best of %d passes" % options.level_runs
    for n in options.n:
        say(progress, "n = %d: ns per element at every level, the levels taking turns with NumPy round by round "
                      "over the same buffers (min of %d interleaved rounds%s); * marks the row's fastest level"
                      % (n, rounds_for(options, n), passes))
        say(progress, "%-11s %-8s" % ("kernel", "layout") + "".join("%10s" % level for level in levels) +
            "%10s" % "NumPy")
        for case, label, _, _ in FAMILIES:
            for stride in strides_of(case):
                found = [rows.get((case, stride, n, level)) for level in levels]
                if not any(found):
                    continue
                times = [r["ours"]["ns"] if r else None for r in found]
                fastest = times.index(min(t for t in times if t is not None))  # the first of a tie
                cells = "".join("%10s" % ("-" if t is None else fmt(t) + ("*" if i == fastest else " "))
                                for i, t in enumerate(times))
                theirs = min(r["numpy"]["ns"] for r in found if r)
                say(progress, "%-11s %-8s%s%10s" % (label, LAYOUT_LABEL[stride], cells, fmt(theirs)))
        say(progress)


def legend(cases, progress):
    say(progress, "NumPy does, with a and b the NumPy views of the same buffers:")
    for case, label, _, _ in FAMILIES:
        if case in cases:
            say(progress, "  %-11s %s" % (label, YARDSTICK[case][0]))


def family_seconds(options, case, n, tables=1):
    timers = tables + (2 if native.cases()[case][2] else 1)
    return sum(measurement_seconds(timers, rounds_for(options, n), options.target_ms * 1e6, n) +
               n * abs(stride) * DATA_NS / 1e9 for stride in strides_of(case))


def kernel_seconds(options, cases, tables=1):
    return sum(family_seconds(options, case, n, tables) for n in options.n for case in cases)


def draw(results, path):
    try:
        kind, width, height, unit = bench_results.plot(results, path)
    except ImportError as error:
        sys.exit("--plot needs matplotlib (%s); scripts/bench installs it" % error)
    print("picture: %s (%s, %d x %d %s)" % (path, kind.upper(), width, height, unit))


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    if options.compare or options.from_file:
        try:
            runs = [bench_results.load(path) for path in options.compare or [options.from_file]]
        except (OSError, ValueError) as error:
            # Status 2, so that a comparison's 1 always means a slower row.
            print("cannot read the results: %s" % error, file=sys.stderr)
            return 2
        if options.compare:
            return 1 if bench_results.compare(runs[0], runs[1], options.threshold) else 0
        draw(runs[0], options.plot)
        return 0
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
        results = run_record(np, options)
        sections = options.sections
        later = ((per_call_seconds(options, cases) if "call" in sections else 0) +
                 (scaling_seconds(options, [c for c in SCALING if c in cases]) +
                  worker_seconds(options, [c for c in WORKER_CASES if c in cases]) if "threads" in sections else 0) +
                 (sort_seconds(options, cases) if "sort" in sections else 0))
        if "kernels" in sections:
            progress.plan(kernel_seconds(options, cases, len(machine_levels(results["level"])))
                          * options.level_runs if options.levels else kernel_seconds(options, cases))
        progress.plan(later)
        header(np, progress)
        gc.disable()
        try:
            with np.errstate(all="ignore"):
                if "kernels" in sections:
                    if options.levels:
                        levels_table(options, results, level_rows(np, options, cases, progress, results), progress)
                    else:
                        kernel_table(np, options, cases, progress, results)
                if "call" in sections:
                    per_call_table(np, options, cases, progress, results)
                if "threads" in sections:
                    scaling_table(options, cases, progress, results)
                    worker_table(options, cases, progress, results)
                if "sort" in sections:
                    sort_table(np, options, cases, progress, results)
        finally:
            gc.enable()
        legend(cases, progress)
        results["seconds"] = round(time.time() - progress.start, 1)
        say(progress, "total %.0f s" % (time.time() - progress.start))
    except AssertionError as error:
        progress.clear()
        sys.exit("MISMATCH, stopped before timing: %s" % error)
    if options.json:
        bench_results.save(results, options.json)
        print("results: %s" % options.json)
    if options.plot:
        draw(results, options.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
