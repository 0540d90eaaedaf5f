"""Fresh interpreters, for whatever must not run in the tests' own process: a first import,
a call that may crash, stderr read from outside (CPython 3.6 has no unraisable hook).

    finished = fresh.run('''
        import zelkon.ops.array_math
        print(json.dumps(...))
    ''', "first argument", caller=caller, env={"LD_PRELOAD": shim})
    finished.status, finished.out, finished.err    # or finished.json()

The new interpreter imports the same zelkon.ops as the tests and sees their environment
(ZELKON_OPS_CPU among it) with `env` over it. It runs unbuffered, so that what it printed
before it died is kept, and dumps no core.
"""
import collections
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Finished(collections.namedtuple("Finished", "status out err")):
    """A fresh interpreter's exit status, stdout and stderr."""

    def json(self):
        """The JSON document on the last line of stdout, of a run that must have ended cleanly."""
        assert self.status == 0, "exit status %d, stderr:\n%s" % (self.status, self.err[-6000:])
        return json.loads(self.out.strip().splitlines()[-1])


def environment(path=None, env=None):
    """os.environ with `env` over it (None unsets a variable), PYTHONPATH made absolute and
    `path` put ahead of it, so that a process started in another directory imports the same
    zelkon.ops."""
    environ = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    inherited = [os.path.abspath(p) for p in environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environ["PYTHONPATH"] = os.pathsep.join([str(path)] * (path is not None) + inherited)
    return environ


def run(program, *args, caller=None, path=None, env=None, python=None, options=(), timeout=300):
    """Runs `program` in a fresh interpreter and waits for it; returns a Finished.

    program  Python source, dedented and run with -c after a prologue that puts `path` (if
             given) and the tests' directory first on sys.path and loads `caller`, the
             stand-in caller module, as `caller`. Or a list of the interpreter's arguments,
             run as they are (["-m", "zelkon.ops", "--help"], [script]).
    args     sys.argv[1:].
    env      variables set over the tests' environment, or unset with None.
    path     a directory ahead of the installed package (a stand-in zelkon.ops, a build),
             through PYTHONPATH as well, so that a module or a script sees it.
    python   another interpreter than this one; `options` go before the program (["-I"]).
    timeout  seconds: a guard against a hang, not a measurement.
    """
    command = [python or sys.executable, "-u"] + list(options)
    if isinstance(program, str):
        prologue = "import sys\nsys.path[:0] = %r\n" % ([str(path)] * (path is not None) + [TESTS_DIR])
        if caller is not None:
            prologue += "from support.fresh import load_caller\ncaller = load_caller(%r)\n" % caller.__file__
        command += ["-c", prologue + textwrap.dedent(program)]
    else:
        assert caller is None, "a caller is loaded only before source code"
        command += list(program)

    def no_core_dump():
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    process = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, cwd=TESTS_DIR, env=environment(path, env),
                             preexec_fn=no_core_dump, timeout=timeout)
    return Finished(process.returncode, process.stdout, process.stderr)


def load_caller(path):
    """The stand-in caller built at `path`, loaded under a name of its own."""
    spec = importlib.util.spec_from_file_location("_zelkon_caller", path)
    caller = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(caller)
    return caller
