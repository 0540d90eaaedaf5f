"""The benchmark's results as data: the file of one run (--json), the comparison of two runs
(--compare) and the picture of one (--plot). Nothing here needs the compiled benchmark, the
package or NumPy; the picture needs matplotlib.

A results file is one JSON object: what ran where (machine, interpreter, versions, commit,
settings) and one list of rows per section ("kernels", "call", "threads", "sort"). A row's
text and integer fields name it (kernel, layout, n, threads, mode, pattern, level, ...);
each measurement is an object {"ns": best round, "max": worst round} in nanoseconds per
element (per call for "call", per call on each thread for "threads"), so that a reader,
the comparison and the picture take rows of any kernel or field without a list of them.
"""
import json
import math
import os

FORMAT = "zelkon-ops-bench"
VERSION = 1
SECTIONS = ["kernels", "call", "threads", "sort"]
LEVELS = ["scalar", "baseline", "avx2", "avx512"]
# A row of B slower than A's slowest round by more than this fraction fails --compare.
THRESHOLD = 0.5
# Fields that describe a row but do not tell it apart from the others.
DESCRIPTIVE = {"label", "stride", "input"}
ORDER = ["layout", "pattern", "n", "threads", "mode", "level"]


def measure(per_round, per=1):
    """One timer's rounds (ns each) as a measurement, per `per` elements or calls."""
    return {"ns": float("%.5g" % (min(per_round) / per)), "max": float("%.5g" % (max(per_round) / per))}


# ---- Files ---------------------------------------------------------------------------------

def save(results, path):
    """One row a line, so that two files read well side by side and in a diff."""
    head = {k: v for k, v in results.items() if k not in SECTIONS}
    text = json.dumps(head, indent=1, sort_keys=True)[:-2]
    for section in SECTIONS:
        rows = results.get(section, [])
        text += ',\n "%s": [%s%s]' % (section, "\n  " if rows else "",
                                      ",\n  ".join(json.dumps(row, sort_keys=True) for row in rows))
    with open(path, "w") as f:
        f.write(text + "\n}\n")


def load(path):
    with open(path) as f:
        results = json.load(f)
    if not isinstance(results, dict) or results.get("format") != FORMAT:
        raise ValueError("%s is not a results file of this benchmark (no \"format\": \"%s\")" % (path, FORMAT))
    if results.get("version", 0) > VERSION:
        raise ValueError("%s is of format version %s, newer than this benchmark's %d" % (
            path, results.get("version"), VERSION))
    for section in SECTIONS:
        results.setdefault(section, [])
    return results


def rows_of(results):
    for section in SECTIONS:
        for row in results.get(section, []):
            yield section, row


def levels_of(results):
    found = {row.get("level") for _, row in rows_of(results)} - {None}
    return sorted(found, key=lambda level: (LEVELS.index(level) if level in LEVELS else len(LEVELS), level))


def name_fields(row, with_level=True):
    """The fields that name a row: its texts and integers, the descriptive ones aside."""
    return {k: v for k, v in row.items()
            if isinstance(v, (str, int)) and not isinstance(v, bool) and k not in DESCRIPTIVE
            and (with_level or k != "level")}


def row_key(section, row, with_level=True):
    return (section,) + tuple(sorted(name_fields(row, with_level).items()))


def size_text(n):
    exponent = int(round(math.log10(n))) if n > 0 else 0
    return "1e%d" % exponent if n >= 10000 and 10 ** exponent == n else str(n)


def describe(row, with_level=True):
    fields = name_fields(row, with_level)
    words = [row.get("label", fields.pop("kernel", "?"))]
    fields.pop("kernel", None)
    for k in ORDER + sorted(set(fields) - set(ORDER)):
        if k in fields:
            v = fields[k]
            words.append("n=%s" % size_text(v) if k == "n" else "%d thr" % v if k == "threads" else
                         str(v) if k in ORDER else "%s=%s" % (k, v))
    return " ".join(words)


# ---- Comparison ----------------------------------------------------------------------------

def machine_text(results):
    machine = results.get("machine", {})
    family = " (family %s, model %s)" % (machine["family"], machine.get("model")) if "family" in machine else ""
    return machine.get("cpu", "?") + family


def summary_line(results):
    package = results.get("package", {})
    return "%s, level %s, zelkon-ops %s%s, NumPy %s, Python %s, %s" % (
        machine_text(results), "/".join(levels_of(results)) or results.get("level", "?"),
        package.get("version", "?"), " (%s)" % package["commit"] if package.get("commit") else "",
        results.get("numpy", "?"), results.get("python", {}).get("version", "?"), results.get("started", "?"))


def change_of(a, b, threshold):
    """How measurement b stands to a: "slower" or "faster" when its rounds lie wholly beyond
    a's, "SLOWER" when its best round is slower than a's worst by more than the threshold."""
    if b["ns"] > (1 + threshold) * a["max"]:
        return "SLOWER"
    if b["ns"] > a["max"]:
        return "slower"
    if b["max"] < a["ns"]:
        return "faster"
    return ""


def compare(a, b, threshold=THRESHOLD, out=None):
    """Prints the rows of runs a and b side by side with b / a; returns the rows of b that are
    slower by more than the threshold beyond both runs' spread (see change_of)."""
    write = (out or print)
    # Two runs at one level each are compared row for row whatever their levels.
    with_level = not (len(levels_of(a)) <= 1 and len(levels_of(b)) <= 1)
    index = {row_key(s, r, with_level): r for s, r in rows_of(a)}
    write("A: %s" % summary_line(a))
    write("B: %s" % summary_line(b))
    write("ns per element (per call in \"call\", per call on each thread in \"threads\"), best of the rounds; "
          "a change is marked where B's rounds lie wholly beyond A's, SLOWER where B's best round is more "
          "than %g %% slower than A's slowest" % (threshold * 100))
    write("%-8s %-42s %9s %9s %7s %9s  %s" % ("section", "row", "A", "B", "B/A", "NumPy B/A", "change"))
    regressions, counts, seen = [], {"slower": 0, "faster": 0, "SLOWER": 0}, set()
    for section, row in rows_of(b):
        key = row_key(section, row, with_level)
        old = index.get(key)
        if old is None or "ours" not in old or "ours" not in row:
            continue
        seen.add(key)
        change = change_of(old["ours"], row["ours"], threshold)
        if change:
            counts[change] += 1
        if change == "SLOWER":
            regressions.append((section, row))
        numpy = ("%9.2f" % (row["numpy"]["ns"] / old["numpy"]["ns"])
                 if row.get("numpy") and old.get("numpy") else "%9s" % "-")
        write("%-8s %-42s %9.4g %9.4g %7.2f %s  %s" % (section, describe(row, with_level), old["ours"]["ns"],
                                                    row["ours"]["ns"], row["ours"]["ns"] / old["ours"]["ns"],
                                                    numpy, change))
    only_a = sum(1 for s, r in rows_of(a) if row_key(s, r, with_level) not in seen)
    only_b = sum(1 for s, r in rows_of(b) if row_key(s, r, with_level) not in seen)
    write("%d rows in both; beyond the runs' spread %d slower (%d of them by more than %g %%) and %d faster; "
          "%d rows only in A, %d only in B" % (len(seen), counts["slower"] + counts["SLOWER"], counts["SLOWER"],
                                              threshold * 100, counts["faster"], only_a, only_b))
    return regressions


# ---- The picture ---------------------------------------------------------------------------

DPI = 100
WIDTH_IN, PANEL_IN = 16.0, 5.0


def figure_size(results):
    """(format-independent) inches of the picture: one full-width panel per kernel table (one
    per level, and the levels against the fastest when there are several), then the thread
    and sort tables side by side."""
    panels = len(levels_of({"kernels": results.get("kernels", [])}))
    panels += 1 if panels > 1 else 0
    panels += 1 if results.get("threads") or results.get("sort") else 0
    return WIDTH_IN, PANEL_IN * max(panels, 1)


def stated_size(results, path):
    """(format, width, height, unit) of the picture plot() writes to path."""
    kind = picture_format(path)
    width, height = figure_size(results)
    scale = DPI if kind == "png" else 72
    return kind, int(round(width * scale)), int(round(height * scale)), "px" if kind == "png" else "pt"


def picture_format(path):
    kind = os.path.splitext(path)[1].lower().lstrip(".")
    if kind not in ("png", "svg"):
        raise ValueError("the picture's name must end in .png or .svg, not %s" % path)
    return kind


def ordered(values):
    seen = []
    for v in values:
        if v not in seen:
            seen.append(v)
    return seen


def times_text(y, _=None):
    return "%g\u00d7" % float("%.2g" % y)


def log_axis(ax, label):
    from matplotlib.ticker import FuncFormatter, LogLocator
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.yaxis.set_major_formatter(FuncFormatter(times_text))
    ax.yaxis.set_minor_formatter(FuncFormatter(lambda y, _: ""))
    ax.set_ylabel(label)
    ax.grid(True, axis="y", which="major", color="#dddddd", linewidth=0.6)


def faster_below_one(ax, text):
    """The line at 1, the side of it where ours is faster shaded, and room above for the legend."""
    ax.axhline(1.0, color="black", linewidth=1.0, zorder=2)
    low, high = ax.get_ylim()
    ax.set_ylim(min(low, 0.5), max(high, 2.0) * 3)
    ax.axhspan(ax.get_ylim()[0], 1.0, facecolor="#2ca02c", alpha=0.07, zorder=0)
    ax.text(0.995, 0.02, text, transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="#2a6e2a")


def slotted(ax, names):
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels(names, rotation=40, ha="right", fontsize=8)
    ax.set_xlim(-0.6, len(names) - 0.4)
    for x in range(len(names) - 1):
        ax.axvline(x + 0.5, color="#eeeeee", linewidth=0.6, zorder=0)


MARKERS = ["o", "s", "^", "D", "v", "P", "X", "*"]
COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
          "#bcbd22", "#17becf"]


def legend_handles(pairs):
    from matplotlib.lines import Line2D
    return [Line2D([], [], linestyle=style, color=color, marker=marker, label=label, markersize=5)
            for label, color, marker, style in pairs]


def kernel_panel(ax, rows, title):
    """ours / NumPy per kernel: colour per layout, marker (and place in the slot) per size."""
    rows = [r for r in rows if r.get("numpy") and "ours" in r]
    kernels = ordered(r.get("label", r["kernel"]) for r in rows)
    layouts = ordered(r.get("layout", "") for r in rows)
    sizes = sorted(set(r["n"] for r in rows))
    marks = len(layouts) * len(sizes)
    for r in rows:
        i, j, k = kernels.index(r.get("label", r["kernel"])), sizes.index(r["n"]), layouts.index(r.get("layout", ""))
        x = i + (k * len(sizes) + j - (marks - 1) / 2) * min(0.24, 0.8 / marks)
        ax.scatter([x], [r["ours"]["ns"] / r["numpy"]["ns"]], s=20, color=COLORS[k % len(COLORS)],
                   marker=MARKERS[j % len(MARKERS)], zorder=3, linewidths=0)
    log_axis(ax, "time, ours / NumPy")
    faster_below_one(ax, "below 1: faster than NumPy (0.5\u00d7 = twice as fast)")
    slotted(ax, kernels)
    ax.set_title(title, fontsize=10, loc="left")
    handles = legend_handles([(layout, COLORS[k % len(COLORS)], "o", "") for k, layout in enumerate(layouts)] +
                             [("n = %s" % size_text(n), "#555555", MARKERS[j % len(MARKERS)], "")
                              for j, n in enumerate(sizes)])
    ax.legend(handles=handles, fontsize=7, ncol=len(handles), loc="upper left", framealpha=0.8)


def levels_panel(ax, rows, levels):
    """Each level's time over the fastest level's, row by row: a lagging level stands out."""
    best = {}
    for r in rows:
        key = row_key("kernels", r, with_level=False)
        best[key] = min(best.get(key, float("inf")), r["ours"]["ns"])
    kernels = ordered(r.get("label", r["kernel"]) for r in rows)
    layouts = ordered(r.get("layout", "") for r in rows)
    for r in rows:
        i, m, k = kernels.index(r.get("label", r["kernel"])), levels.index(r["level"]), layouts.index(r.get("layout", ""))
        x = i + (m - (len(levels) - 1) / 2) * 0.2
        ax.scatter([x], [r["ours"]["ns"] / best[row_key("kernels", r, with_level=False)]], s=16,
                   color=COLORS[m % len(COLORS)], marker=MARKERS[k % len(MARKERS)], zorder=3, linewidths=0)
    log_axis(ax, "time, level / fastest level")
    ax.axhline(1.0, color="black", linewidth=1.0, zorder=2)
    ax.set_ylim(0.9, max(ax.get_ylim()[1], 2.0))
    slotted(ax, kernels)
    ax.set_title("the levels side by side: each row's time at each level over its fastest level's "
                 "(1 = the fastest; every size)", fontsize=10, loc="left")
    handles = legend_handles([(level, COLORS[m % len(COLORS)], "o", "") for m, level in enumerate(levels)] +
                             [(layout, "#555555", MARKERS[k % len(MARKERS)], "") for k, layout in enumerate(layouts)])
    ax.legend(handles=handles, fontsize=7, ncol=len(handles), loc="upper left", framealpha=0.8)


def speedups(rows):
    """{(label, n, mode, level): [(threads, aggregate speed-up over one thread)]} from rows of
    ns per call on each thread: k threads do k calls in the time one thread does ns_k / ns_1."""
    groups = {}
    for r in rows:
        groups.setdefault((r.get("label", r["kernel"]), r["n"], r.get("mode", ""), r.get("level")), []).append(r)
    curves = {}
    for key, members in groups.items():
        one = [r["ours"]["ns"] for r in members if r["threads"] == 1]
        if one:
            curves[key] = sorted((r["threads"], r["threads"] * one[0] / r["ours"]["ns"]) for r in members)
    return curves


def threads_panel(ax, rows, machine=None):
    from matplotlib.ticker import ScalarFormatter
    curves = speedups(rows)
    if not curves:
        ax.set_title("threads: no row at one thread to scale from", fontsize=10, loc="left")
        return
    kernels = ordered(key[0] for key in curves)
    sizes = sorted(set(key[1] for key in curves))
    modes = ordered(key[2] for key in curves)
    most = max([t for points in curves.values() for t, _ in points] + [2])
    ax.plot([1, most], [1, most], linestyle=":", color="#999999", linewidth=1, label="ideal")
    for (label, n, mode, _), points in curves.items():
        style = "--" if mode == "plain" else "-"
        ax.plot([t for t, _ in points], [s for _, s in points], linestyle=style,
                color=COLORS[kernels.index(label) % len(COLORS)], marker=MARKERS[sizes.index(n) % len(MARKERS)],
                markersize=4, linewidth=1.2)
    ax.set_xscale("log", base=2)
    ax.set_xticks(sorted(set(t for points in curves.values() for t, _ in points)))
    ax.get_xaxis().set_major_formatter(ScalarFormatter())
    log_axis(ax, "speed-up over one thread")
    ax.set_xlabel("threads")
    cpus = (machine or {}).get("usable_cpus")
    ax.set_title("threads: all threads' calls together over one thread's (dotted: ideal)%s" % (
        "; the run had %d usable CPU%s" % (cpus, "s" if cpus > 1 else "") if cpus else ""), fontsize=10, loc="left")
    handles = legend_handles([(k, COLORS[i % len(COLORS)], "", "-") for i, k in enumerate(kernels)] +
                             [("n = %s" % size_text(n), "#555555", MARKERS[j % len(MARKERS)], "")
                              for j, n in enumerate(sizes)] +
                             [(m or "threads", "#555555", "", "--" if m == "plain" else "-") for m in modes])
    ax.legend(handles=handles, fontsize=7, ncol=2, loc="best", framealpha=0.8)


def sort_panel(ax, rows):
    rows = [r for r in rows if r.get("numpy") and "ours" in r]
    patterns = ordered(r.get("input", r.get("pattern", "")) for r in rows)
    kernels = ordered(r["kernel"] for r in rows)
    sizes = sorted(set(r["n"] for r in rows))
    for r in rows:
        i, k, j = patterns.index(r.get("input", r.get("pattern", ""))), kernels.index(r["kernel"]), sizes.index(r["n"])
        slot = k * len(sizes) + j
        x = i + (slot - (len(kernels) * len(sizes) - 1) / 2) * 0.16
        ax.scatter([x], [r["ours"]["ns"] / r["numpy"]["ns"]], s=20, color=COLORS[k % len(COLORS)],
                   marker=MARKERS[j % len(MARKERS)], zorder=3, linewidths=0)
    log_axis(ax, "time, ours / NumPy")
    faster_below_one(ax, "below 1: faster than NumPy")
    slotted(ax, patterns)
    ax.set_title("sort and argsort by input", fontsize=10, loc="left")
    handles = legend_handles([(k, COLORS[i % len(COLORS)], "o", "") for i, k in enumerate(kernels)] +
                             [("n = %s" % size_text(n), "#555555", MARKERS[j % len(MARKERS)], "")
                              for j, n in enumerate(sizes)])
    ax.legend(handles=handles, fontsize=7, ncol=len(handles), loc="upper left", framealpha=0.8)


def plot(results, path):
    """Draws the run into path (PNG or SVG by its name); returns stated_size()."""
    size = stated_size(results, path)
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    kernels = results.get("kernels", [])
    levels = levels_of({"kernels": kernels})
    width, height = figure_size(results)
    figure = plt.figure(figsize=(width, height), dpi=DPI)
    rows = int(round(height / PANEL_IN))
    grid = figure.add_gridspec(rows, 2)
    place = 0
    if len(levels) > 1:
        levels_panel(figure.add_subplot(grid[place, :]), kernels, levels)
        place += 1
    for level in levels:
        kernel_panel(figure.add_subplot(grid[place, :]), [r for r in kernels if r.get("level") == level],
                     "kernels: our time over NumPy's on the same buffers, per kernel, layout and size "
                     "(level %s, %s)" % (level, machine_text(results)))
        place += 1
    if results.get("threads"):
        threads_panel(figure.add_subplot(grid[place, 0]), results["threads"], results.get("machine"))
    if results.get("sort"):
        sort_panel(figure.add_subplot(grid[place, 1]), results["sort"])
    package = results.get("package", {})
    figure.suptitle("zelkon.ops %s%s beside NumPy %s, Python %s; %s" % (
        package.get("version", "?"), " (%s)" % package["commit"] if package.get("commit") else "",
        results.get("numpy", "?"), results.get("python", {}).get("version", "?"), results.get("started", "")),
        fontsize=11)
    figure.tight_layout(rect=(0, 0, 1, 1 - 0.35 / height))
    figure.savefig(path, dpi=DPI, format=size[0])
    plt.close(figure)
    return size
