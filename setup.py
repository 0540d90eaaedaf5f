"""Build of zelkon.ops: two extension modules from hand-written C++."""
import glob
import os
import re
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

# Bit-exact floating point: no fused multiply-add, no fast-math; the baseline of the target
# only (the wider x86-64 levels are compiled under pragmas and chosen at run time).
# Hidden visibility keeps each module's copy of the shared code to itself.
COMPILE_ARGS = [
    "-std=c++17",
    "-O3",
    "-Wall",
    "-Wextra",
    "-ffp-contract=off",
    "-fno-fast-math",
    # Hot loops at 64-byte boundaries, so that a loop of up to a line of code never spans
    # two: left at 16, where a loop lands moved vector loops by a third in speed from one
    # link to the next; at 32, a loop of 40 bytes straddling a line ran at half speed (the
    # baseline's fabs of strided views, Zen 5: 0.23 against 0.14 ns per element).
    "-falign-loops=64",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
]
if os.environ.get("ZELKON_WERROR"):
    COMPILE_ARGS.append("-Werror")

# A build for the sanitized test run (scripts/sanitize): address and undefined behaviour.
LINK_ARGS = []
if os.environ.get("ZELKON_SANITIZE"):
    SANITIZE = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=undefined"]
    COMPILE_ARGS += SANITIZE
    LINK_ARGS += SANITIZE

INCLUDE_DIRS = ["zelkon/ops/include", "src/common"]
COMMON = sorted(glob.glob("src/common/*.cpp"))


def module(name):
    return Extension(
        "zelkon.ops." + name,
        sources=COMMON + sorted(glob.glob("src/%s/*.cpp" % name)) + sorted(glob.glob("src/%s/*/*.cpp" % name)),
        include_dirs=INCLUDE_DIRS + ["src/" + name],
        depends=glob.glob("src/*/*.hpp") + glob.glob("src/*/*/*.hpp") + glob.glob("zelkon/ops/include/*.h*"),
        extra_compile_args=COMPILE_ARGS,
        extra_link_args=LINK_ARGS,
        language="c++",
    )


with open("zelkon/ops/__init__.py") as f:
    VERSION = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M).group(1)

# Written from zelkon/ops/<path>.in into the built package: what pkg-config and CMake read.
CALLER_CONFIGS = ["pkgconfig/zelkon-ops.pc", "cmake/zelkon_opsConfig.cmake", "cmake/zelkon_opsConfigVersion.cmake"]


def python_include_dirs():
    """The include directories of the interpreter this build is for (a venv's are its base's)."""
    paths = sysconfig.get_paths()
    return [paths["include"]] + [paths["platinclude"]] * (paths["platinclude"] != paths["include"])


class build_py_with_caller_configs(build_py):
    """Also writes the caller configurations: the package's own directories in them are
    relative to the file, the interpreter's are recorded here, as only the build knows them."""

    def run(self):
        super().run()
        dirs = python_include_dirs()
        values = {
            "VERSION": VERSION,
            "PYTHON_VERSION": sysconfig.get_python_version(),
            "PYTHON_INCLUDE_DIR": dirs[0].replace(" ", "\\ "),
            "PYTHON_CFLAGS": " ".join("-I" + d.replace(" ", "\\ ") for d in dirs),
            "PYTHON_INCLUDE_DIRS": ";".join(dirs),
        }
        for path in CALLER_CONFIGS:
            with open(os.path.join("zelkon", "ops", path + ".in")) as f:
                text = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], f.read())
            target = os.path.join(self.build_lib, "zelkon", "ops", path)
            self.mkpath(os.path.dirname(target))
            with open(target, "w") as f:
                f.write(text)

    def get_outputs(self, include_bytecode=1):
        built = [os.path.join(self.build_lib, "zelkon", "ops", path) for path in CALLER_CONFIGS]
        return super().get_outputs(include_bytecode) + built


setup(
    name="zelkon-ops",
    version=VERSION,
    description="Numerical kernels exported to compiled callers through capsules",
    packages=["zelkon", "zelkon.ops"],
    package_data={"zelkon.ops": ["include/*.h", "include/*.hpp"]},
    ext_modules=[module("value_math"), module("array_math")],
    python_requires=">=3.6",
    cmdclass={"build_py": build_py_with_caller_configs},
    zip_safe=False,
)
