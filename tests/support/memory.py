"""The resident set of this process, for checks that repeated calls keep memory flat."""
import os


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
