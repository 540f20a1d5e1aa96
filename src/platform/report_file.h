// What the report files need from the system: opening the file a report is
// written to, and what a JUnit report says about where and when it ran.
#pragma once

#include <chrono>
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

// This machine's host name as its system gives it (POSIX: gethostname;
// Windows: the DNS host name), in UTF-8; "localhost" when it has none.
std::string host_name();

// `moment` in this machine's local time as ISO 8601 without a zone, to the
// second: "2027-01-03T09:25:10"; empty when the system cannot convert it.
std::string local_timestamp(std::chrono::system_clock::time_point moment);

}  // namespace platform
