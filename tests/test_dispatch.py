"""The instruction-set level: chosen once when array_math is imported, the highest the
CPU supports unless ZELKON_OPS_CPU lowers it. The kernels' results are the same at every
level; the whole suite shows that by running once per level."""
import os
import subprocess
import sys

import pytest

LEVELS = ["baseline", "avx2", "avx512"]
HERE = os.path.dirname(os.path.abspath(__file__))

PROBE = "from zelkon.ops.__main__ import cpu_level; print(cpu_level())"


def run(setting):
    """A fresh interpreter that imports array_math with ZELKON_OPS_CPU set to `setting`
    (None: unset)."""
    env = dict(os.environ)
    env.pop("ZELKON_OPS_CPU", None)
    if setting is not None:
        env["ZELKON_OPS_CPU"] = setting
    return subprocess.run([sys.executable, "-c", PROBE], cwd=HERE, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)


@pytest.fixture(scope="module")
def detected():
    child = run(None)
    assert child.returncode == 0, child.stderr
    level = child.stdout.strip()
    assert level in LEVELS
    return level


@pytest.mark.parametrize("setting", LEVELS + [""])
def test_setting_lowers_the_level(detected, setting):
    """A setting at or below the detected level is taken; one above it is capped; an
    empty setting is no setting."""
    child = run(setting)
    assert child.returncode == 0, child.stderr
    want = detected if setting == "" else LEVELS[min(LEVELS.index(setting), LEVELS.index(detected))]
    assert child.stdout.strip() == want


@pytest.mark.parametrize("setting", ["sse2", "AVX2", "avx512 ", "native"])
def test_unknown_setting_fails_the_import(setting):
    child = run(setting)
    assert child.returncode != 0
    assert "ImportError: ZELKON_OPS_CPU is '%s'; expected baseline, avx2 or avx512" % setting in child.stderr
