#include "handoff/decision.h"

#include <optional>
#include <string>
#include <string_view>

#include "handoff/install_path.h"
#include "handoff/paths.h"
#include "handoff/registry_reader.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace handoff {

fs::path registry_path_for_home(const fs::path& home) {
  // The text built first and made a path once: each join or append of a
  // path parses its components again, and this runs at every start.
  constexpr std::string_view tail = ".claude/plugins/installed_plugins.json";
  fs::path::string_type text;
  text.reserve(home.native().size() + 1 + tail.size());
  text = home.native();
  if (!text.empty() && !text.ends_with('/') && !text.ends_with(fs::path::preferred_separator))
    text += fs::path::preferred_separator;
  for (const char c : tail) text += static_cast<fs::path::value_type>(c);
  return fs::path(std::move(text)).make_preferred();
}

namespace {

constexpr const char* too_large = "plugin registry ignored: larger than 1 MiB";
constexpr const char* unreadable = "plugin registry ignored: cannot be read";

template <typename RunningProgram>
HandoffProbe find_pending(const fs::path& home, const RunningProgram& running_program) noexcept {
  HandoffProbe probe;
  try {
    // Read through a one-page buffer, keeping only the route to the install
    // path: the whole text of a thousand plugins in fresh memory, or the
    // whole document, would cost more than the rest of the start.
    platform::RegularFileReader file;
    switch (file.open(registry_path_for_home(home), max_registry_bytes)) {
      case platform::ReadStatus::ok: break;
      case platform::ReadStatus::missing: return probe;
      case platform::ReadStatus::not_regular: probe.note = "plugin registry ignored: not a regular file"; return probe;
      case platform::ReadStatus::too_large: probe.note = too_large; return probe;
      case platform::ReadStatus::unreadable: probe.note = unreadable; return probe;
    }
    const nlohmann::json registry =
        read_registry_route([&file](char* into, std::size_t capacity) { return file.read(into, capacity); });
    // A failed read ends the text early: it says nothing about the JSON.
    if (file.status() == platform::ReadStatus::too_large) {
      probe.note = too_large;
      return probe;
    }
    if (file.status() != platform::ReadStatus::ok) {
      probe.note = unreadable;
      return probe;
    }
    if (registry.is_discarded()) {
      probe.note = "plugin registry ignored: not valid JSON";
      return probe;
    }
    const std::optional<std::string_view> install_path = extract_install_path(registry);
    if (!install_path) return probe;
    // The system's calls stop at a NUL, so such a path would name a
    // different file than the text says: never a valid install path.
    if (install_path->find('\0') != std::string_view::npos) {
      probe.note = "plugin registry ignored: install path of kvt@drovia holds a NUL byte";
      return probe;
    }
    const fs::path install_dir(*install_path);
    if (install_dir.empty() || !is_absolute_path(install_dir)) {
      probe.note = "plugin registry ignored: install path of kvt@drovia is not absolute";
      return probe;
    }
    fs::path target = install_dir / cli_file_name;
    if (!platform::is_executable_file(target)) return probe;
    const fs::path self = running_program();
    // is_same_file's two steps with the file's identity between them: the
    // text first (no file system access), then the identity (two stat
    // calls). Two files that both exist and differ by identity cannot share
    // a canonical path, so the canonical paths (a link lookup per component)
    // are asked only when a side could not be opened.
    if (paths_equal(target, self)) return probe;
    switch (platform::compare_file_identity(target, self)) {
      case platform::FileIdentity::same: return probe;
      case platform::FileIdentity::different: break;
      case platform::FileIdentity::unknown:
        if (same_canonical_path(target, self)) return probe;
        break;
    }
    probe.target = std::move(target);
  } catch (...) {
    // Out of memory while parsing: run locally rather than fail the command.
    probe = HandoffProbe{};
    probe.note = "plugin registry ignored: out of memory";
  }
  return probe;
}

}  // namespace

HandoffProbe find_pending_handoff(const fs::path& home, const fs::path& running_program) noexcept {
  return find_pending(home, [&] { return running_program; });
}

HandoffProbe find_pending_handoff(const fs::path& home, fs::path (*find_running_program)()) noexcept {
  return find_pending(home, find_running_program);
}

}  // namespace handoff
