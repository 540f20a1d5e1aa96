#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "helpers/test_support.h"

namespace test_support {

bool has_ended(int pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;  // no such process (any more)
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace test_support
