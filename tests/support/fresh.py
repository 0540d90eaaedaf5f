"""What the scripts that the tests run in a fresh interpreter share, once the tests'
directory is on their path."""
import importlib.util


def load_caller(path):
    """The stand-in caller built at `path`, loaded under a name of its own."""
    spec = importlib.util.spec_from_file_location("_zelkon_caller", path)
    caller = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(caller)
    return caller
