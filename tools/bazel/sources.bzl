"""Which sources of a folder the Linux build compiles, and the C++ options."""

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
