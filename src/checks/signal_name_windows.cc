#include "checks/signal_name.h"

namespace checks {

// Windows ends processes with exit codes, not signals: a run never reports
// one, so this only names the number should one ever be passed.
std::string signal_description(int signal_number) { return "signal " + std::to_string(signal_number); }

}  // namespace checks
