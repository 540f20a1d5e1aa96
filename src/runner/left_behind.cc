#include "runner/left_behind.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/printable.h"
#include "runner/case.h"

namespace runner {
namespace {

// Guarded by `mutex`.
std::mutex mutex;
bool collecting = false;
std::vector<LeftBehind> collected;

}  // namespace

// The path on one line, as every path the harness prints.
std::string left_behind_text(const LeftBehind& item) {
  return "could not remove " + platform::printable(item.path, platform::Backslashes::keep) + ": " + item.reason;
}

void note_left_behind(std::string path, std::string reason) noexcept {
  try {
    LeftBehind item{std::move(path), std::move(reason)};
    {
      std::lock_guard lock(mutex);
      if (collecting) return collected.push_back(std::move(item));
    }
    std::fprintf(stderr, "warning: %s\n", left_behind_text(item).c_str());
  } catch (...) {
    // Out of memory: the note is lost, never the run.
  }
}

LeftBehindCollection::LeftBehindCollection() {
  std::lock_guard lock(mutex);
  collecting = true;
}

LeftBehindCollection::~LeftBehindCollection() {
  std::lock_guard lock(mutex);
  collecting = false;
  collected.clear();
}

std::vector<LeftBehind> LeftBehindCollection::take() {
  std::lock_guard lock(mutex);
  return std::exchange(collected, {});
}

}  // namespace runner
