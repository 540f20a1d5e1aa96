#include "runner/report_file.h"

namespace runner {

// A named pipe without a server refuses the open at once: nothing can block.
std::FILE* open_report_file(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

}  // namespace runner
