// Opening the file a report is written to.
#pragma once

#include <cstdio>
#include <string>

namespace runner {

// Opens `path` for writing a report, creating or truncating a regular file
// and writing through anything else (a device, a FIFO). Never waits for a
// reader: a FIFO that no process has open for reading is refused at once
// (POSIX: ENXIO) instead of blocking the run for ever. Returns the stream,
// or null with errno set.
std::FILE* open_report_file(const std::string& path);

}  // namespace runner
