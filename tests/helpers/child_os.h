// The operating-system side of child_helper: what its modes need that
// standard C++ does not give, one implementation per platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace child_os {

// The program's arguments as UTF-8, the program name first. Stops with exit
// code 5 when the system's two readings of the command line disagree.
std::vector<std::string> arguments(int argc, char** argv);

// Writes all of `data` to standard output (1) or standard error (2), byte
// for byte (no line-end translation); exits with code 3 when a write fails.
void write_all(int stream, const char* data, std::size_t size);

// Reads standard input to its end; the number of bytes read.
std::size_t read_all_input();

// Starts this program as `sleep 60` sharing our standard output and error and does
// not wait for it; its process id, or -1 when it could not be started.
int start_sleeper();

// Every entry of this process's environment, "NAME=value", in the order the
// system keeps them.
std::vector<std::string> environment_entries();

// Ends this process at once, as another process would end it forcibly.
[[noreturn]] void end_abruptly();

// Prints, one a line, the descriptors beyond the standard three that this
// process holds. Windows cannot list a process's handles: there each handle
// value in `candidates` that names an event here is signalled and printed
// (the parent sees its own event signalled if the child inherited it).
void print_inherited(const std::vector<std::string>& candidates);

// Runs one of the modes that exist on this platform only (POSIX: sessions,
// forks and exec); its exit code, or -1 when `mode` is not one of them.
int run_platform_mode(const std::string& mode, int argc, char** argv);

}  // namespace child_os
