// console_interrupt PID: raises Ctrl+C on the console of process PID, as a
// user pressing it there would; every process on that console gets it. Exits
// 0 once sent, or 1 with the reason on stderr. A program of its own because
// attaching to another console means leaving one's own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_interrupt PID\n");
    return 1;
  }
  const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  ::FreeConsole();
  if (!::AttachConsole(pid)) {
    const DWORD code = ::GetLastError();
    std::fprintf(stderr, "%s\n", platform::describe("AttachConsole", "process " + std::to_string(pid), code).c_str());
    return 1;
  }
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // the event reaches us too: not the end of us
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    const DWORD code = ::GetLastError();
    const std::string console = "the console of process " + std::to_string(pid);
    std::fprintf(stderr, "%s\n", platform::describe("GenerateConsoleCtrlEvent CTRL_C_EVENT", console, code).c_str());
    return 1;
  }
  return 0;
}
