// Opening the file a report is written to.
#pragma once

#include <cstdio>
#include <string>

#include "platform/error.h"

namespace platform {

// Opens `path` for writing a report, creating or truncating a regular file
// and writing through anything else (a device, a FIFO). Never waits for a
// reader: a FIFO that no process has open for reading is refused at once
// (POSIX: ENXIO) instead of blocking the run for ever. The stream, or the
// error of "open" on `path` with the C library's errno and its text.
Result<std::FILE*> open_report_file(const std::string& path);

}  // namespace platform
