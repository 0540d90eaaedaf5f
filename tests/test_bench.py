"""The benchmark's compiled caller (bench/), built from the installed header: its checks of
every kernel against plain reference loops pass, and its timed paths (result vectors released
in the loop, threads started together) run. Its results as data: a short timed run's file
has every row, its picture is what it says, two files compare, and an earlier file is drawn
without building anything. No figure is looked at.

The timed run needs NumPy and the pictures matplotlib: scripts/test installs them for the
newest interpreter only, and these tests skip elsewhere."""
import contextlib
import io
import json
import math
import os
import re
import stat
import struct
import subprocess
import sys

import pytest

from support.build import build_extension
from support.memory import resident_bytes

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
REPO = os.path.dirname(os.path.abspath(BENCH))
sys.path.insert(0, BENCH)
import bench_results  # noqa: E402  (needs neither the compiled benchmark nor NumPy)
sys.path.remove(BENCH)


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    native = build_extension(os.path.join(BENCH, "zelkon_ops_bench.c"), "zelkon_ops_bench",
                             tmp_path_factory.mktemp("bench"), ["-pthread", "-ffp-contract=off", "-lm"])
    sys.path.insert(0, BENCH)
    try:
        import bench as driver
    finally:
        sys.path.remove(BENCH)
    return native, driver


def test_every_kernel_agrees_with_the_reference_loops(bench, capsys):
    # Lengths around the vector widths; sort and argsort also on every input pattern.
    _, driver = bench
    assert driver.main(["--verify-only", "--n", "1,2,3,7,8,9,15,16,17,31,33,100,1000"]) == 0
    assert "all 27 kernels agree" in capsys.readouterr().out


def test_timed_paths_run_and_release_their_results(bench):
    native, driver = bench
    data = driver.Buffers(64)
    for case, (_, _, has_limit, _) in sorted(native.cases().items()):
        a_name, b_name = {c: (a, b) for c, _, a, b in driver.FAMILIES}.get(case, ("f64", "work"))
        for side in (0, 1) if has_limit else (0,):
            assert native.time(case, side, 2, 64, 1, data.buffer(a_name, 1), data.buffer(b_name, 1)) > 0
        # Attached threads, and threads the interpreter has never seen.
        assert native.scale(case, 3, 64, 5) > 0 and native.scale(case, 3, 64, 5, False) > 0
    # Results of 160 kB each: kept ones would grow the process by 48 MB on any path.
    xs = driver.Buffers(20000).buffer("f64", 1)
    before = resident_bytes()
    native.time("fabs", 0, 300, 20000, 1, xs)
    native.scale("fabs", 3, 20000, 100)
    native.scale("fabs", 3, 20000, 100, False)
    assert resident_bytes() - before < 16 * 2 ** 20


BAD_CALLS = {
    "unknown case": (lambda n, d: n.check("nope", 4, 1, d.buffer("f64", 1)), KeyError),
    "buffer too short for the stride": (lambda n, d: n.check("sum_f64", 40, 2, d.buffer("f64", 1)[:8 * 60]),
                                        ValueError),
    "second buffer missing": (lambda n, d: n.check("equal_f64", 4, 1, d.buffer("f64", 1)), TypeError),
    "sort into a read-only buffer": (lambda n, d: n.check("sort", 4, 1, d.buffer("f64", 1), bytes(32)), BufferError),
    "no limit loop": (lambda n, d: n.time("min", 1, 1, 4, 1, d.buffer("f64", 1)), ValueError),
    "pattern of another kind": (lambda n, d: n.fill(bytearray(16), "i32", "sorted", 1), ValueError),
}


@pytest.mark.parametrize("case", sorted(BAD_CALLS))
def test_bad_calls_raise(bench, case):
    native, driver = bench
    call, error = BAD_CALLS[case]
    with pytest.raises(error):
        call(native, driver.Buffers(40))


# ---- Results as data ---------------------------------------------------------------------

def picture_size(path):
    """(format, width, height, unit) read from the file itself."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head.startswith(b"\x89PNG\r\n\x1a\n") and head[12:16] == b"IHDR":
        return ("png",) + struct.unpack(">II", head[16:24]) + ("px",)
    match = re.search(rb'<svg[^>]*\swidth="([0-9.]+)pt"[^>]*\sheight="([0-9.]+)pt"', head)
    assert match, "%s is neither a PNG nor an SVG with its size in pt" % path
    return "svg", round(float(match.group(1))), round(float(match.group(2))), "pt"


def stated_pictures(output):
    """[(path, (format, width, height, unit))] from the run's "picture:" lines."""
    return [(path, (kind.lower(), int(width), int(height), unit)) for path, kind, width, height, unit in
            re.findall(r"^picture: (.*) \((PNG|SVG), (\d+) x (\d+) (px|pt)\)$", output, re.M)]


def run_main(driver, arguments):
    """main() with its output and progress captured (standard error is no terminal here)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = driver.main(arguments)
    return status, out.getvalue(), err.getvalue()


SHORT = ["--quick", "--n", "64", "--sort-n", "500", "--threads", "1,2", "--target-ms", "0.1", "--rounds", "2"]


@pytest.fixture(scope="module")
def quick_run(bench, tmp_path_factory):
    """A short timed run of every section with --json and --plot (PNG)."""
    pytest.importorskip("numpy")
    pytest.importorskip("matplotlib")
    _, driver = bench
    directory = tmp_path_factory.mktemp("quick")
    files = str(directory / "run.json"), str(directory / "run.png")
    status, out, err = run_main(driver, SHORT + ["--json", files[0], "--plot", files[1]])
    assert status == 0
    with open(files[0]) as f:
        return json.load(f), files, out, err


def test_the_results_file_has_every_row_with_numbers_where_numbers_belong(bench, quick_run):
    native, driver = bench
    results, _, _, _ = quick_run
    from zelkon.ops.__main__ import cpu_level
    assert results["level"] == cpu_level() and results["machine"]["cpu"] and results["numpy"]

    def number(m):
        return isinstance(m, dict) and 0 < m["ns"] <= m["max"] < math.inf

    kernels = results["kernels"]
    assert sorted((r["kernel"], r["stride"]) for r in kernels) == sorted(
        (case, stride) for case, _, _, _ in driver.FAMILIES for stride in driver.strides_of(case))
    for r in kernels:
        assert r["n"] == 64 and r["level"] == results["level"] and r["layout"] == driver.LAYOUT_LABEL[r["stride"]]
        assert number(r["ours"]) and number(r["numpy"]), r
        assert number(r["limit"]) if native.cases()[r["kernel"]][2] else r["limit"] is None, r
    assert [r["kernel"] for r in results["call"]] == driver.PER_CALL
    assert all(number(r["ours"]) and number(r["numpy"]) for r in results["call"])
    threads = {(r["kernel"], r["n"], r["threads"], r["mode"]) for r in results["threads"] if number(r["ours"])}
    assert threads == {(c, 100000, k, "attached") for c in driver.SCALING for k in (1, 2)} | {
        (c, n, k, mode) for c in driver.WORKER_CASES for n in driver.WORKER_N for k in (1, 2)
        for mode in ("plain", "attached")}
    sorts = {(r["kernel"], r["pattern"]) for r in results["sort"] if number(r["ours"]) and number(r.get("numpy"))}
    assert sorts == {(k, p) for k in ("sort", "argsort") for p in driver.SORT_PATTERNS}


def test_the_picture_is_an_image_of_the_stated_format_and_size(quick_run, tmp_path, bench):
    results, (json_file, png_file), out, _ = quick_run
    _, driver = bench
    # The same results drawn again from the file, as SVG: no compiled benchmark needed.
    svg_file = str(tmp_path / "again.svg")
    status, again, _ = run_main(driver, ["--plot", svg_file, "--from", json_file])
    assert status == 0
    stated = stated_pictures(out) + stated_pictures(again)
    assert [path for path, _ in stated] == [png_file, svg_file]
    for path, size in stated:
        assert picture_size(path) == size
    # Kernel panel and the panel of the thread and sort tables, 16 inches wide.
    assert stated[0][1] == ("png", 1600, 1000, "px") and stated[1][1] == ("svg", 1152, 720, "pt")


def test_progress_in_a_log_is_plain_lines_with_the_time_left(quick_run):
    _, _, _, err = quick_run
    lines = err.splitlines()
    assert "\r" not in err and "\x1b" not in err
    assert lines and all(re.match(r"^\[\d+:\d\d\] .+, about \d+:\d\d left$", line) for line in lines), lines
    assert [line.split("] ")[1].split(",")[0] for line in lines] == [
        "kernels n = 64", "cost per call", "thread scaling", "allocating kernels on the caller's own threads",
        "sort n = 500"]


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_is_one_line_rewritten(bench):
    _, driver = bench
    stream = Terminal()
    progress = driver.Progress(stream)
    progress.plan(10.0)
    progress.begin("kernels n = 1e5")
    progress.advance(5.0)
    progress.show("kernels n = 1e5: sum f64, stride2")
    progress.clear()
    writes = stream.getvalue()
    assert "\n" not in writes
    assert re.fullmatch(r"(\r\x1b\[K\[\d+:\d\d\] [^\r]+, about \d+:\d\d left){2}\r\x1b\[K", writes), writes


def test_levels_time_the_kernel_table_at_each_level_in_one_process(bench, tmp_path):
    pytest.importorskip("numpy")
    pytest.importorskip("matplotlib")
    _, driver = bench
    from zelkon.ops.__main__ import cpu_level
    levels = bench_results.LEVELS[:bench_results.LEVELS.index(cpu_level()) + 1]
    path, picture = str(tmp_path / "levels.json"), str(tmp_path / "levels.png")
    status, out, _ = run_main(driver, ["--levels", "--level-runs", "2", "--sections", "kernels", "--only",
                                       "sum_f64,sqrt", "--n", "64", "--target-ms", "0.1", "--rounds", "1", "--json",
                                       path, "--plot", picture])
    assert status == 0
    # A panel per level, and one more of the levels side by side when there are several.
    panels = len(levels) + (len(levels) > 1)
    assert stated_pictures(out) == [(picture, ("png", 1600, 500 * panels, "px"))]
    assert picture_size(picture) == ("png", 1600, 500 * panels, "px")
    with open(path) as f:
        results = json.load(f)
    # Each row's level is the one its copy of the module reported using, not the one asked
    # for; the two passes give one row.
    assert sorted((r["kernel"], r["stride"], r["level"]) for r in results["kernels"]) == sorted(
        (case, stride, level) for case in ("sum_f64", "sqrt") for stride, _ in driver.LAYOUTS for level in levels)
    rows = [line for line in out.splitlines() if line.startswith(("sum f64 ", "sqrt "))]
    assert len(rows) == 8 and all(line.count("*") == 1 for line in rows), rows
    # A second run binds no more copies; the module bound twice would time one level's code
    # under two names.
    assert driver.bind_levels(levels) == [(level, i + 1) for i, level in enumerate(levels)]
    native, _ = bench
    with pytest.raises(ValueError, match="bound already, as table 0"):
        native.bind()


def test_level_runs_keep_each_rows_best_and_slowest_times(bench):
    _, driver = bench

    def row(level, ours, numpy):
        return {"kernel": "fabs", "stride": 8, "n": 1000, "level": level, "ours": ours, "numpy": numpy}

    rows = [row("avx2", timing(1.0, 1.3), timing(2.0, 2.1)), row("avx512", timing(0.9, 1.0), timing(2.2, 2.4))]
    driver.best_of(rows, [row("avx2", timing(1.1, 1.2), timing(1.8, 2.5)), row("baseline", timing(3.0, 3.1), None)])
    assert rows == [row("avx2", timing(1.0, 1.3), timing(1.8, 2.5)), row("avx512", timing(0.9, 1.0), timing(2.2, 2.4)),
                    row("baseline", timing(3.0, 3.1), None)]


def results_of(rows_by_section, level="avx2"):
    results = {"format": bench_results.FORMAT, "version": bench_results.VERSION, "machine": {"cpu": "test"}}
    for section in bench_results.SECTIONS:
        results[section] = [dict(row, level=level) for row in rows_by_section.get(section, [])]
    return results


def timing(best, worst):
    return {"ns": best, "max": worst}


BEFORE = {
    "kernels": [{"kernel": "sum_f64", "layout": "contig", "n": 1000, "ours": timing(1.0, 1.1), "numpy": timing(2, 2)},
                {"kernel": "fabs", "layout": "stride8", "n": 1000, "ours": timing(1.0, 1.2), "numpy": timing(2, 2)}],
    "threads": [{"kernel": "fabs", "n": 64, "threads": 4, "mode": "plain", "ours": timing(100.0, 130.0)}],
}


def changed(section, kernel, best, worst):
    return {s: [dict(r, ours=timing(best, worst)) if (s, r["kernel"]) == (section, kernel) else r for r in rows]
            for s, rows in BEFORE.items()}


# (rows of B, level of B, exit status, change marked on rows of B by section and kernel)
COMPARISONS = {
    "planted 2x slower": (changed("kernels", "sum_f64", 2.0, 2.2), "avx2", 1,
                          {("kernels", "sum_f64"): "SLOWER", ("kernels", "fabs"): ""}),
    "slower inside the spread": (changed("kernels", "fabs", 1.15, 1.3), "avx2", 0,
                                 {("kernels", "sum_f64"): "", ("kernels", "fabs"): ""}),
    "beyond the spread, within the threshold": (changed("kernels", "sum_f64", 1.2, 1.25), "avx2", 0,
                                                {("kernels", "sum_f64"): "slower"}),
    "faster": (changed("kernels", "fabs", 0.5, 0.55), "avx2", 0, {("kernels", "fabs"): "faster"}),
    "thread row 2x slower": (changed("threads", "fabs", 200.0, 210.0), "avx2", 1,
                             {("threads", "fabs"): "SLOWER", ("kernels", "fabs"): ""}),
    "one level each, rows matched across them": (changed("kernels", "sum_f64", 2.0, 2.2), "avx512", 1,
                                                 {("kernels", "sum_f64"): "SLOWER"}),
}


@pytest.mark.parametrize("case", sorted(COMPARISONS))
def test_compare_marks_changes_beyond_the_spread_and_fails_beyond_the_threshold(bench, tmp_path, case):
    _, driver = bench
    rows, level, expected, marks = COMPARISONS[case]
    a, b = str(tmp_path / "a.json"), str(tmp_path / "b.json")
    bench_results.save(results_of(BEFORE), a)
    bench_results.save(results_of(rows, level), b)
    status, out, _ = run_main(driver, ["--compare", a, b])
    assert status == expected, out
    lines = [line.split() for line in out.splitlines() if line.startswith(("kernels ", "threads "))]
    assert len(lines) == 3, out
    for (section, kernel), mark in marks.items():
        [line] = [line for line in lines if line[:2] == [section, kernel]]
        assert (line[-1] if line[-1] in ("SLOWER", "slower", "faster") else "") == mark, out


def test_compare_of_a_file_that_holds_no_results_is_status_2_not_a_slower_row(bench, tmp_path):
    _, driver = bench
    a, b = tmp_path / "a.json", str(tmp_path / "b.json")
    a.write_text('{"kernels": []}')
    bench_results.save(results_of(BEFORE), b)
    status, _, err = run_main(driver, ["--compare", str(a), b])
    assert status == 2 and "not a results file" in err


def test_plot_from_a_results_file_builds_nothing(tmp_path):
    """scripts/bench --plot --from: only the interpreter it is given runs, never pip or venv,
    and nothing is made in the source tree."""
    pytest.importorskip("matplotlib")
    log, wrapper = tmp_path / "calls", tmp_path / "python"
    wrapper.write_text('#!/bin/sh\necho "$*" >> "%s"\nexec "%s" "$@"\n' % (log, sys.executable))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    bench_results.save(results_of({"kernels": BEFORE["kernels"], "threads": BEFORE["threads"]}),
                       str(tmp_path / "run.json"))
    def environments():  # of the benchmark (other jobs may build in the tree meanwhile)
        return sorted(name for name in os.listdir(REPO) if name.startswith((".venv-bench", ".venv-plot")))

    before = environments()
    done = subprocess.run([os.path.join(REPO, "scripts", "bench"), "--plot", "run.svg", "--from", "run.json"],
                          cwd=str(tmp_path), env=dict(os.environ, PYTHON=str(wrapper)), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    assert done.returncode == 0, done.stdout
    calls = log.read_text().splitlines()
    assert calls and not [c for c in calls if re.search(r"-m (pip|venv)\b|setup\.py", c)], calls
    assert environments() == before
    [(path, size)] = stated_pictures(done.stdout)
    assert path == str(tmp_path / "run.svg") and picture_size(path) == size
