// The CLI's handoff decision: whether the plugin registry below a home names
// another copy of the CLI to hand the command to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace handoff {

// The CLI's program file name; install directories are recognised by it.
inline constexpr const char* cli_file_name = "quon.exe";

// Registries larger than this are not read (the host writes a few KiB).
inline constexpr std::size_t max_registry_bytes = 1 << 20;

// <home>/.claude/plugins/installed_plugins.json
std::filesystem::path registry_path_for_home(const std::filesystem::path& home);

struct HandoffProbe {
  // The copy to hand off to (install path joined with quon.exe, exactly as the
  // registry gives it), when a handoff is pending.
  std::optional<std::filesystem::path> target;
  // Why no handoff is pending, when the registry exists but is unusable; empty
  // when there is nothing worth telling the user (no registry, no kvt entry,
  // no copy installed, or the copy is the running program itself). Never holds
  // a path, so nothing from the user's file system leaks into it.
  std::string note;
};

// Decides from the registry below `home` whether a handoff is pending for the
// program running from `running_program`. A handoff is pending when the
// registry's install path for kvt@drovia is an absolute path holding an
// executable regular file quon.exe that is not the running program (neither
// the same path by handoff::is_same_file nor the same file by device and
// inode, as a hard link would be). An install path holding a NUL byte is
// refused with a note. A missing, unreadable, non-regular,
// oversized or malformed registry means no handoff. Never blocks on a FIFO,
// never throws.
HandoffProbe find_pending_handoff(const std::filesystem::path& home,
                                  const std::filesystem::path& running_program) noexcept;

// The same decision, with the running program found by `find_running_program`
// only when an executable copy is installed (most starts have none, and
// finding it costs a system call).
HandoffProbe find_pending_handoff(const std::filesystem::path& home,
                                  std::filesystem::path (*find_running_program)()) noexcept;

}  // namespace handoff
