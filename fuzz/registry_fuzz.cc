// Fuzzes the CLI's registry reading path: bytes written as the plugin
// registry of a temporary home → JSON reader → extract_install_path → the
// pending-handoff decision → what the CLI itself says about the registry.
// "@INSTALL@" in the input stands for a directory holding an executable
// quon.exe, "@SELF@" for the directory of the program taken as running, so
// inputs can reach a pending handoff and the "that is us" refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/require.h"
#include "fuzz/sandbox.h"
#include "handoff/decision.h"
#include "handoff/install_path.h"
#include "handoff/paths.h"
#include "platform/files.h"
#include "quon/app.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fuzz::SandboxDir dir{"registry_fuzz"};
  fs::path root = dir.root(), home = root / "home", install = root / "install", self_program;

  Sandbox() {
    fs::create_directories(handoff::registry_path_for_home(home).parent_path());
    fs::create_directories(install);
    fs::create_directories(root / "self");
    self_program = root / "self" / handoff::cli_file_name;
    for (const fs::path& program : {install / handoff::cli_file_name, self_program}) {
      std::ofstream(program) << "#!/bin/sh\nexit 0\n";
      fs::permissions(program, fs::perms::owner_all);
    }
  }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

std::string substitute(std::string text, std::string_view placeholder, const std::string& by) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + by.size()))
    text.replace(at, placeholder.size(), by);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  std::string text(reinterpret_cast<const char*>(data), size);
  text = substitute(std::move(text), "@INSTALL@", box.install.string());
  text = substitute(std::move(text), "@SELF@", box.self_program.parent_path().string());
  if (text.size() > handoff::max_registry_bytes) return 0;
  {
    std::ofstream out(handoff::registry_path_for_home(box.home), std::ios::binary | std::ios::trunc);
    out << text;
    FUZZ_REQUIRE(static_cast<bool>(out.flush()));
  }

  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto install_path = handoff::extract_install_path(document);
  const handoff::HandoffProbe probe = handoff::find_pending_handoff(box.home, box.self_program);

  if (document.is_discarded()) FUZZ_REQUIRE(probe.note == "plugin registry ignored: not valid JSON");
  if (!install_path) FUZZ_REQUIRE(!probe.target);
  // One line, never a path from the user's file system.
  FUZZ_REQUIRE(probe.note.find('\n') == std::string::npos);
  FUZZ_REQUIRE(probe.note.find(box.root.string()) == std::string::npos);
  if (probe.target) {
    FUZZ_REQUIRE(probe.note.empty());
    const std::string_view registered = *install_path;
    FUZZ_REQUIRE(registered.find('\0') == std::string_view::npos);  // the system would read a shorter path
    FUZZ_REQUIRE(*probe.target == fs::path(registered) / handoff::cli_file_name);
    FUZZ_REQUIRE(probe.target->is_absolute());
    FUZZ_REQUIRE(platform::is_executable_file(*probe.target));
    std::error_code ec;
    FUZZ_REQUIRE(!handoff::paths_equal(*probe.target, box.self_program) && !fs::equivalent(*probe.target, box.self_program, ec));
  }

  // The CLI reading the same registry: the one diagnostic line or nothing,
  // and the command still runs (the guard keeps it from handing off, so the
  // running program, which differs here, does not matter).
  quon::Output out, err;
  quon::Host host;
  host.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return box.home.string();
    if (name == "KVT_TRAMPOLINE_GUARD") return "1";
    return std::nullopt;
  };
  host.out = &out;
  host.err = &err;
  host.flush = [] {};
  FUZZ_REQUIRE(quon::run({"--help"}, host) == quon::exit_ok);
  const std::string diagnostic = probe.note.empty() ? "" : "quon: " + probe.note + "\n";
  FUZZ_REQUIRE(err.take() == diagnostic);
  FUZZ_REQUIRE(!out.take().empty());
  return 0;
}
