"""Which sources of a folder the Linux build compiles, the C++ options, and a component's library."""

# Every C++ compile: the language the CMake build sets, and its warnings.
HANDOFF_COPTS = ["-std=c++20", "-Wall", "-Wextra", "-Wpedantic"]

def linux_sources(exclude = []):
    """The folder's C++ sources that a Linux build compiles, by file name.

    A file's suffix says which systems build it: `*_posix.cc` every POSIX
    build, `*_linux.cc` Linux, `*_macos.cc` macOS, `*_windows.cc` Windows,
    anything else every build. Tests belong to the test suites and are not
    taken.

    Args:
      exclude: further files of the folder that are not part of the library
        (a program's main.cc).

    Returns:
      The file names, for a cc_library's srcs.
    """
    return native.glob(
        ["*.cc"],
        exclude = [
            "*_windows.cc",
            "*_macos.cc",
            "*_test.cc",
        ] + exclude,
    )

def public_headers():
    """The folder's headers, included by their path below src/ ("runner/run.h")."""
    return native.glob(["*.h"])

def handoff_library(name, exclude = [], copts = [], **kwargs):
    """A component of src/ as a cc_library: its Linux sources and its headers.

    The headers are included by their path below src/, and every package may
    depend on it.

    Args:
      name: the library's name.
      exclude: further files of the folder that are not part of the library.
      copts: options beyond HANDOFF_COPTS.
      **kwargs: further cc_library arguments (deps, linkopts, ...).
    """
    native.cc_library(
        name = name,
        srcs = linux_sources(exclude = exclude),
        hdrs = public_headers(),
        copts = HANDOFF_COPTS + copts,
        strip_include_prefix = "/src",
        visibility = ["//visibility:public"],
        **kwargs
    )
