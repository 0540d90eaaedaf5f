"""Build of zelkon.ops: two extension modules from hand-written C++."""
import glob
import os

from setuptools import Extension, setup

# Bit-exact floating point: no fused multiply-add, no fast-math; baseline x86-64 only.
# Hidden visibility keeps each module's copy of the shared code to itself.
COMPILE_ARGS = [
    "-std=c++17",
    "-O3",
    "-Wall",
    "-Wextra",
    "-ffp-contract=off",
    "-fno-fast-math",
    # Hot loops at 32-byte boundaries: left at 16, where a loop lands moved vector loops
    # by a third in speed from one link to the next.
    "-falign-loops=32",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
]
if os.environ.get("ZELKON_WERROR"):
    COMPILE_ARGS.append("-Werror")
# Leaves out the vector loops of every level, to test the element-by-element paths.
if os.environ.get("ZELKON_PORTABLE_SCALAR"):
    COMPILE_ARGS.append("-DZELKON_PORTABLE_SCALAR")

INCLUDE_DIRS = ["zelkon/ops/include", "src/common"]
COMMON = sorted(glob.glob("src/common/*.cpp"))


def module(name):
    return Extension(
        "zelkon.ops." + name,
        sources=COMMON + sorted(glob.glob("src/%s/*.cpp" % name)) + sorted(glob.glob("src/%s/*/*.cpp" % name)),
        include_dirs=INCLUDE_DIRS + ["src/" + name],
        depends=glob.glob("src/*/*.hpp") + glob.glob("src/*/*/*.hpp") + ["zelkon/ops/include/zelkon_ops.h"],
        extra_compile_args=COMPILE_ARGS,
        language="c++",
    )


setup(
    name="zelkon-ops",
    version="0.1.0",
    description="Numerical kernels exported to compiled callers through capsules",
    packages=["zelkon", "zelkon.ops"],
    package_data={"zelkon.ops": ["include/zelkon_ops.h"]},
    ext_modules=[module("value_math"), module("array_math")],
    python_requires=">=3.6",
    zip_safe=False,
)
