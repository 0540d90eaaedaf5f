"""The version check, through builds of value_math that claim another built version: the
running version matches only when it starts with the built "X.Y" and goes on with no
digit, so a module built for 3.1 warns under 3.13."""
import glob
import os
import subprocess
import sys
import sysconfig

import pytest

from support import fresh

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNING = "%d.%d" % sys.version_info[:2]

CASES = {
    # case: built version, or None where this interpreter has no such case
    "same version": RUNNING,
    "built version a prefix of the running one": (
        "%d.%d" % (sys.version_info[0], sys.version_info[1] // 10) if sys.version_info[1] >= 10 else None),
    "other version": "2.7",
}


def compile_command(source, output, *defines):
    includes = [sysconfig.get_paths()["include"], os.path.join(REPO_ROOT, "zelkon", "ops", "include"),
                os.path.join(REPO_ROOT, "src", "common"), os.path.join(REPO_ROOT, "src", "value_math")]
    return (["g++", "-std=c++17", "-c", "-fPIC", "-O0", "-fvisibility=hidden"] + list(defines) +
            ["-I" + path for path in includes] + [source, "-o", output])


@pytest.fixture(scope="module")
def objects(tmp_path_factory):
    """value_math's objects but the module frame's, compiled once, side by side."""
    if not os.path.isdir(os.path.join(REPO_ROOT, "src")):
        pytest.skip("no source tree next to the tests")
    directory = str(tmp_path_factory.mktemp("value_math_objects"))
    sources = [path for path in sorted(glob.glob(os.path.join(REPO_ROOT, "src", "common", "*.cpp")) +
                                       glob.glob(os.path.join(REPO_ROOT, "src", "value_math", "*.cpp")))
               if os.path.basename(path) != "module_frame.cpp"]
    outputs = [os.path.join(directory, "%d.o" % i) for i in range(len(sources))]
    compilers = [subprocess.Popen(compile_command(source, output)) for source, output in zip(sources, outputs)]
    assert [compiler.wait() for compiler in compilers] == [0] * len(compilers)
    return outputs


def build_value_math(directory, objects, built):
    """zelkon/ops/value_math under `directory`, with the built version forced to `built`."""
    package = os.path.join(directory, "zelkon", "ops")
    os.makedirs(package)
    for init in (os.path.join(directory, "zelkon"), package):
        open(os.path.join(init, "__init__.py"), "w").close()
    frame = os.path.join(directory, "module_frame.o")
    subprocess.check_call(compile_command(os.path.join(REPO_ROOT, "src", "common", "module_frame.cpp"), frame,
                                          "-DZELKON_FORCE_BUILT_VERSION=\"%s\"" % built))
    target = os.path.join(package, "value_math" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.check_call(["g++", "-shared", "-o", target, frame] + objects)


@pytest.mark.parametrize("case", sorted(CASES))
def test_version_check_compares_the_whole_built_version(case, objects, tmp_path):
    built = CASES[case]
    if built is None:
        pytest.skip("needs a running minor version of two digits")
    build_value_math(str(tmp_path), objects, built)
    # Isolated, and with the build first on sys.path, so that nothing else is imported.
    result = fresh.run("""
        import json, sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import zelkon.ops.value_math as module
        print(json.dumps([module.__file__.startswith(sys.path[0]), len(module.__pyx_capi__),
                          [[w.category.__name__, str(w.message)] for w in caught]]))
    """, path=tmp_path, options=["-I"]).json()
    expected = [] if built == RUNNING else [[
        "RuntimeWarning", "compiletime version %s of module 'zelkon.ops.value_math' does not match runtime version %s"
        % (built, RUNNING)]]
    assert result == [True, 2, expected]
