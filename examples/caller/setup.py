"""Builds the example caller against the header of the installed zelkon.ops.

    pip install --no-build-isolation .    (zelkon-ops and setuptools already installed)
"""
from setuptools import Extension, setup

try:
    import zelkon.ops
except ImportError:
    raise SystemExit("zelkon-ops must be installed first: the example builds against its header")

setup(
    name="zelkon-example-caller",
    version="0.1.0",
    description="An example compiled caller of zelkon.ops",
    ext_modules=[
        Extension(
            "zelkon_example_caller",
            sources=["zelkon_example_caller.c"],
            include_dirs=[zelkon.ops.get_include()],
            extra_compile_args=["-std=c11", "-Wall", "-Wextra"],
        )
    ],
    python_requires=">=3.6",
)
