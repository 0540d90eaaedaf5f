"""Builds the compiled half of the benchmark against the header of the installed zelkon.ops.

    pip install --no-build-isolation .    (zelkon-ops and setuptools already installed)
"""
from setuptools import Extension, setup

try:
    import zelkon.ops
except ImportError:
    raise SystemExit("zelkon-ops must be installed first: the benchmark builds against its header")

setup(
    name="zelkon-ops-bench",
    version="0.1.0",
    description="The compiled caller that times zelkon.ops",
    ext_modules=[
        Extension(
            "zelkon_ops_bench",
            sources=["zelkon_ops_bench.c"],
            include_dirs=[zelkon.ops.get_include()],
            # The same floating-point rules as the kernels: no contraction, no fast-math.
            extra_compile_args=["-std=c11", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra",
                                "-pthread"],
            extra_link_args=["-pthread"],
            libraries=["m"],
        )
    ],
    py_modules=["bench", "bench_results"],
    python_requires=">=3.6",
)
