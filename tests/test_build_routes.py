"""The three ways a compiled caller's build finds the installed headers: the compiler flags
of python -m zelkon.ops --includes, pkg-config with the installed zelkon-ops.pc, and CMake's
find_package(zelkon_ops) with the installed package configuration. Each builds the same
small caller, which must import, call an entry and have been compiled against the headers
of the interpreter running the tests; and the versions the tool reports."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import zelkon.ops
from support import fakes, fresh

TESTS = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(TESTS, "support")
CALLER = os.path.join(TESTS, "test_build_routes.c")
MODULE = "zelkon_build_routes_caller"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
PACKAGE_DIR = os.path.dirname(zelkon.ops.get_include())


def tool(*options):
    """stdout of python -m zelkon.ops with `options`, which must succeed."""
    status, out, err = fresh.run(["-m", "zelkon.ops"] + list(options))
    assert status == 0, err
    return out


def run(command, **kwargs):
    """Runs a build command; its output is the failure message."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True, **kwargs)
    out = process.communicate()[0]
    assert process.returncode == 0, "%s\n%s" % (" ".join(command), out)
    return out


def needs(program):
    path = shutil.which(program)
    if path is None:
        pytest.skip("%s is not installed (.ci/run installs it)" % program)
    return path


def compile_caller(flags, target):
    compiler = os.environ.get("CC") or needs("cc")
    run([compiler, "-std=c11", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror"] + flags +
        [CALLER, "-o", target])


def pkg_config(directory, *options):
    environment = dict(os.environ, PKG_CONFIG_PATH=directory)
    return run([needs("pkg-config")] + list(options) + ["zelkon-ops"], env=environment).split()


def cmake_configure(project, build, package_dir, *definitions):
    command = [needs("cmake"), "-S", os.path.join(SUPPORT, project), "-B", str(build),
               "-Dzelkon_ops_DIR=" + os.path.join(package_dir, "cmake")] + ["-D" + d for d in definitions]
    return run(command)


def by_includes(build):
    target = str(build / (MODULE + SUFFIX))
    compile_caller(tool("--includes").split(), target)
    return target


def by_pkg_config(build):
    target = str(build / (MODULE + SUFFIX))
    compile_caller(pkg_config(tool("--pkgconfigdir").strip(), "--cflags"), target)
    return target


def by_cmake(build):
    cmake_configure("cmake_caller", build, os.path.dirname(tool("--cmakedir").strip()),
                    "MODULE_SUFFIX=" + SUFFIX, "CMAKE_BUILD_TYPE=Release")
    run([needs("cmake"), "--build", str(build)])
    return str(build / (MODULE + SUFFIX))


ROUTES = {"python -m zelkon.ops --includes": by_includes, "pkg-config": by_pkg_config, "cmake": by_cmake}


@pytest.fixture(scope="module", params=sorted(ROUTES))
def built_caller(request, tmp_path_factory):
    """The caller as the route builds it, imported in this interpreter."""
    path = ROUTES[request.param](tmp_path_factory.mktemp("route"))
    spec = importlib.util.spec_from_file_location(MODULE, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_caller_built_by_each_route_binds_and_calls(built_caller):
    assert built_caller.norm1() == 7.5
    assert built_caller.built_with() == tuple(sys.version_info[:2])


def test_cflags_are_the_includes():
    assert tool("--cflags") == tool("--includes")


# ---- The installed files ---------------------------------------------------------------------

def test_every_header_of_the_source_tree_is_installed():
    source = os.path.join(TESTS, "..", "zelkon", "ops", "include")
    if not os.path.isdir(source):
        pytest.skip("no source tree next to the tests")
    headers = sorted(f for f in os.listdir(source) if f.endswith((".h", ".hpp")))
    assert "zelkon_ops.h" in headers
    assert [h for h in headers if not os.path.isfile(os.path.join(zelkon.ops.get_include(), h))] == []


def moved_package(tmp_path):
    """A copy of the installed headers and configurations somewhere else."""
    moved = tmp_path / "elsewhere" / "ops"
    for part in ("include", "pkgconfig", "cmake"):
        shutil.copytree(os.path.join(PACKAGE_DIR, part), str(moved / part))
    return str(moved)


def test_configurations_follow_the_package_when_it_moves(tmp_path):
    moved = moved_package(tmp_path)
    python_include = sysconfig.get_paths()["include"]
    flags = pkg_config(os.path.join(moved, "pkgconfig"), "--cflags")
    assert [os.path.normpath(flag[2:]) for flag in flags] == [os.path.join(moved, "include"), python_include]
    out = cmake_configure("cmake_request", tmp_path / "build", moved, "REQUEST=0.1")
    assert "found=1 version=%s include=%s;%s\n" % (zelkon.ops.__version__, os.path.join(moved, "include"),
                                                   python_include) in out


# (requested version, found): met by this version or an older one of the same minor version
# (while the major version is 0).
VERSION_REQUESTS = {
    "none": ("", True),
    "exactly this": (zelkon.ops.__version__, True),
    "this minor": ("0.1", True),
    "next minor": ("0.2", False),
    "older minor": ("0.0", False),
    "next major": ("1.0", False),
    "newer patch": ("0.1.99", False),
}


@pytest.mark.parametrize("case", sorted(VERSION_REQUESTS))
def test_cmake_version_requests(case, tmp_path):
    request, found = VERSION_REQUESTS[case]
    out = cmake_configure("cmake_request", tmp_path, PACKAGE_DIR, "REQUEST=" + request)
    assert re.search(r"found=(\w*) ", out).group(1) == ("1" if found else "0"), out


def test_cmake_config_refuses_missing_interpreter_headers(tmp_path):
    moved = moved_package(tmp_path)
    config = os.path.join(moved, "cmake", "zelkon_opsConfig.cmake")
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(re.sub(r'(set\(zelkon_ops_PYTHON_INCLUDE_DIRS )"[^"]*"', r'\1"%s"' % (tmp_path / "gone"), text))
    out = cmake_configure("cmake_request", tmp_path / "build", moved, "REQUEST=0.1")
    assert "found=0 " in out
    reason = " ".join(out.split())  # CMake wraps the reason given by the package
    assert "are not in %s; reinstall zelkon-ops for this interpreter" % (tmp_path / "gone") in reason


# ---- What python -m zelkon.ops reports ------------------------------------------------------

def installed_version():
    try:
        from importlib import metadata
    except ImportError:  # before 3.8: the backport that pytest brings along there
        metadata = pytest.importorskip("importlib_metadata")
    return metadata.version("zelkon-ops")


def header_abi_version():
    """ZELKON_OPS_ABI_VERSION as the compiler sees it through the installed header."""
    out = run([os.environ.get("CC") or needs("cc"), "-E", "-dM", "-x", "c"] + tool("--includes").split() +
              ["-include", "zelkon_ops.h", os.devnull])
    return int(re.search(r"^#define ZELKON_OPS_ABI_VERSION (\d+)$", out, re.M).group(1))


def test_versions_are_the_installed_distribution_and_the_header():
    version = installed_version()
    assert tool("--version") == version + "\n"
    first = tool().splitlines()[0]
    assert first == "zelkon-ops %s, header interface version %d (ZELKON_OPS_ABI_VERSION)" % (
        version, header_abi_version())


@pytest.mark.parametrize("option, missing", [("--pkgconfigdir", "zelkon-ops.pc"),
                                             ("--cmakedir", "zelkon_opsConfig.cmake")])
def test_uninstalled_package_has_no_configurations(option, missing, tmp_path):
    path = fakes.write_package(tmp_path, {}, with_tools=True)
    status, out, err = fresh.run(["-m", "zelkon.ops", option], path=path)
    assert (status, out) == (1, "")
    assert "no %s here" % missing in err
