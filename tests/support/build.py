"""Builds a small extension module from C or C++ source against the installed header,
as a compiled caller of the package would, and imports it."""
import importlib.util
import os
import subprocess
import sys
import sysconfig

import zelkon.ops


def build_extension(source, name, directory, extra_args=()):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = os.path.join(str(directory), name + suffix)
    compiler = "g++" if source.endswith((".cpp", ".cc")) else "gcc"
    standard = "-std=c++17" if compiler == "g++" else "-std=c11"
    command = [compiler, standard, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
               "-I" + sysconfig.get_paths()["include"], "-I" + zelkon.ops.get_include(),
               source, "-o", target] + list(extra_args)
    subprocess.check_call(command)
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module
